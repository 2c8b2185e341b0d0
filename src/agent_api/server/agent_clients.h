// The connections the server holds, at most 16 at a time, each with the
// session it works in. When every slot is taken, a connection without a live
// session gives way to a new one, so idle or unpaired clients cannot keep
// paired agents out; one in the middle of a request answers it first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_api/methods/access/agent_state.h"

namespace yelt {

inline constexpr unsigned kMaxAgentClients = 16;

// The session a connection last worked in, and whether it is carrying out a
// request; written by its own thread, read by the accept thread.
class ConnectionSession {
 public:
  void set(std::optional<std::string> session_id);
  std::optional<std::string> get() const;
  // Whether that session is still open (not closed elsewhere, not expired).
  bool live(AgentState& state, int64_t now) const;

  // A request is about to be carried out and answered; false when the
  // connection gives way, and then the request is not carried out.
  bool begin_request();
  void end_request();
  // The connection gives way: it carries out no request it has not begun.
  // True when it is carrying one out, whose answer must still be written.
  bool give_way();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  bool serving_ = false;
  bool giving_way_ = false;
};

class AgentClients {
 public:
  struct Client {
    explicit Client(int fd) : fd(fd) {}
    const int fd;  // owned by the client's thread; valid while the client is listed
    ConnectionSession session;
    bool giving_way = false;
  };

  // A slot for the connection `fd`: a free one, else the slot of the oldest
  // connection without a live session, whose socket is shut down so that its
  // thread ends (after answering the request it is carrying out, if any).
  // None when every slot holds a live session: the connection is then closed
  // before anything of it is read. `state` may be null: then no session is live.
  std::shared_ptr<Client> admit(int fd, AgentState* state, int64_t now);
  // Gives the slot back; call before the socket is closed.
  void leave(const std::shared_ptr<Client>& client);

 private:
  // Connections that hold a slot (those giving way not counted).
  unsigned held_locked() const;

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Client>> clients_;  // oldest first
};

}  // namespace yelt
