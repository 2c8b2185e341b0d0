#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/fd_io.h"
#include "support/host_stdin.h"
#include "support/polling.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

// A process's name in the process table, with its line end.
std::string name_of(pid_t pid) { return testing::read_file("/proc/" + std::to_string(pid) + "/comm"); }

// This process's children that carry `name` in the process table.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const pid_t child : testing::child_processes(::getpid())) {
    if (name_of(child) == name + "\n") found.push_back(child);
  }
  return found;
}

// Whether a child seen named as a supervisor is one. A spare source shows
// that name too until it renames itself, before it makes any spare; a spare
// it made carries its arguments (the last one "%" and a number) and shows
// the source's name until it renames itself. So one with those arguments is
// a spare when, after another under the source's name was seen, it still
// has the supervisor's.
bool is_supervisor(pid_t child) {
  const std::string arguments = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
  const size_t last = arguments.rfind('\0', arguments.size() >= 2 ? arguments.size() - 2 : 0);
  if (last == std::string::npos || arguments.compare(last + 1, 1, "%") != 0) return true;
  const std::vector<pid_t> sources = children_named("yelt-spare-src");
  return std::any_of(sources.begin(), sources.end(), [&](pid_t source) { return source != child; }) &&
         name_of(child) == "yelt-child-supe\n";
}

// The supervisor waiting for the next program, once there is one; none
// when none came.
std::optional<pid_t> waiting_supervisor() {
  std::vector<pid_t> waiting;
  if (!testing::eventually([&] {
        return (waiting = children_named("yelt-child-supe")).size() == 1 && is_supervisor(waiting[0]);
      })) {
    return std::nullopt;
  }
  return waiting[0];
}

// Every case runs both as a plain child and as one that dies with the host.
class ChildProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  SpawnOptions shell(const std::string& script) const {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.die_with_host = GetParam();
    return o;
  }
  // A shell in its own group that leaves a sleeping child behind, writes the
  // child's id to `pid_file`, then runs `then`.
  Result<ChildProcess> spawn_with_sleeper(const std::filesystem::path& pid_file, const std::string& then) const {
    auto opts = shell("sleep 300 & echo $! > '" + pid_file.string() + "'; " + then);
    opts.own_process_group = true;
    return ChildProcess::spawn(opts);
  }
};

TEST_P(ChildProcessTest, CapturesBothOutputsAndTheExitCode) {
  // More than a pipe's buffer on both streams: reading them together must not stall.
  auto run = run_and_capture(shell("head -c 200000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b >&2; exit 3"));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->stdout_text.size(), 200000u);
  EXPECT_EQ(run->stderr_text.size(), 100000u);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
}

TEST_P(ChildProcessTest, ReportsDeathBySignalAndStartFailures) {
  auto run = run_and_capture(shell("kill -9 $$"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_FALSE(run->status.code.has_value());

  SpawnOptions missing;
  missing.die_with_host = GetParam();
  missing.program = "/nonexistent/program";
  auto absent = ChildProcess::spawn(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), std::strerror(ENOENT));
  missing.program = "no-such-program-on-path-xyz";
  EXPECT_FALSE(ChildProcess::spawn(missing).ok());

  // A bare name is looked up on PATH.
  auto found = run_and_capture([&] {
    SpawnOptions o = shell("");
    o.program = "sh";
    o.args = {"-c", "exit 4"};
    return o;
  }());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->status.code, 4);
}

// The program gets its arguments as given (empty and spaced ones too), the
// host's environment and the folder it was asked to start in.
TEST_P(ChildProcessTest, TheProgramGetsItsArgumentsTheHostsEnvironmentAndItsFolder) {
  // The environment as it is at the start, not when the supervisor started.
  ASSERT_TRUE(run_and_capture(shell("exit 0")).ok());
  if (GetParam()) {
    ASSERT_TRUE(waiting_supervisor());
  }
  testing::TempDir dir;
  ASSERT_EQ(::setenv("YELT_CHILD_ENV_PROBE", "a b=c", 1), 0);
  SpawnOptions o = shell("printf '%s|' \"$0\" \"$1\" \"$2\" \"$YELT_CHILD_ENV_PROBE\" \"$(pwd -P)\"");
  o.args.insert(o.args.end(), {"zero", "", "two words"});
  o.working_dir = std::filesystem::canonical(dir.path()).string();
  auto run = run_and_capture(o);
  ::unsetenv("YELT_CHILD_ENV_PROBE");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->stdout_text, "zero||two words|a b=c|" + *o.working_dir + "|");
}

