// The input probe with stand-in engines: small scripts that record how they
// were started and answer as a real engine might.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/session_methods/input_probe.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_host_fixture.h"
#include "auth/auth_test_support.h"
#include "common/clock.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A fixed clock for grants and scope lookups, so no scope expires during a test.
constexpr int64_t kNow = 1'700'000'000;

class InputProbe : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    AgentHostTest::SetUp();
    // Not the fixture's "data" folder: that one holds the program's database.
    data_ = fs::canonical(dir_.path()) / "granted";
    // `sub` lets "./sub/../a.obj" resolve; `outside.obj` lies beside the granted folder, outside
    // the grant.
    fs::create_directories(data_ / "sub");
    write_file(data_ / "a.obj", "a");
    write_file(data_ / "b.obj", "b");
    write_file(dir_ / "outside.obj", "o");
    // Each engine writes its arguments and the target of its standard input here.
    record_ = dir_ / "record";
    fs::create_directories(record_);
  }

  // An engine that records its arguments and standard input, talks on both
  // outputs, runs `body` (with the output file as $5) and exits with `code`.
  std::string engine(const std::string& body, int code = 0) {
    // A new numbered script per call, so no case reuses another's engine.
    const fs::path path = dir_ / ("engine-" + std::to_string(++engines_));
    // The script writes each argument on its own line to `record/args`, writes the target of fd 0
    // to `record/stdin`, prints to stdout and stderr, runs `body`, then exits with `code`.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (record_ / "args").string() +
                         "'\nreadlink /proc/self/fd/0 > '" + (record_ / "stdin").string() +
                         "'\necho 'engine output /home/u/secret'\necho 'engine trace' >&2\n" + body + "\nexit " +
                         std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  static std::string writes(const std::string& content) { return "printf '%s' '" + content + "' > \"$5\""; }

  // Grants the path, then looks the scope up the way a request would, and points the resulting
  // context at the given engine.
  EngineContext scope_for(const fs::path& granted, const std::string& engine_path) {
    auto grant = grant_scope(*state_, granted.string(), kNow);
    EXPECT_TRUE(grant) << grant.error();
    JsonRpcRequest lookup;
    lookup.params = json{{"scope_id", grant ? grant->scope_id : ""}};
    auto scope = find_scope(*state_, lookup, kNow);
    EXPECT_TRUE(scope) << scope.error().code;
    // On failure the context stays empty, so the test goes on and reports the recorded failure.
    EngineContext context = scope ? *scope : EngineContext{};
    context.engine_path = engine_path;
    return context;
  }

  // Calls `probe_input` directly with request id "p-1", without the router or a session.
  AgentResult<JsonRpcResponse> probe(const EngineContext& scope, json path,
                                     std::chrono::milliseconds timeout = kProbeTimeout) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.id = "p-1";
    request.method = "converter.input.probe";
    request.params = json{{"scope_id", scope.scope_id}, {"path", std::move(path)}, {"format_hint", "obj"}};
    return probe_input(*state_, request, scope, timeout);
  }

  std::vector<std::string> recorded_args() {
    std::vector<std::string> args;
    std::istringstream in(read_file(record_ / "args"));
    // One recorded argument per line, in the engine's argument order.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // The args file exists only if the engine script started.
  bool engine_ran() { return fs::exists(record_ / "args"); }
  // Cleared before each case so `engine_ran` reflects only that case.
  void forget_run() { fs::remove_all(record_ / "args"); }

  // Probe files left in the private folder or the shared temporary folder.
  static size_t probe_files_left() {
    size_t n = 0;
    // The error code makes a missing or unreadable folder count as zero.
    for (const fs::path& folder : {fs::path(agent_private_dir()), fs::temp_directory_path()}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        n += entry.path().filename().string().starts_with(kProbeFilePrefix) ? 1 : 0;
      }
    }
    return n;
  }

  fs::path data_;
  fs::path record_;
  int engines_ = 0;
};

