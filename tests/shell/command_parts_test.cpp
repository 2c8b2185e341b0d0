// The pieces of the command layer that need no store: the name table, the
// result writers, the worker pool with its fallbacks, and the dialog requests.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/operational_log.h"
#include "shell/background_commands.h"
#include "shell/blocking_pool.h"
#include "shell/command_dispatch.h"
#include "shell/command_records.h"
#include "shell/command_table.h"
#include "shell/file_dialog_requests.h"

namespace yelt {
namespace {

// The loop reaches every id only by casting the indices 0 to kCommandCount - 1, so it checks that
// command_name and recognise_command give back the same id for each, and it counts the ids flagged
// to run in the background.
TEST(CommandNames, EveryNameIsFoundAndNothingElse) {
  int background = 0;
  for (int i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    const std::string name(command_name(id));
    ASSERT_EQ(recognise_command(name), id) << name;
    if (runs_in_background(id)) ++background;
  }
  // Fourteen matches the rows of the fallback table in BackgroundFallbacks, which asserts the same
  // size, so adding a background command means changing both tests.
  EXPECT_EQ(background, 14);
  // Each of these misses a real name by a little: an empty text, a prefix, a plural, changed
  // letter case, a leading or trailing space, an unrelated word, one extra letter, a digit in
  // place of a letter, a hyphen in place of an underscore. Recognition must match exactly and must
  // be case-sensitive.
  for (const char* not_a_name : {"", "get_jo", "get_jobs", "GET_JOB", "Get_job", "get_job ", " get_job", "auth",
                                 "agent_pending_approvalsx", "agent_connection_inf0", "list-jobs"}) {
    EXPECT_FALSE(recognise_command(not_a_name)) << not_a_name;
  }
  // The explicit length of 8 keeps an embedded NUL after "get_job". A lookup that read the name
  // through c_str would stop at the NUL and accept it, so this must fail.
  EXPECT_FALSE(recognise_command(std::string("get_job\0", 8)));
}

// For a name it does not know, dispatch_command returns false and never calls the answer callback,
// which leaves the caller to reply with unknown_command_error.
TEST(CommandNames, UnknownNamesAreNotHandledNorAnswered) {
  CommandHost host;  // no state needed: an unknown name touches nothing
  bool answered = false;
  for (const char* name : {"get_jobX", "GET_JOB", "delete_everything", "x"}) {
    EXPECT_FALSE(dispatch_command(name, json::object(), host, [&](CommandAnswer) { answered = true; })) << name;
  }
  // The one flag is shared by all four names, so a stray callback from any of them fails here.
  EXPECT_FALSE(answered);
  // The error text holds the name exactly as it was given, with no quoting.
  EXPECT_EQ(unknown_command_error("get_jobX"), "Command get_jobX not found");
}

// The text writers put keys in a fixed order, write absent optional members as null, and replace
// bytes that are not UTF-8 instead of failing.
TEST(CommandRecords, KeysKeepTheirOrderAndAbsentValuesAreNull) {
  // The fields are positional: export id, job id, success, destination, subject id and message, in
  // the same order as the keys written below.
  ExportResult ok{"export-1", "job-1", true, "/out/a.glb", "user-42", "已保存到本地"};
  ExportResult bad{"export-2", "job-2", false, "/out/b.glb", "user-42", "OUTPUT_CONFLICT: 输出已存在: /out/b.glb"};
  EXPECT_EQ(serialize_export_result(ok),
            R"({"export_id":"export-1","job_id":"job-1","success":true,"destination":"/out/a.glb",)"
            R"("subject_id":"user-42","message":"已保存到本地"})");
  // A batch result embeds each entry's own serialization, so its results array must match the
  // single-result text byte for byte, joined by commas.
  EXPECT_EQ(serialize_batch_export_result({false, 0, 2, {bad, bad}}),
            R"({"success":false,"exported":0,"failed":2,"results":[)" + serialize_export_result(bad) + "," +
                serialize_export_result(bad) + "]}");
  // stdout holds JSON text but is written as a string, so its quotes are escaped and it does not
  // become a nested object.
  EXPECT_EQ(serialize_run_conversion_result({"job-1", true, "{\"ok\":1}", ""}),
            R"({"job_id":"job-1","success":true,"stdout":"{\"ok\":1}","stderr":""})");
  EXPECT_EQ(serialize_engine_availability({false, "spawn failed"}), R"({"available":false,"output":"spawn failed"})");
  // A default AuthStatus gives authenticated false and all five optional members null, with every
  // key still present.
  EXPECT_EQ(serialize_auth_status({}),
            R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,)"
            R"("expires_at":null})");
  // display_name is left as nullopt, so one absent member sits between present ones and keeps its
  // place as null.
  AuthStatus in{true, "s", "u", std::nullopt, "e@x", 1800000000};
  EXPECT_EQ(serialize_auth_status(in),
            R"({"authenticated":true,"subject_id":"s","username":"u","display_name":null,"email":"e@x",)"
            R"("expires_at":1800000000})");
  // The value form carries the same members; written out its keys are sorted.
  EXPECT_EQ(to_json_text(auth_status_to_value(in)),
            R"({"authenticated":true,"display_name":null,"email":"e@x","expires_at":1800000000,"subject_id":"s",)"
            R"("username":"u"})");
  // A text that is no valid UTF-8 is written with U+FFFD, not refused.
  EXPECT_EQ(serialize_engine_availability({true, "bad \xff byte"}), "{\"available\":true,\"output\":\"bad \xEF\xBF\xBD byte\"}");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(serialize_job_list({}), "[]");
  // broken carries a 0xff byte in its input and a stderr that ends partway through a multi-byte
  // sequence. Every other field keeps its default.
  JobRecord broken;
  broken.job_id = "job-1";
  broken.input = "/in/\xff.obj";
  broken.stderr_text = "cut \xe5\x9f";
  const std::string listed = serialize_job_list({broken, broken});
  // Parsing the listing back shows that the replacement keeps the whole array valid JSON.
  EXPECT_TRUE(parse_json(listed).ok()) << listed;
  // The bad byte becomes EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_NE(listed.find("\"input\":\"/in/\xEF\xBF\xBD.obj\""), std::string::npos) << listed;
  // A present job is written exactly as serialize_job_record writes it, and an absent one as the
  // bare literal null.
  EXPECT_EQ(serialize_optional_job(broken), serialize_job_record(broken));
  EXPECT_EQ(serialize_optional_job(std::nullopt), "null");
}

// background_fallback turns a failure text into the answer of one background command. Run
// conversion, engine manifest and auth status answer ok with a payload that reports failure. The
// rest answer an error made of their own task prefix and the failure.
TEST(BackgroundFallbacks, EachCommandAnswersItsOwnFallback) {
  // f has the form the pool hands a fallback when a task named x throws "boom", as the first
  // BlockingPool case shows.
  const std::string f = "task `x` ended abnormally: boom";
  struct Case {
    CommandId id;
    bool ok;
    std::string text;
  } cases[] = {
      {CommandId::kRunConversion, true,
       R"({"job_id":"local","success":false,"stdout":"","stderr":"conversion task failed: task `x` ended abnormally: boom"})"},
      {CommandId::kEngineManifest, true, R"({"available":false,"output":"task `x` ended abnormally: boom"})"},
      {CommandId::kAuthStatus, true,
       R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,"expires_at":null})"},
      {CommandId::kPickOutputPath, false, "output picker task failed: " + f},
      {CommandId::kPickInputPath, false, "input picker task failed: " + f},
      {CommandId::kExportArtifact, false, "export task failed: " + f},
      {CommandId::kExportBatch, false, "batch export task failed: " + f},
      {CommandId::kAuthLoginStart, false, "login task failed: " + f},
      {CommandId::kAuthRegisterStart, false, "registration task failed: " + f},
      {CommandId::kAuthLogout, false, "logout task failed: " + f},
      {CommandId::kAgentPairingStart, false, "pairing task failed: " + f},
      {CommandId::kAgentConnectQuillo, false, "quillo task failed: " + f},
      {CommandId::kAgentPendingApprovals, false, "approval task failed: " + f},
      {CommandId::kAgentDecidePlan, false, "approval task failed: " + f},
  };
  // Pins the table to the fourteen background commands counted in CommandNames.
  ASSERT_EQ(std::size(cases), 14u);
  // The log is captured while the loop runs, so the only line written can be compared below.
  CapturedLogForTesting log;
  for (const auto& c : cases) {
    const CommandAnswer a = background_fallback(c.id, f);
    // Every id in the table must also be flagged to run in the background.
    EXPECT_TRUE(runs_in_background(c.id));
    EXPECT_EQ(a.ok, c.ok) << command_name(c.id);
    // Success rows are compared by their JSON payload, failure rows by their error text. The two
    // approval commands share one prefix.
    EXPECT_EQ(c.ok ? a.json_text : a.error, c.text) << command_name(c.id);
  }
  // Only the status command reports its failure on standard error.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DIRUVazavodur auth status unavailable: " + f});
}