// The supervisor of the next program is started ahead of need, while the
// host may still change its working folder, and may die before it is used.
TEST_P(ChildProcessTest, AProgramStartsInTheHostsCurrentFolderThroughTheSupervisorStartedBeforeIt) {
  auto first = run_and_capture(shell("exit 0"));
  ASSERT_TRUE(first.ok()) << first.error();
  if (GetParam()) {
    ASSERT_TRUE(waiting_supervisor());
  }
  testing::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto run = run_and_capture(shell("pwd -P"));
  std::filesystem::current_path(before);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

// The supervisors are made by a process of their own, which copies itself
// for each; when that or the waiting supervisor dies, programs still start
// and a new one takes its place.
TEST_P(ChildProcessTest, ASupervisorOrItsSourceThatDiedIsReplaced) {
  if (!GetParam()) GTEST_SKIP() << "only a supervised child has a supervisor";
  // Runs a program that must start and end well; answers the supervisor it ran under.
  const auto run_one = [this]() -> pid_t {
    SpawnOptions o = shell("echo ran; exit 5");
    o.stdout_mode = ChildOutput::kCapture;
    auto child = ChildProcess::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child.ok()) return -1;
    const auto out = read_all(child->stdout_pipe());
    EXPECT_EQ(out.ok() ? *out : out.error(), "ran\n");
    EXPECT_EQ(child->wait().code, 5);
    return child->pid();
  };
  for (const char* dying : {"yelt-child-supe", "yelt-spare-src"}) {
    SCOPED_TRACE(dying);
    auto first = run_and_capture(shell("exit 0"));
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(waiting_supervisor());
    const std::vector<pid_t> victims = children_named(dying);
    ASSERT_EQ(victims.size(), 1u);
    ASSERT_EQ(::kill(victims[0], SIGKILL), 0);
    ASSERT_TRUE(testing::eventually([&] { return !testing::process_running(victims[0]); }));

    // The dead one is found, and reaped, when it is next used: a spare when
    // a program takes it, the source when the next spare is wanted. A spare
    // in sight is taken only once it is in place, so a program may still
    // start without it: programs run until one ran under a spare seen after
    // the dead one was reaped.
    const auto reaped = [&] { return !std::filesystem::exists("/proc/" + std::to_string(victims[0])); };
    const auto ran_under_a_later_spare = [&] {
      std::optional<pid_t> waiting;
      if (reaped()) {
        waiting = waiting_supervisor();
        EXPECT_TRUE(waiting) << "no spare after the dead one was reaped";
      }
      const pid_t ran_under = run_one();
      return ran_under < 0 || (waiting && ran_under == *waiting);
    };
    EXPECT_TRUE(testing::eventually(ran_under_a_later_spare))
        << "the dead one is left a zombie, or no program ran under a spare made after it";
    if (::testing::Test::HasFailure()) return;

    // That program's end made the next spare, so a new one of the kind is
    // in the dead one's place: a source is started again when it is wanted.
    std::vector<pid_t> now;
    EXPECT_TRUE(testing::eventually([&] { return (now = children_named(dying)).size() == 1 && now[0] != victims[0]; }));
  }
}

// A standard stream the host has closed reaches the program closed.
TEST_P(ChildProcessTest, AnInheritedStreamTheHostClosedStaysClosed) {
  ASSERT_TRUE(run_and_capture(shell("exit 0")).ok());
  if (GetParam()) {
    ASSERT_TRUE(waiting_supervisor());
  }
  testing::TempDir dir;
  SpawnOptions o = shell("if [ -e /proc/self/fd/1 ]; then echo open >&2; else echo closed >&2; fi");
  o.stdout_mode = ChildOutput::kInherit;
  o.stderr_mode = ChildOutput::kFile;
  o.stderr_path = (dir / "stderr.log").string();
  std::fflush(stdout);
  const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(1);
  auto child = ChildProcess::spawn(o);
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(testing::read_file(dir / "stderr.log"), "closed\n");
}

// A child reads the null device, never the host's own standard input.
TEST_P(ChildProcessTest, StandardInputIsTheNullDevice) {
  testing::PipeAsHostStdin host_stdin;
  auto run = run_and_capture(shell("readlink /proc/self/fd/0"));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->stdout_text, "/dev/null\n");
}

TEST_P(ChildProcessTest, KillReachesTheWholeGroupAndNeverAReapedChild) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  auto child = spawn_with_sleeper(pid_file, "wait");
  ASSERT_TRUE(child.ok());
  while (testing::read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(1)).has_value());
  child->kill();
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // The grandchild was in the group; it is reaped by init, so wait until it is gone.
  (void)testing::eventually([&] { return !testing::process_running(grandchild); });
  EXPECT_FALSE(testing::process_running(grandchild));
  child->kill();  // reaped: does nothing
}

