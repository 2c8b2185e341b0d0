#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>
#include <utility>

#include "common/errno_text.h"
#include "common/fd_io.h"
#include "platform/process_descriptor.h"
#include "platform/supervised_spawn.h"
#include "platform/thread_name.h"

extern char** environ;

namespace yelt {
namespace {

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// The program and its arguments as exec takes them; the strings live as long as this.
class ArgvStore {
 public:
  explicit ArgvStore(const SpawnOptions& options) {
    strings_.push_back(options.program);
    strings_.insert(strings_.end(), options.args.begin(), options.args.end());
    for (auto& a : strings_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe; none, with errno set, when it cannot be made.
std::optional<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sets up one of the child's output descriptors; `pipe_read` receives the
// host's end of a capture pipe.
int add_output(FileActions& fa, int target, ChildOutput mode, const std::string& path, UniqueFd& pipe_read,
               std::vector<UniqueFd>& to_close) {
  switch (mode) {
    case ChildOutput::kInherit:
      return 0;
    case ChildOutput::kNull:
      return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0);
    case ChildOutput::kFile:
      // Opened in the child itself, so the host never holds an inheritable descriptor.
      return posix_spawn_file_actions_addopen(&fa.fa, target, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    case ChildOutput::kCapture: {
      auto ends = make_pipe();
      if (!ends) return errno;
      pipe_read = std::move(ends->read);
      to_close.push_back(std::move(ends->write));
      // dup2 clears close-on-exec on the child's copy only.
      return posix_spawn_file_actions_adddup2(&fa.fa, to_close.back().get(), target);
    }
  }
  return EINVAL;
}

// A supervisor started ahead of need, waiting for its program: its exec and
// start-up, which take longer than the start of most programs, then happen
// while the previous program runs. It ends by itself once the host is gone.
struct SpareSupervisor {
  pid_t pid = -1;
  UniqueFd lifeline;  // the host's write end
  UniqueFd report;    // the host's read end of the start pipe
  UniqueFd command;   // the host's end of the plan socket
};

struct SpareSlot {
  std::mutex mutex;
  std::optional<SpareSupervisor> spare;
  // The thread that starts spares, so that no caller of spawn waits for one.
  std::condition_variable wanted;
  bool keeper_started = false;
  bool want = false;
};

// Supervised programs started and not yet reaped.
std::atomic<int> g_supervised_running{0};

// Never destroyed: a spare left at exit ends with its lifeline.
SpareSlot& spare_slot() {
  static auto* slot = new SpareSlot;
  return *slot;
}

std::optional<SpareSupervisor> take_spare_supervisor() {
  SpareSlot& slot = spare_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.spare, std::nullopt);
}

// Kills a child of this process and reaps it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void end_spare_supervisor(SpareSupervisor& spare) { kill_and_reap(spare.pid); }

// Keeps `spare` as the waiting one, or ends it when another came first.
void keep_spare_supervisor(SpareSupervisor spare) {
  SpareSlot& slot = spare_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.spare) {
      slot.spare = std::move(spare);
      return;
    }
  }
  end_spare_supervisor(spare);
}

// Sends `size` bytes of `data` with three descriptors (SCM_RIGHTS) in one
// message; true when all of it went.
bool send_with_descriptors(int socket, const void* data, size_t size, const int (&fds)[3]) {
  struct iovec part {const_cast<void*>(data), size};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

// The supervisor that makes spares by copying itself: far cheaper than
// starting the supervisor program for each, whose exec competes with the
// program just started. It ends by itself once the host is gone.
struct SpareSource {
  pid_t pid = -1;
  UniqueFd lifeline;  // the host's write end
  UniqueFd requests;  // the host's end of the request socket
};

struct SpareSourceSlot {
  std::mutex mutex;
  std::optional<SpareSource> source;
};

// Never destroyed, as the spare slot.
SpareSourceSlot& spare_source_slot() {
  static auto* slot = new SpareSourceSlot;
  return *slot;
}

std::optional<SpareSource> start_spare_source() {
  auto lifeline = make_pipe();
  int requests[2];
  if (!lifeline || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) return std::nullopt;
  SpareSource source;
  source.requests = UniqueFd(requests[0]);
  const UniqueFd source_end(requests[1]);
  source.pid = supervised::start_spare_source(lifeline->read.get(), source_end.get());
  if (source.pid < 0) return std::nullopt;
  source.lifeline = std::move(lifeline->write);
  return source;
}

// A spare made by the spare source (started first if needed), or -1 when it
// cannot make one; a source that failed is ended, and the next call starts
// another.
pid_t spare_from_source(int lifeline, int report, int command) {
  SpareSourceSlot& slot = spare_source_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.source) slot.source = start_spare_source();
  if (!slot.source) return -1;
  const int fds[3] = {lifeline, report, command};
  const supervised::SpareRequest request{::getpgrp()};
  int64_t answer = -1;
  if (!send_with_descriptors(slot.source->requests.get(), &request, sizeof request, fds) ||
      !read_exactly(slot.source->requests.get(), &answer, sizeof answer)) {
    kill_and_reap(slot.source->pid);
    slot.source.reset();
    return -1;
  }
  if (answer <= 0) return -1;
  const auto pid = static_cast<pid_t>(answer);
  ::setpgid(pid, pid);  // as for a started one: a kill right after reaches the group
  return pid;
}

// The descriptors between the host and one spare.
struct SpareEnds {
  PipeEnds lifeline;
  PipeEnds report;
  UniqueFd host_command;
  UniqueFd spare_command;
};

std::optional<SpareEnds> make_spare_ends() {
  auto lifeline = make_pipe();
  auto report = make_pipe();
  int command[2];
  if (!lifeline || !report || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command) != 0) return std::nullopt;
  return SpareEnds{std::move(*lifeline), std::move(*report), UniqueFd(command[0]), UniqueFd(command[1])};
}

// Starts a spare unless one is waiting already.
void start_a_spare_supervisor() {
  SpareSlot& slot = spare_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.spare) return;
  }
  auto ends = make_spare_ends();
  if (!ends) return;
  SpareSupervisor spare;
  spare.pid = spare_from_source(ends->lifeline.read.get(), ends->report.write.get(), ends->spare_command.get());
  if (spare.pid < 0) {
    // A source that died before its answer may have made a spare on these
    // already, which would take the plan in this one's place: the one
    // started here gets its own, and that one ends with its lifeline.
    ends = make_spare_ends();
    if (!ends) return;
    spare.pid = supervised::start_spare_supervisor(ends->lifeline.read.get(), ends->report.write.get(),
                                                   ends->spare_command.get(), ::getpgrp());
  }
  if (spare.pid < 0) return;
  spare.lifeline = std::move(ends->lifeline.write);
  spare.report = std::move(ends->report.read);
  spare.command = std::move(ends->host_command);
  keep_spare_supervisor(std::move(spare));
}