// Collects one answer and tells whether what the task held was gone by then.
struct Outcome {
  // Set exactly once, by the completion callback on a pool thread; the test reads it through a
  // future.
  std::promise<CommandAnswer> answer;
  // Written from the pool's thread in the callback, before the answer is published.
  std::atomic<bool> holdings_released{false};
};

// Three bodies are tried: one throws a std::runtime_error, whose what() is appended to the failure
// text; one throws an int, which gives no reason; one returns normally. In every case the closures
// that captured held must already be destroyed when the completion callback runs.
TEST(BlockingPool, AFaultInTheWorkBecomesTheFallbackAndHoldingsGoFirst) {
  BlockingPool pool(4);
  struct Case {
    std::function<CommandAnswer()> work;
    std::string answer;
  } cases[] = {
      {[]() -> CommandAnswer { throw std::runtime_error("disk on fire"); }, "fallback: task `t` ended abnormally: disk on fire"},
      {[]() -> CommandAnswer { throw 42; }, "fallback: task `t` ended abnormally"},
      {[] { return CommandAnswer{true, "1", ""}; }, "1"},
  };
  for (auto& c : cases) {
    // held is captured by both the work closure and the fallback closure; watch shows when the
    // last owner is gone.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Outcome out;
    // Only the task's own closures hold `held` once it is submitted.
    std::function<CommandAnswer()> work = [held, w = c.work] { return w(); };
    std::function<CommandAnswer(const std::string&)> fallback = [held](const std::string& failure) {
      return CommandAnswer{false, "", "fallback: " + failure};
    };
    // Once the test drops its own reference, the two closures are the only owners, so
    // watch.expired() in the callback tells whether the pool destroyed them before answering.
    held.reset();
    pool.submit("t", std::move(work), std::move(fallback), [&out, watch](CommandAnswer a) {
      out.holdings_released = watch.expired();
      out.answer.set_value(std::move(a));
    });
    auto future = out.answer.get_future();
    // The wait is bounded, so a pool that never answers fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const CommandAnswer a = future.get();
    // Expected texts: "task `t` ended abnormally: disk on fire" for the runtime_error, the same
    // words without ": reason" for the int, and the body's own "1" for the normal return.
    EXPECT_EQ(a.ok ? a.json_text : a.error, c.answer);
    EXPECT_TRUE(out.holdings_released);
  }
}