TEST_F(InputProbe, AnswersTheEnginesDocumentOrItsFailure) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string answer;  // the result's "probe", or the error code
    std::optional<json> details;
  };
  const std::vector<Case> cases = {
      {"object", writes(R"({"format":"obj","vertices":8})"), 0, R"({"format":"obj","vertices":8})", {}},
      {"array with blanks around", writes(" [1,\"two\"] \n"), 0, R"([1,"two"])", {}},
      // More than a pipe holds on both outputs: drained while the engine runs.
      {"talking a lot first", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; " + writes("{}"), 0, "{}", {}},
      {"failure with a description", writes(R"({"error":"unreadable"})"), 2, "agent.input.probe_failed",
       json{{"probe", {{"error", "unreadable"}}}}},
      {"failure without a file", "", 2, "agent.input.probe_failed", {}},
      {"failure with text", writes("not json"), 2, "agent.input.probe_failed", {}},
      {"exit 0 without a file", "", 0, "agent.engine.invalid_probe", {}},
      {"exit 0 with text", writes("not json"), 0, "agent.engine.invalid_probe", {}},
      {"exit 0 with two documents", writes("{} {}"), 0, "agent.engine.invalid_probe", {}},
      {"exit 0 with bytes that are not UTF-8", writes("\"\xff\""), 0, "agent.engine.invalid_probe", {}},
      {"killed by a signal", writes("{}") + "; kill -9 $$", 0, "agent.input.probe_failed", json{{"probe", json::object()}}},
  };
  for (const auto& c : cases) {
    forget_run();
    // Each case gets a new engine and a new grant.
    const EngineContext scope = scope_for(data_, engine(c.body, c.code));
    auto answer = probe(scope, "a.obj");
    ASSERT_TRUE(engine_ran()) << c.name;
    if (c.answer.starts_with("agent.")) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().code, c.answer) << c.name;
      // Only `invalid_probe` is retryable; `probe_failed` has kind `capability_unavailable`, and
      // the others have `engine_unavailable`.
      EXPECT_EQ(answer.error().retryable, c.answer == "agent.engine.invalid_probe") << c.name;
      EXPECT_EQ(answer.error().kind,
                c.answer == "agent.input.probe_failed" ? "capability_unavailable" : "engine_unavailable")
          << c.name;
      // Details appear only when a failing engine left JSON; killed by a signal after writing
      // "{}", it yields `{"probe":{}}`.
      ASSERT_EQ(answer.error().details.has_value(), c.details.has_value()) << c.name;
      if (c.details) {
        EXPECT_EQ(json::parse(*answer.error().details), *c.details) << c.name;
      }
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().code;
      EXPECT_EQ(answer->id, "p-1");
      // The parsed document is wrapped with the path as the agent sent it.
      EXPECT_EQ(answer->result, (json{{"path", "a.obj"}, {"probe", json::parse(c.answer)}})) << c.name;
    }
    // The answer file is removed whatever the outcome.
    EXPECT_EQ(probe_files_left(), 0u) << c.name;
  }
}

TEST_F(InputProbe, StartsTheEngineWithExactlyItsArguments) {
  const EngineContext scope = scope_for(data_, engine(writes("{}")));
  auto first = probe(scope, "./sub/../a.obj");
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->result["path"], "./sub/../a.obj") << "the path as the agent wrote it";
  const auto args = recorded_args();
  // Then each of the program's own folders, whose files the input may not bring in.
  std::vector<std::string> shut;
  // Each private folder becomes a `--program-folder <folder>` pair after the five fixed arguments.
  for (const std::string& folder : state_->private_folders) shut.insert(shut.end(), {"--program-folder", folder});
  // Four folders, two arguments each, make 8.
  ASSERT_EQ(shut.size(), 8u) << "the data, runtime, web view cache and login service state folders";
  ASSERT_EQ(args.size(), 5u + shut.size());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()), shut);
  EXPECT_EQ(args[0], "probe");
  EXPECT_EQ(args[1], "--input");
  // The input's folder as this process holds it open, then the input's name.
  const auto through_held_folder = [](const std::string& arg, const std::string& name) {
    const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
    if (!arg.starts_with(prefix) || !arg.ends_with("/" + name)) return false;
    const std::string fd = arg.substr(prefix.size(), arg.size() - prefix.size() - name.size() - 1);
    return !fd.empty() && fd.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(through_held_folder(args[2], "a.obj")) << args[2];
  EXPECT_EQ(args[3], "--output");
  // The answer file is the agent's own, in its private folder.
  const fs::path output(args[4]);
  // The answer file sits in the private folder, which is readable by its owner only (mode 0700).
  EXPECT_EQ(output.parent_path(), fs::path(agent_private_dir()));
  struct stat st {};
  ASSERT_EQ(::stat(output.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Answer files are named prefix + pid + "-" + counter + ".json".
  const std::string prefix = std::string(kProbeFilePrefix) + std::to_string(::getpid()) + "-";
  const std::string name = output.filename().string();
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".json")) << name;
  // `stoull` stops at ".json", leaving the counter.
  const uint64_t counter = std::stoull(name.substr(prefix.size()));
  EXPECT_EQ(read_file(record_ / "stdin"), "/dev/null\n");
  // The answer file was removed after it was read.
  EXPECT_FALSE(fs::exists(output));

  // The next probe takes the next number; a name that is not UTF-8 reaches the engine as it is.
  write_file(data_ / "d\xff.obj", "d");
  ASSERT_TRUE(probe(scope, "d\xff.obj"));
  EXPECT_TRUE(through_held_folder(recorded_args()[2], "d\xff.obj")) << recorded_args()[2];
  // The second probe uses `counter + 1`.
  EXPECT_EQ(fs::path(recorded_args()[4]).filename().string(), prefix + std::to_string(counter + 1) + ".json");
}