[[noreturn]] void keep_spare_supervisors() {
  set_current_thread_name("yelt-spares");
  SpareSlot& slot = spare_slot();
  for (;;) {
    {
      std::unique_lock lock(slot.mutex);
      slot.wanted.wait(lock, [&] { return slot.want; });
      slot.want = false;
    }
    start_a_spare_supervisor();
  }
}

// Has the next program's supervisor started while this one's program does,
// on a thread of its own: under a full processor the start can take longer
// than a short program runs, and the caller must not wait for it.
void keep_a_spare_supervisor() {
  SpareSlot& slot = spare_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.spare) return;
    slot.want = true;
    if (slot.keeper_started) {
      slot.wanted.notify_one();
      return;
    }
    try {
      // Never joined: it waits on a slot that is never destroyed.
      std::thread(keep_spare_supervisors).detach();
      slot.keeper_started = true;
      return;
    } catch (const std::system_error&) {
      slot.want = false;
    }
  }
  start_a_spare_supervisor();
}

// The plan as a spare takes it (see supervised::PlanHeader); none when it
// does not fit.
std::optional<std::string> spare_plan_text(const SpawnOptions& options, const std::vector<std::string>& candidates,
                                           char* const* argv) {
  std::string text;
  if (options.working_dir) {
    text = *options.working_dir;
  } else {
    // The spare was started in an earlier working folder: the program
    // starts in the host's current one.
    char folder[4096];
    if (!::getcwd(folder, sizeof folder)) return std::nullopt;
    text = folder;
  }
  const auto add = [&text](const char* string) { text.append(string, std::strlen(string) + 1); };
  text.push_back('\0');
  add(std::to_string(candidates.size()).c_str());
  for (const auto& c : candidates) add(c.c_str());
  size_t arguments = 0;
  while (argv[arguments]) ++arguments;
  add(std::to_string(arguments).c_str());
  for (size_t i = 0; i < arguments; ++i) add(argv[i]);
  size_t variables = 0;
  for (char** e = environ; e && *e; ++e, ++variables) add(*e);
  const size_t strings = candidates.size() + arguments + variables + 3;  // with the three terminators
  if (text.size() > supervised::kPlanTextLimit || strings > static_cast<size_t>(supervised::kPlanStringLimit)) {
    return std::nullopt;
  }
  return text;
}

