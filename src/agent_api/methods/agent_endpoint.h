// Where the agent endpoint lives on this system: a private folder of the user
// ($XDG_RUNTIME_DIR/diruvazavodur, else a per-user folder in the temporary
// folder) holding the socket and the pairing request files.
#pragma once

#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr const char* kAgentSocketName = "diruvazavodur-agent-v1";

// The private folder's path; creates nothing.
std::string agent_private_dir();
// The socket's path in it; creates nothing.
std::string agent_socket_path();
// The pairing request folder in it; creates nothing.
std::string pairing_request_dir();

// A descriptor of a folder that is ours alone. Creates it (mode 0700) when
// missing, then refuses a link, another owner or any access for others.
class PrivateDir {
 public:
  PrivateDir() = default;
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  int fd() const { return fd_; }

  // The private folder itself.
  static Result<PrivateDir> open_agent_dir();
  // A private folder by its path; its parent is taken as it is.
  static Result<PrivateDir> open_path(const std::string& path);
  // A sub-folder of an open private folder, with the same checks.
  Result<PrivateDir> open_child(const std::string& name, bool create) const;

 private:
  explicit PrivateDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace yelt