// The slow body blocks on a gate that opens only after the fast task has answered. If the fast
// task had to wait behind the slow one, its 30 second wait would fail.
TEST(BlockingPool, BlockedBodiesDoNotHoldUpOthers) {
  BlockingPool pool;
  std::promise<void> gate;
  // A shared_future can be copied into the lambda, and opened.wait() keeps that worker busy until
  // gate is set.
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<CommandAnswer> slow, fast;
  pool.submit("slow", [opened] { opened.wait(); return CommandAnswer{true, "\"slow\"", ""}; },
              [](const std::string& f) { return CommandAnswer{false, "", f}; },
              [&](CommandAnswer a) { slow.set_value(std::move(a)); });
  pool.submit("fast", [] { return CommandAnswer{true, "\"fast\"", ""}; },
              [](const std::string& f) { return CommandAnswer{false, "", f}; },
              [&](CommandAnswer a) { fast.set_value(std::move(a)); });
  auto fast_answer = fast.get_future();
  // fast answers while slow is still holding a worker.
  ASSERT_EQ(fast_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fast_answer.get().json_text, "\"fast\"");
  // The gate opens only now, so the slow body was surely still blocked when fast finished.
  gate.set_value();
  auto slow_answer = slow.get_future();
  ASSERT_EQ(slow_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(slow_answer.get().json_text, "\"slow\"");
}

// With a single worker, a task still in the queue when the pool is destroyed is answered through
// its fallback with a cancellation text, while the task already running is let finish.
TEST(BlockingPool, TasksStillQueuedAtShutdownAreAnsweredAsCancelled) {
  // The pool is held through a unique_ptr so another thread can destroy it with reset.
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> running_promise, gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<CommandAnswer> first, second;
  pool->submit("first", [&running_promise, opened] {
        // Tells the test that the only worker has taken "first", so the next submit surely queues.
        running_promise.set_value();
        opened.wait();
        return CommandAnswer{true, "1", ""};
      },
      [](const std::string& f) { return CommandAnswer{false, "", f}; },
      [&](CommandAnswer a) { first.set_value(std::move(a)); });
  // Waits for that signal before "second" is submitted.
  running_promise.get_future().wait();
  // The only worker is busy, so this one waits in the queue.
  pool->submit("second", [] { return CommandAnswer{true, "2", ""}; },
               [](const std::string& f) { return CommandAnswer{false, "", "fallback: " + f}; },
               [&](CommandAnswer a) { second.set_value(std::move(a)); });
  // Destroying the pool waits for first's body, so it runs on its own thread and leaves the test
  // thread free to open the gate.
  std::thread stopper([&] { pool.reset(); });
  auto second_answer = second.get_future();
  ASSERT_EQ(second_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The pool gives the fallback "task `second` was cancelled", and the fallback prefixes it with
  // "fallback: ".
  EXPECT_EQ(second_answer.get().error, "fallback: task `second` was cancelled");
  // The running body is never cut short: shutdown waits for it.
  gate.set_value();
  // Joining before the gate opened would deadlock, since the destructor is waiting on first's
  // body.
  stopper.join();
  // first completes with its own answer, not with a cancellation.
  EXPECT_EQ(first.get_future().get().json_text, "1");
}

// Each letter becomes a bracket of its lower and upper form after a "*." prefix. Digits stay as
// they are, and glob metacharacters are each bracketed so they match literally.
TEST(DialogPatterns, MatchEveryLetterCase) {
  EXPECT_EQ(any_case_pattern("glb"), "*.[gG][lL][bB]");
  // The digit 3 stays bare, and letters given in upper case still become [dD][mM].
  EXPECT_EQ(any_case_pattern("3DM"), "*.3[dD][mM]");
  // '*', '?', '[' and ']' each get a bracket of their own; "[]]" matches a literal close bracket.
  EXPECT_EQ(any_case_pattern("a*b?[c]"), "*.[aA][*][bB][?][[][cC][]]");
  // An empty extension still gives "*." rather than an empty pattern.
  EXPECT_EQ(any_case_pattern(""), "*.");
}

// Plain absolute paths and file URLs whose host is empty or localhost become path texts. URLs are
// percent-decoded and lose their query and fragment, and every other form gets one fixed error.
TEST(DialogAnswers, LocalPathsAndFileUrlsBecomePathTexts) {
  struct Case {
    std::string location;
    std::string text;  // or the error
    bool ok;
  } cases[] = {
      {"/data/city model.glb", "/data/city model.glb", true},
      {"/data/\xff.las", "/data/\xEF\xBF\xBD.las", true},
      {"file:///home/li/a%20b/%E5%9F%8E.glb", "/home/li/a b/城.glb", true},
      {"file://localhost/srv/x", "/srv/x", true},
      {"FILE://LOCALHOST/srv/x", "/srv/x", true},
      {"file:///srv/x?q=1#f", "/srv/x", true},
      {"file://fileserver/share/x", "resolve selected path: URL is not a valid path", false},
      {"https://example.com/x.glb", "resolve selected path: URL is not a valid path", false},
      {"sftp://host/home/x", "resolve selected path: URL is not a valid path", false},
      {"file:///bad%zzescape", "resolve selected path: URL is not a valid path", false},
      {"file:///nul%00byte", "resolve selected path: URL is not a valid path", false},
      {"relative/path", "resolve selected path: URL is not a valid path", false},
  };
  for (const auto& c : cases) {
    const auto r = dialog_answer_path_text(c.location);
    // ASSERT, so the text comparison below never reads the value of a failed result.
    ASSERT_EQ(r.ok(), c.ok) << c.location;
    // The cases show that scheme and host compare without regard to case, that a bad escape or an
    // encoded NUL is refused, and that a remote host or a relative path gets the same error as a
    // foreign scheme.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.location;
  }
}

}  // namespace
}  // namespace yelt