// The program's standard streams opened in the host, as a spare takes them;
// the error text when one cannot be opened, as a fresh start reports it;
// none when an inherited one is closed in the host, which only a fresh
// start passes on as it is.
Result<std::optional<std::array<UniqueFd, 3>>> open_spare_stdio(const SpawnOptions& options,
                                                                UniqueFd* const (&pipe_reads)[2]) {
  std::array<UniqueFd, 3> opened;
  const std::pair<ChildOutput, const std::string*> outputs[2] = {{options.stdout_mode, &options.stdout_path},
                                                                  {options.stderr_mode, &options.stderr_path}};
  // The inherited ones first: a file opened here may take a closed one's number.
  for (int i = 0; i < 2; ++i) {
    if (outputs[i].first != ChildOutput::kInherit) continue;
    opened[static_cast<size_t>(i) + 1] = UniqueFd(::fcntl(i + 1, F_DUPFD_CLOEXEC, 3));
    if (!opened[static_cast<size_t>(i) + 1]) return std::optional<std::array<UniqueFd, 3>>();
  }
  opened[0] = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!opened[0]) return fail(errno_text(errno));
  for (int i = 0; i < 2; ++i) {
    UniqueFd& fd = opened[static_cast<size_t>(i) + 1];
    switch (outputs[i].first) {
      case ChildOutput::kInherit:
        break;
      case ChildOutput::kNull:
        fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        break;
      case ChildOutput::kFile:
        fd = UniqueFd(::open(outputs[i].second->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        break;
      case ChildOutput::kCapture: {
        auto ends = make_pipe();
        if (!ends) return fail(errno_text(errno));
        *pipe_reads[i] = std::move(ends->read);
        fd = std::move(ends->write);
        break;
      }
    }
    if (!fd) return fail(errno_text(errno));
  }
  return std::optional<std::array<UniqueFd, 3>>(std::move(opened));
}

// Hands the plan and the program's standard streams to the spare. False
// when the spare cannot take it; it is ended then.
bool hand_plan_to_spare(SpareSupervisor& spare, const std::string& text, const std::array<UniqueFd, 3>& stdio) {
  const int fds[3] = {stdio[0].get(), stdio[1].get(), stdio[2].get()};
  const supervised::PlanHeader header{text.size()};
  if (!send_with_descriptors(spare.command.get(), &header, sizeof header, fds) || !send_all(spare.command.get(), text)) {
    end_spare_supervisor(spare);
    return false;
  }
  spare.command.reset();
  return true;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.die_with_host) return spawn_supervised(options);
  FileActions fa;
  SpawnAttr attr;
  ChildProcess child;
  std::vector<UniqueFd> child_ends;  // closed once the child has its copies

  int rc = posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = add_output(fa, 1, options.stdout_mode, options.stdout_path, child.stdout_fd_, child_ends);
  if (rc == 0) rc = add_output(fa, 2, options.stderr_mode, options.stderr_path, child.stderr_fd_, child_ends);
  if (rc == 0 && options.working_dir) rc = posix_spawn_file_actions_addchdir_np(&fa.fa, options.working_dir->c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.attr, flags);
  if (rc != 0) return fail(errno_text(rc));

  ArgvStore argv(options);
  pid_t pid = -1;
  const bool search_path = options.program.find('/') == std::string::npos;
  rc = search_path ? posix_spawnp(&pid, options.program.c_str(), &fa.fa, &attr.attr, argv.data(), environ)
                   : posix_spawn(&pid, options.program.c_str(), &fa.fa, &attr.attr, argv.data(), environ);
  child_ends.clear();
  if (rc != 0) return fail(errno_text(rc));
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  child.pidfd_ = open_process_descriptor(pid);
  return child;
}