TEST_P(ChildProcessTest, StderrGoesToItsFileAndHostDescriptorsStayOut) {
  testing::TempDir dir;
  const int host_fd = ::open((dir / "host.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(host_fd, 0);
  // A second child's capture pipes are host descriptors too.
  auto other_opts = shell("exec sleep 300");
  other_opts.stdout_mode = ChildOutput::kCapture;
  auto other = ChildProcess::spawn(other_opts);
  ASSERT_TRUE(other.ok());
  const std::string fds = std::to_string(host_fd) + " " + std::to_string(other->stdout_pipe());
  auto opts = shell("for fd in " + fds + "; do test -e /proc/$$/fd/$fd && echo leaked $fd; done; echo out; echo err >&2");
  opts.stdout_mode = ChildOutput::kFile;
  opts.stdout_path = (dir / "stdout.log").string();
  opts.stderr_mode = ChildOutput::kFile;
  opts.stderr_path = (dir / "stderr.log").string();
  auto child = ChildProcess::spawn(opts);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(testing::read_file(dir / "stdout.log"), "out\n");
  EXPECT_EQ(testing::read_file(dir / "stderr.log"), "err\n");
  ::close(host_fd);
}

TEST_P(ChildProcessTest, RunWithTimeOutKillsTheChild) {
  // Long enough for the shell to print before the time-out even on a loaded machine.
  auto run = run_and_capture(shell("echo started; exec sleep 300"), std::chrono::milliseconds(1500));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_EQ(run->stdout_text, "started\n");
}

TEST_P(ChildProcessTest, TheTimeOutHoldsForAProgramThatClosedItsOutputs) {
  auto run = run_and_capture(shell("exec >/dev/null 2>&1; exec sleep 300"), std::chrono::milliseconds(300));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
}

TEST_P(ChildProcessTest, DiscardedOutputIsDrainedButNotKept) {
  auto run = run_and_capture(shell("head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2; exit 4"), std::nullopt,
                             CapturedText::kDiscard);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->status.code, 4);
  EXPECT_TRUE(run->stdout_text.empty());
  EXPECT_TRUE(run->stderr_text.empty());
}

TEST_P(ChildProcessTest, AProgramThatEndsTakesWhatItLeftInItsGroupOnlyWhenSupervised) {
  testing::TempDir dir;
  const auto pid_file = dir / "leftover.pid";
  auto child = spawn_with_sleeper(pid_file, "exit 5");
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait().code, 5);
  const pid_t leftover = std::stoi(testing::read_file(pid_file));
  if (GetParam()) {
    (void)testing::eventually([&] { return !testing::process_running(leftover); });
  }
  EXPECT_EQ(testing::process_running(leftover), !GetParam());
  ::kill(leftover, SIGKILL);
}

// A child started while another one's output is being captured holds no copy
// of that capture pipe, so the capture ends when its own program ends.
TEST_P(ChildProcessTest, ACaptureIsNotHeldOpenByALaterChild) {
  std::optional<Result<CapturedRun>> captured;
  std::thread capture([&] { captured = run_and_capture(shell("sleep 1; echo done"), std::chrono::seconds(60)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto later = ChildProcess::spawn(shell("exec sleep 300"));
  ASSERT_TRUE(later.ok());
  capture.join();
  ASSERT_TRUE(captured && captured->ok());
  EXPECT_FALSE((*captured)->timed_out);
  EXPECT_EQ((*captured)->stdout_text, "done\n");
  later->kill();
}

TEST_P(ChildProcessTest, TheExitWatchWakesWhenTheChildEnds) {
  auto child = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(child.ok());
  const ExitWatch watch = child->exit_watch();
  // Generous: only that the wait returns before its long time-out matters.
  const auto start = std::chrono::steady_clock::now();
  watch.wait(std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
  EXPECT_TRUE(child->wait().success());
}

// A child that must die with the host takes along all it started: what it
// left in its group when it ended, and anything that left the group by
// setsid(), when it ends, is killed, or its host goes.
// A sleeper in a session of its own that writes its pid to the file named by
// $0 once it is there.
#define DETACHED_SLEEPER_IN_0 "setsid sh -c \"echo \\$\\$ > \\\"\\$0\\\"; exec sleep 300\" \"$0\" &"
constexpr const char* kDetachedSleeper = DETACHED_SLEEPER_IN_0;
constexpr const char* kEndOnceWritten = "while [ ! -s \"$0\" ]; do sleep 0.05; done; exit 0";

TEST_P(ChildProcessTest, ASupervisedChildLeavesNoDescendantBehind) {
  if (!GetParam()) GTEST_SKIP() << "only a supervised child answers for its whole tree";
  struct Case {
    const char* name;
    const char* start;  // puts a sleeper's pid into the file named by $0
    const char* then;
    bool killed;  // by the host, else it ends by itself
  } cases[] = {
      {"left in the group at its end", "sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" &", kEndOnceWritten, false},
      {"left by setsid at its end", kDetachedSleeper, kEndOnceWritten, false},
      {"left by setsid, killed", kDetachedSleeper, "wait", true},
      {"two levels down by setsid, killed", "sh -c '" DETACHED_SLEEPER_IN_0 "\nwait' \"$0\"", "wait", true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto pid_file = dir / "sleeper.pid";
    SpawnOptions opts = shell(std::string(c.start) + "\n" + c.then);
    opts.args.push_back(pid_file.string());
    opts.own_process_group = true;
    auto child = ChildProcess::spawn(opts);
    ASSERT_TRUE(child.ok()) << c.name;
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); })) << c.name;
    const pid_t sleeper = std::stoi(testing::read_file(pid_file));
    if (c.killed) child->kill();
    (void)child->wait();
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(sleeper); })) << c.name;
    ::kill(sleeper, SIGKILL);  // nothing outlives the test, even when the check failed
  }
}