TEST_F(InputProbe, PathsOutsideTheGrantNeverReachTheEngine) {
  const std::string program = engine(writes("{}"));
  // A link inside the grant that points at a file outside it.
  fs::create_symlink(dir_ / "outside.obj", data_ / "link_out");
  const EngineContext folder = scope_for(data_, program);
  // A grant of one file, not of its folder.
  const EngineContext one_file = scope_for(data_ / "a.obj", program);
  struct Case {
    const char* name;
    const EngineContext& scope;
    json path;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"path as a number", folder, 5, "agent.input.path_missing"},
      {"climbing out", folder, "../outside.obj", "agent.scope.path_escape"},
      {"absolute path outside", folder, (dir_ / "outside.obj").string(), "agent.scope.path_escape"},
      {"link pointing out", folder, "link_out", "agent.scope.path_escape"},
      {"missing input", folder, "none.obj", "agent.input.not_found"},
      {"another file beside a granted one", one_file, "b.obj", "agent.scope.path_not_granted"},
      {"the folder of a granted file", one_file, ".", "agent.scope.path_not_granted"},
  };
  for (const auto& c : cases) {
    auto answer = probe(c.scope, c.path);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().kind, "scope_denied") << c.name;
    // No refusal starts the engine.
    EXPECT_FALSE(engine_ran()) << c.name;
  }
  ASSERT_TRUE(probe(one_file, "a.obj"));
  EXPECT_TRUE(engine_ran());
}

TEST_F(InputProbe, AnEngineThatCannotStartOrNeverEndsIsRetryable) {
  // An engine path that does not exist is a start failure, retryable.
  EngineContext missing = scope_for(data_, (dir_ / "no-engine").string());
  auto absent = probe(missing, "a.obj");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, "agent.engine.probe_start_failed");
  EXPECT_TRUE(absent.error().retryable);

  // Engines that write their answer, start a child of their own and wait for
  // it for ever, one of them with its outputs closed first. Both processes
  // carry the test folder's path on their command lines.
  const fs::path nap = dir_ / "nap";
  // The child runs under a name inside the test folder, so its command line shows whether it
  // outlived the probe.
  fs::create_symlink("/bin/sleep", nap);
  // Writes a valid answer, then waits on a long-sleeping child, so only the timeout can end the
  // probe.
  const std::string hang = writes("{}") + "\n'" + nap.string() + "' 1000 &\nwait";
  // The second variant closes the engine's outputs first, so the end of output cannot signal that
  // the engine has finished.
  for (const std::string& body : {hang, "exec >/dev/null 2>&1\n" + hang}) {
    auto stuck = probe(scope_for(data_, engine(body)), "a.obj", std::chrono::milliseconds(300));
    ASSERT_FALSE(stuck) << body;
    EXPECT_EQ(stuck.error().code, "agent.engine.probe_start_failed");
    EXPECT_EQ(stuck.error().kind, "engine_unavailable");
    EXPECT_TRUE(stuck.error().retryable);
    // The answer already written is ignored: a timeout carries no details.
    EXPECT_FALSE(stuck.error().details);
    // The engine and its child must both disappear, so the timeout kills the whole process group
    // and not just the script.
    EXPECT_TRUE(testing::eventually([&] {
      for (const std::string& line : testing::all_command_lines()) {
        if (line.find(dir_.path().string()) != std::string::npos) return false;
      }
      return true;
    })) << "the engine and its child are gone: " << body;
    EXPECT_EQ(probe_files_left(), 0u);
  }
}

TEST(ProbeDetails, ReplaceWhateverTheErrorHad) {
  AgentError error = make_agent_error("capability_unavailable", "agent.input.probe_failed", false);
  error.details = "{\"old\":true}";
  const AgentError attached = attach_probe_details(error, json::array({1, "中"}));
  EXPECT_EQ(attached.details, R"({"probe":[1,"中"]})");
  EXPECT_EQ(attached.code, "agent.input.probe_failed");
  // A text that cannot be written as JSON leaves no details at all.
  EXPECT_FALSE(attach_probe_details(error, json("\xff")).details);
}

TEST_F(InputProbe, ThroughTheRouterInAGrantedScope) {
  // Goes through the router with a real session, as an agent would.
  const std::string session = open_session(kNow);
  auto grant = grant_scope(*state_, data_.string(), kNow);
  ASSERT_TRUE(grant);
  // The fixture's engine knows only "info": the probe fails without details.
  auto answer = call(session, "converter.input.probe", json{{"scope_id", grant->scope_id}, {"path", "a.obj"}}, kNow);
  EXPECT_EQ(code_of(answer), "agent.input.probe_failed");
  // An unknown scope id is refused before any engine is started.
  EXPECT_EQ(code_of(call(session, "converter.input.probe", json{{"scope_id", "scope-none"}, {"path", "a.obj"}}, kNow)),
            "agent.scope.unknown");
}

}  // namespace
}  // namespace yelt
