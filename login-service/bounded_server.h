// The service's HTTP server, with bounds on what one connection may take:
// the loopback port is open to every local user, and a slow or endless
// request must not hold the workers that serve the person signing in.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>

namespace yelt::login_service {

inline constexpr size_t kServiceWorkers = 16;
// Connections of other users, or of owners that cannot be told, served at
// once; the other workers are kept for the user that runs the service.
inline constexpr size_t kOtherUsersAtOnce = 8;
// A request's line and header lines, and their bytes.
inline constexpr size_t kMaxHeadLines = 100;
inline constexpr size_t kMaxHeadBytes = 32 * 1024;
// The whole request (head and body) must arrive within this time of the
// worker taking the connection.
inline constexpr std::chrono::seconds kRequestReadTime{10};

// One request per connection, read under those bounds and then handled by
// the routes as usual; a head over the bounds is answered 431. The body is
// read only as far as its Content-Length, which must be at most the body
// bound: a larger one is answered 413, one that is not a plain number 400,
// a body in a transfer coding (chunked) 411, and one in a content coding
// (gzip, br, any) 415, each before any of it is read.
class BoundedServer : public httplib::Server {
 public:
  BoundedServer();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool admit_other_user();
  void release_other_user();

  std::mutex mutex_;
  size_t other_users_ = 0;
};

}  // namespace yelt::login_service
