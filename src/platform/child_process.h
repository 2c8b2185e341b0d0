// Starting and supervising child programs: the engine runs, the manifest and
// probe runs, and the programs that open links. Programs are started directly,
// never through a shell; every descriptor the host owns stays out of the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  std::string describe() const;  // "exit status 3", "signal 9"
};

enum class ChildOutput {
  kNull,     // /dev/null
  kInherit,  // the host's own descriptor
  kFile,     // created or truncated at the given path
  kCapture,  // a pipe read by run_and_capture
};

struct SpawnOptions {
  std::string program;             // a path, or a bare name looked up on PATH
  std::vector<std::string> args;   // without the program itself
  ChildOutput stdout_mode = ChildOutput::kNull;
  std::string stdout_path;
  ChildOutput stderr_mode = ChildOutput::kNull;
  std::string stderr_path;
  bool own_process_group = false;  // kill() then reaches the child's children too
  // The child and its whole group die with the host, however the host ends:
  // a small supervisor process owns the group and holds a lifeline pipe to
  // the host; when the host's end closes it kills the group. When the
  // program itself ends, what it left behind in its group is killed too.
  // Implies own_process_group.
  bool die_with_host = false;
  std::optional<std::string> working_dir;
};

// Sleeps until a child has ended or a time-out passed. Takes no lock.
class ExitWatch {
 public:
  ExitWatch() = default;
  explicit ExitWatch(int fd) : fd_(fd) {}
  // Without a process descriptor it just sleeps for `timeout`.
  void wait(std::chrono::milliseconds timeout) const;

 private:
  UniqueFd fd_;
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never waited for is killed and reaped, so nothing is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }

  // The status once the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Empty when the child is still running after `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  // SIGKILL to the child, or to its whole group when it has one. Never signals
  // a child that was already reaped.
  void kill();

  // Pipes of kCapture outputs (-1 otherwise); owned by this object.
  int stdout_pipe() const { return stdout_fd_.get(); }
  int stderr_pipe() const { return stderr_fd_.get(); }

  // A watch that wakes when the child ends, usable without this object (and
  // without whatever lock guards it).
  ExitWatch exit_watch() const;

 private:
  static Result<ChildProcess> spawn_supervised(const SpawnOptions& options);
  // Starts a new supervisor for the program; `report_read` receives the
  // host's end of its start pipe.
  Status start_supervisor(const SpawnOptions& options, const char* const* candidates, char* const* argv,
                          UniqueFd& report_read);
  void kill_leftovers();
  void kill_program_tree();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  UniqueFd lifeline_fd_;  // the host's end of a supervised child's lifeline
  UniqueFd program_fd_;   // process descriptor of the program under the supervisor
  pid_t program_pid_ = -1;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // the child was killed at the time-out
};

enum class CapturedText { kKeep, kDiscard };

// Runs a program with both outputs captured (read together, so a large output
// cannot stall it) and waits for it; without a time-out it waits as long as it
// runs. Discarded output is drained all the same but never held.
Result<CapturedRun> run_and_capture(SpawnOptions options,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                    CapturedText text = CapturedText::kKeep);

// Starts a program that outlives the call; a background thread reaps it.
Status spawn_detached(const SpawnOptions& options);

}  // namespace yelt