Result<ChildProcess> ChildProcess::spawn_supervised(const SpawnOptions& options) {
  ChildProcess child;

  // Every path the program may be found at, as posix_spawnp would look.
  std::vector<std::string> candidates;
  if (options.program.find('/') != std::string::npos) {
    candidates.push_back(options.program);
  } else if (!options.program.empty()) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
      const size_t colon = dirs.find(':', start);
      const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      candidates.push_back((dir.empty() ? "." : dir) + "/" + options.program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::vector<const char*> candidate_ptrs;
  for (const auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  candidate_ptrs.push_back(nullptr);

  ArgvStore argv(options);
  UniqueFd report_read;
  bool took_spare = false;
  if (auto spare = take_spare_supervisor()) {
    auto text = spare_plan_text(options, candidates, argv.data());
    auto stdio = text ? open_spare_stdio(options, {&child.stdout_fd_, &child.stderr_fd_})
                      : Result<std::optional<std::array<UniqueFd, 3>>>(std::nullopt);
    if (!stdio || !*stdio) {
      keep_spare_supervisor(std::move(*spare));
      child.stdout_fd_.reset();
      child.stderr_fd_.reset();
      if (!stdio) return std::move(stdio).take_error();
    } else if (hand_plan_to_spare(*spare, *text, **stdio)) {
      took_spare = true;
      child.pid_ = spare->pid;
      child.own_group_ = true;
      child.lifeline_fd_ = std::move(spare->lifeline);
      child.pidfd_ = open_process_descriptor(spare->pid);
      report_read = std::move(spare->report);
    } else {
      child.stdout_fd_.reset();
      child.stderr_fd_.reset();
    }
  }
  if (!report_read) YELT_TRY_STATUS(child.start_supervisor(options, candidate_ptrs.data(), argv.data(), report_read));
  // The next spare is made when this program ends, so that making it does not
  // slow this program's start; at once when programs start faster than they end.
  const int running = g_supervised_running.fetch_add(1) + 1;
  if (!took_spare || running > 1) keep_a_spare_supervisor();

  // Records until end of file, which comes once the program runs (or could not start).
  std::optional<int> start_errno;
  for (;;) {
    supervised::ReportRecord record{};
    const ssize_t got = ::read(report_read.get(), &record, sizeof record);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == supervised::ReportRecord::kProgramPid && !child.program_fd_) {
      child.program_fd_ = open_process_descriptor(record.value);
      child.program_pid_ = record.value;
    } else if (record.kind == supervised::ReportRecord::kStartErrno) {
      start_errno = record.value;
    }
  }
  report_read.reset();
  if (start_errno) {
    child.wait();
    return fail(errno_text(*start_errno));
  }
  return child;
}

Status ChildProcess::start_supervisor(const SpawnOptions& options, const char* const* candidates,
                                      char* const* argv, UniqueFd& report_read) {
  ChildProcess& child = *this;
  std::vector<UniqueFd> host_ends;  // closed here once the supervisor has its copies
  supervised::Plan plan;
  plan.candidates = candidates;
  plan.argv = argv;
  plan.envp = environ;
  plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  plan.host_group = ::getpgrp();
  plan.stdio[0] = {supervised::StdioPlan::kOpen, "/dev/null", O_RDONLY, -1};
  const std::pair<ChildOutput, const std::string*> outputs[2] = {{options.stdout_mode, &options.stdout_path},
                                                                  {options.stderr_mode, &options.stderr_path}};
  UniqueFd* pipe_reads[2] = {&child.stdout_fd_, &child.stderr_fd_};
  for (int i = 0; i < 2; ++i) {
    supervised::StdioPlan& s = plan.stdio[i + 1];
    switch (outputs[i].first) {
      case ChildOutput::kInherit:
        s.kind = supervised::StdioPlan::kInherit;
        break;
      case ChildOutput::kNull:
        s = {supervised::StdioPlan::kOpen, "/dev/null", O_WRONLY, -1};
        break;
      case ChildOutput::kFile:
        s = {supervised::StdioPlan::kOpen, outputs[i].second->c_str(), O_WRONLY | O_CREAT | O_TRUNC, -1};
        break;
      case ChildOutput::kCapture: {
        auto ends = make_pipe();
        if (!ends) return fail(errno_text(errno));
        *pipe_reads[i] = std::move(ends->read);
        host_ends.push_back(std::move(ends->write));
        s = {supervised::StdioPlan::kDup, nullptr, 0, host_ends.back().get()};
        break;
      }
    }
  }

  auto lifeline = make_pipe();
  if (!lifeline) return fail(errno_text(errno));
  auto report = make_pipe();
  if (!report) return fail(errno_text(errno));
  plan.lifeline = lifeline->read.get();
  plan.report = report->write.get();
  const pid_t pid = supervised::start_supervisor(plan);
  const int fork_errno = errno;
  // The supervisor holds its own copies now.
  lifeline->read.reset();
  report->write.reset();
  host_ends.clear();
  if (pid < 0) return fail(errno_text(fork_errno));
  child.pid_ = pid;
  child.own_group_ = true;
  child.lifeline_fd_ = std::move(lifeline->write);
  child.pidfd_ = open_process_descriptor(pid);
  report_read = std::move(report->read);
  return {};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      lifeline_fd_(std::move(other.lifeline_fd_)),
      program_fd_(std::move(other.program_fd_)),
      program_pid_(std::exchange(other.program_pid_, -1)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
}

// A supervised child is first seen ended without being reaped, so its group id
// stays reserved while what is left in the group is killed; it counts as ended
// once the program under it has ended too.
std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  if (lifeline_fd_) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid != pid_) return std::nullopt;
    if (r == 0) kill_leftovers();
    if (program_fd_ && !wait_process_descriptor(program_fd_.get(), std::chrono::milliseconds(0))) return std::nullopt;
    return wait();
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode(raw);
  if (r < 0) status_ = ExitStatus{};  // no longer our child: treat as ended, never signal it
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  if (lifeline_fd_) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) kill_leftovers();
    // Killed together with its supervisor, the program may end a moment later.
    if (program_fd_) (void)wait_process_descriptor(program_fd_.get(), std::nullopt);
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  if (lifeline_fd_) {
    g_supervised_running.fetch_sub(1);
    keep_a_spare_supervisor();
  }
  return *status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (auto s = try_wait()) return s;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return try_wait();
    if (pidfd_) {
      (void)wait_process_descriptor(pidfd_.get(), std::min(left, std::chrono::milliseconds(1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    if (auto s = try_wait()) return s;
  }
}

// Called while the ended supervisor is not reaped, so its group id cannot be
// anyone else's; the program is reached by its process descriptor, wherever it went.
// A supervisor killed by another leaves the program's tree to no one: it is
// walked first, while the program still holds it.
void ChildProcess::kill_leftovers() {
  kill_program_tree();
  ::kill(-pid_, SIGKILL);
  if (program_fd_) signal_process_descriptor(program_fd_.get(), SIGKILL);
}

ExitWatch ChildProcess::exit_watch() const {
  return ExitWatch(pidfd_ ? ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0) : -1);
}

void ExitWatch::wait(std::chrono::milliseconds timeout) const {
  if (!fd_) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  (void)wait_process_descriptor(fd_.get(), timeout);
}

// The program is the subreaper of its own tree, so while it runs all it
// started is beneath it, also what left its group by setsid() or whose parent
// ended. Walked only while the program is seen alive: its pid is then its own.
void ChildProcess::kill_program_tree() {
  if (!program_fd_ || wait_process_descriptor(program_fd_.get(), std::chrono::milliseconds(0))) return;
  supervised::kill_descendants(program_pid_);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || status_) return;
  // The supervisor's tree first: once the supervisor dies, what left the
  // group could no longer be found. The program's too, in case another
  // killed the supervisor and the program is no longer beneath it.
  if (lifeline_fd_) {
    supervised::kill_descendants(pid_);
    kill_program_tree();
  }
  // An unreaped child keeps its pid (and group id) reserved, so this cannot hit a stranger.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Result<CapturedRun> run_and_capture(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout,
                                    CapturedText text) {
  options.stdout_mode = ChildOutput::kCapture;
  options.stderr_mode = ChildOutput::kCapture;
  YELT_TRY(auto child, ChildProcess::spawn(options));

  CapturedRun run;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  int fds[2] = {child.stdout_pipe(), child.stderr_pipe()};
  std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run.timed_out = true;
        child.kill();
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    const int ready = ::poll(p, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n && ready > 0; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        if (text == CapturedText::kKeep) sinks[which[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[which[k]] = false;
      }
    }
  }
  // A program that closed its outputs may still run: the time-out holds for it too.
  if (timeout && !run.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      run.timed_out = true;
      child.kill();
    }
  }
  run.status = child.wait();
  return run;
}

Status spawn_detached(const SpawnOptions& options) {
  YELT_TRY(auto child, ChildProcess::spawn(options));
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace yelt