// A supervisor killed by another leaves the program's tree to no one: the
// host reaches all of it still, a sleeper that left its session and one whose
// parent ended at once, whether it sees the death in its wait or kills first
// (as at exit).
TEST_P(ChildProcessTest, ASupervisorKilledByAnotherLeavesNoDescendantBehind) {
  if (!GetParam()) GTEST_SKIP() << "only a supervised child has a supervisor";
  for (const bool host_kills_first : {false, true}) {
    SCOPED_TRACE(host_kills_first ? "the host kills first" : "seen in the wait");
    testing::TempDir dir;
    const std::filesystem::path pid_files[] = {dir / "setsid.pid", dir / "orphan.pid"};
    SpawnOptions opts = shell(std::string(kDetachedSleeper) + "\nsh -c '" DETACHED_SLEEPER_IN_0 "' \"$1\"\nwait");
    opts.args.push_back(pid_files[0].string());
    opts.args.push_back(pid_files[1].string());
    auto child = ChildProcess::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error();
    std::vector<pid_t> sleepers;
    for (const auto& file : pid_files) {
      ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(file).empty(); })) << file;
      sleepers.push_back(std::stoi(testing::read_file(file)));
    }

    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    if (host_kills_first) {
      child->kill();
    } else {
      (void)child->wait();
    }
    for (const pid_t sleeper : sleepers) {
      EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(sleeper); })) << sleeper;
    }
    (void)child->wait();
    for (const pid_t sleeper : sleepers) ::kill(sleeper, SIGKILL);  // nothing outlives the test
  }
}

// The supervisor clears the program's group by itself once the program ends,
// before the host looks: the host's wait is not called until the group is
// found empty. A sleeper the walk over the tree cannot find (one that joined
// the group from outside the tree) is reached only through the group.
TEST_P(ChildProcessTest, TheSupervisorEmptiesTheProgramsGroupWhenTheProgramEnds) {
  if (!GetParam()) GTEST_SKIP() << "only a supervised child answers for its group";
  enum class Sleeper { kLeftByTheProgram, kJoinedFromOutside };
  for (const Sleeper kind : {Sleeper::kLeftByTheProgram, Sleeper::kJoinedFromOutside}) {
    SCOPED_TRACE(kind == Sleeper::kLeftByTheProgram ? "left by the program" : "joined from outside");
    testing::TempDir dir;
    const auto pid_file = dir / "sleeper.pid";
    const auto go_file = dir / "go";
    // The program ends once the go file exists, leaving its sleeper (if any) behind.
    const std::string leave_sleeper = kind == Sleeper::kLeftByTheProgram ? "sleep 300 & echo $! > \"$1\"\n" : "";
    SpawnOptions opts = shell(leave_sleeper + "while [ ! -e \"$0\" ]; do sleep 0.05; done; exit 0");
    opts.args.push_back(go_file.string());
    opts.args.push_back(pid_file.string());
    opts.own_process_group = true;
    auto child = ChildProcess::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t group = child->pid();

    pid_t sleeper = -1;
    if (kind == Sleeper::kLeftByTheProgram) {
      ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }));
      sleeper = std::stoi(testing::read_file(pid_file));
    } else {
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setpgroup(&attr, group);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
      ASSERT_EQ(posix_spawn(&sleeper, "/bin/sleep", nullptr, &attr, argv, environ), 0);
      posix_spawnattr_destroy(&attr);
    }
    ASSERT_EQ(::getpgid(sleeper), group);

    testing::write_file(go_file, "");
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(sleeper); }))
        << "the sleeper outlived the program";
    ::kill(sleeper, SIGKILL);  // nothing outlives the test, even when the check failed
    if (kind == Sleeper::kJoinedFromOutside) ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(child->wait().code, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChildProcessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DiesWithHost" : "Plain"; });

}  // namespace
}  // namespace yelt
