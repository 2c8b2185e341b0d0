// Whole conversions through the test engine: the road to "ready" and every
// failure of the outcome decision.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/json_io.h"
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/store/job_rows.h"
#include "jobs/runs/job_submission.h"
#include "jobs/runs/attempt_folder.h"
#include "jobs/runs/job_thread.h"
#include "run_fixture.h"
#include "support/host_stdin.h"
#include "support/thread_names.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// The sha256 the member row must carry for the three bytes "abc" the engine writes when
// output_content is "abc"; it is also fed to artifact_digest below.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using JobRuns = JobRunTest;

// The params drive the test engine: it writes "abc" as one file, reports one progress line, is
// held by the gate file until the test writes it, records its arguments, and writes a result
// claiming failure plus a stderr text.
TEST_F(JobRuns, SingleFileConversionEndsReadyWithRegisteredArtifact) {
  const fs::path gate = dir / "gate";
  auto submitted = submit_job(*store, request("glb",
                                              {{"output", "file"},
                                               {"output_content", "abc"},
                                               {"progress_lines", {R"({"percent":42.5,"message":"meshing"})"}},
                                               {"gate", gate.string()},
                                               {"append_args", (dir / "args").string()},
                                               {"result", {{"engine", "test"}, {"success", false}}},
                                               {"stderr", "engine log"}},
                                              "/somewhere/model.GLB"));
  ASSERT_TRUE(submitted) << submitted.error();
  const std::string id = submitted->job_id;
  // The answer reflects the row as inserted, before the job thread starts an attempt: queued, zero
  // attempts, no output.
  EXPECT_EQ(submitted->status, "queued");
  EXPECT_EQ(submitted->attempts, 0);
  EXPECT_EQ(submitted->output, "");

  // The progress line reaches the job row while the engine still runs.
  ASSERT_TRUE(eventually([&] {
    const auto j = job(id);
    return j.progress == 42.5 && j.message == "meshing";
  }));
  // While the gate file is absent the engine cannot finish, so the row reads running and the
  // engine is listed among the running ones.
  EXPECT_EQ(job(id).status, "running");
  EXPECT_TRUE(engine_registered(id));
  // Creating the gate file lets the engine finish.
  write_file(gate, "");

  const JobRecord done = wait_done(id);
  // Attempts are numbered from 1, and each has its own folder under the job's folder.
  const fs::path attempt = attempt_dir(id, 1);
  // The staged name takes the upper-case extension of the requested /somewhere/model.GLB.
  const std::string staged = (attempt / "artifact.GLB").string();
  EXPECT_EQ(done.status, "ready");
  // A ready job's progress is set to 100 whatever the engine last reported, here 42.5.
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.message, "conversion complete; artifact ready for preview or export");
  EXPECT_EQ(done.attempts, 1);
  EXPECT_EQ(done.output, staged);
  // The stored summary keeps the engine's own key "engine" but sets success, layer_count,
  // size_bytes and tile_count from the host's checks: the engine's success false becomes true and
  // size_bytes is the 3 bytes of "abc".
  EXPECT_EQ(done.stdout_text, R"({"engine":"test","layer_count":1,"size_bytes":3,"success":true,"tile_count":1})")
      << "a .glb file is tile content";
  EXPECT_EQ(done.stderr_text, "engine log");
  EXPECT_TRUE(done.started_at && done.finished_at);
  // Once the attempt ends the engine leaves the running set.
  EXPECT_FALSE(engine_registered(id));

  // The engine's command line and request file.
  auto args = parse_json(read_file(dir / "args"));
  ASSERT_TRUE(args);
  // The engine gets only the convert subcommand and two paths inside the attempt folder;
  // everything else travels in the request file.
  EXPECT_EQ(*args, json::array({"convert", "--request", (attempt / "request.json").string(), "--result",
                                (attempt / "result.json").string()}));
  const std::string request_text = read_file(attempt / "request.json");
  // rfind at position 0 is a prefix test: the request is written with two-space indentation and
  // sorted keys, so dst_format comes first and input second.
  EXPECT_EQ(request_text.rfind("{\n  \"dst_format\": \"glb\",\n  \"input\": {\n    \"path\": ", 0), 0u) << request_text;
  // The file ends right after the closing brace, with no newline.
  EXPECT_NE(request_text.back(), '\n');
  auto request_json = parse_json(request_text);
  ASSERT_TRUE(request_json);
  EXPECT_EQ((*request_json)["job_id"], id);
  EXPECT_EQ((*request_json)["schema_version"], 1);
  EXPECT_EQ((*request_json)["src_format"], "obj");
  // The engine is told to write to the staged path in the attempt folder, not to the requested
  // path.
  EXPECT_EQ((*request_json)["output"]["path"], staged);
  EXPECT_EQ((*request_json)["input"]["path"], (dir / "input.obj").string());
  EXPECT_EQ((*request_json)["params"]["output_content"], "abc");

  // The artifact: one member with its digest, kept seven days.
  EXPECT_EQ(text("SELECT kind FROM artifacts WHERE job_id=?1", id), "glb");
  EXPECT_EQ(text("SELECT private_uri FROM artifacts WHERE job_id=?1", id), staged);
  // Artifact ids are "artifact-" followed by the job id, which the member queries in this file
  // rely on.
  EXPECT_EQ(text("SELECT artifact_id FROM artifacts WHERE job_id=?1", id), "artifact-" + id);
  EXPECT_EQ(integer("SELECT attempt_id FROM artifacts WHERE job_id=?1", id), 1);
  EXPECT_EQ(integer("SELECT size_bytes FROM artifacts WHERE job_id=?1", id), 3);
  EXPECT_EQ(integer("SELECT previewable FROM artifacts WHERE job_id=?1", id), 1);
  // 604800 seconds is 7 × 24 × 3600, the seven days between creation and retention_until.
  EXPECT_EQ(integer("SELECT retention_until-created_at FROM artifacts WHERE job_id=?1", id), 604800);
  EXPECT_EQ(text("SELECT relative_path||' '||sha256||' '||size_bytes||' '||role FROM artifact_members "
                 "WHERE artifact_id='artifact-'||?1",
                 id),
            std::string("artifact.GLB ") + kAbcDigest + " 3 content");
  // The artifact-level digest is compared with artifact_digest over the one member, not with the
  // member digest itself.
  EXPECT_EQ(text("SELECT sha256 FROM artifacts WHERE job_id=?1", id),
            artifact_digest({ArtifactMember{"artifact.GLB", kAbcDigest, 3}}));

  // Events: queued, running, the progress change and the ready row, in order.
  std::vector<std::string> statuses;
  {
    // The store's connection is reached only through its lock; the guard lives until every event
    // has been read.
    auto g = store->db.lock();
    auto stmt = (**g).prepare("SELECT payload_json FROM job_events WHERE job_id=?1 ORDER BY event_sequence");
    stmt->bind(1, id);
    while (*stmt->step()) statuses.push_back((*parse_json(*stmt->text(0)))["status"]);
  }
  // Two running events: one when the attempt starts, one for the progress line at 42.5.
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "running", "ready"}));
}

// With "3dtiles" the staged output is a folder named "artifact", without extension.
TEST_F(JobRuns, TileSetFolderRegistersEveryFile) {
  auto submitted = submit_job(*store, request("3dtiles", {{"output", "tileset"}}));
  ASSERT_TRUE(submitted) << submitted.error();
  const JobRecord done = wait_done(submitted->job_id);
  ASSERT_EQ(done.status, "ready") << done.message << " " << done.stderr_text;
  EXPECT_EQ(done.output, (attempt_dir(done.job_id, 1) / "artifact").string());
  auto summary = parse_json(done.stdout_text);
  ASSERT_TRUE(summary);
  // Both .b3dm and .B3DM count, so tile content is recognized by extension regardless of case.
  EXPECT_EQ((*summary)["tile_count"], 2);
  EXPECT_EQ((*summary)["layer_count"], 2);
  EXPECT_EQ((*summary)["schema_version"], 1) << "no result file: the fallback record";
  EXPECT_EQ(text("SELECT kind FROM artifacts WHERE job_id=?1", done.job_id), "directory");
  // Every file of the folder is a member, tileset.json included, listed by its path relative to
  // the folder.
  EXPECT_EQ(text("SELECT group_concat(relative_path, ',') FROM (SELECT relative_path FROM artifact_members "
                 "WHERE artifact_id='artifact-'||?1 ORDER BY relative_path)",
                 done.job_id),
            "tiles/0.b3dm,tiles/1.B3DM,tileset.json");
}

TEST_F(JobRuns, GltfWithBufferAndShapefileWithSideFiles) {
  auto gltf = submit_job(*store, request("gltf", {{"output", "gltf"}}, "/x/scene.gltf"));
  // A blank output path " " falls back to "artifact", with the format text "Shp" kept as written
  // for the extension.
  auto shp = submit_job(*store, request("Shp", {{"output", "shp"}}, " "));
  ASSERT_TRUE(gltf && shp);
  const JobRecord g = wait_done(gltf->job_id);
  const JobRecord s = wait_done(shp->job_id);
  ASSERT_EQ(g.status, "ready") << g.message;
  // A glTF output keeps its requested file name.
  EXPECT_EQ(g.output, (attempt_dir(g.job_id, 1) / "scene.gltf").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_members WHERE artifact_id='artifact-'||?1", g.job_id), 1)
      << "only the glTF file itself is a member";
  ASSERT_EQ(s.status, "ready") << s.message << " " << s.stderr_text;
  EXPECT_EQ(s.output, (attempt_dir(s.job_id, 1) / "artifact.Shp").string());
  // Shapefile output is not previewable, while glb is.
  EXPECT_EQ(integer("SELECT previewable FROM artifacts WHERE job_id=?1", s.job_id), 0);
}

// Deep enough that writing it back recursively would exhaust the job thread's stack.
TEST_F(JobRuns, ResultFileNestedTooDeepGivesTheFallbackSummary) {
  // Two hundred thousand nested objects, each opened by the five characters {"a": and closed by
  // one brace, around the value 1.
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += R"({"a":)";
  deep += "1";
  deep.append(200'000, '}');
  auto submitted = submit_job(*store, request("glb", {{"result_raw", deep}}));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  ASSERT_EQ(done.status, "ready") << done.message;
  // The result file is dropped for the fallback record, with the same 13-byte size every default
  // single-file output shows in this file.
  EXPECT_EQ(done.stdout_text, R"({"layer_count":1,"schema_version":1,"size_bytes":13,"success":true,"tile_count":1})");
}

// One row of the failure table: target format, engine params that provoke the failure, the message
// the job must end with and the text expected after the engine's stderr.
struct FailureCase {
  const char* name;
  const char* to;
  json params;
  const char* message;
  std::string stderr_suffix;  // after the engine's own stderr text "E"
};

// All jobs are submitted before any is awaited, so several attempts may run at once; each is then
// checked against its own row.
TEST_F(JobRuns, DecisionTableFailures) {
  const std::vector<FailureCase> cases = {
      {"exit code", "glb", {{"exit_code", 3}}, "conversion failed", ""},
      {"killed by signal", "glb", {{"signal", 9}}, "conversion failed", ""},
      {"no output", "glb", {{"output", "none"}}, "engine reported success without a valid output", ""},
      {"glTF version as number", "gltf", {{"output", "gltf_invalid"}}, "engine reported success without a valid output",
       ""},
      {"shapefile without shx", "shp", {{"output", "shp_no_shx"}}, "engine reported success without a valid output", ""},
      {"terrain without layer.json", "cesium-terrain", {{"output", "tileset"}},
       "engine reported success without a valid output", ""},
      {"output is a link", "glb", {{"output", "symlink"}}, "output validation failed",
       "\nartifact must not contain symbolic links: "},
      {"link inside folder", "3dtiles", {{"output", "nested_symlink"}}, "output validation failed",
       "\nartifact must not contain symbolic links: "},
      {"only empty files", "3dtiles", {{"output", "empty_tileset"}}, "output validation failed",
       "\nartifact is empty: "},
      {"folder without tile content", "3dtiles", {{"output", "tileset_no_tiles"}}, "output validation failed",
       "\n3D Tiles output contains no tile content"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    json params = c.params;
    // Every engine writes stderr "E" and a result "R" that is not JSON, so each check sees that a
    // failed job keeps the result text verbatim.
    params["stderr"] = "E";
    params["result_raw"] = "R";
    auto submitted = submit_job(*store, request(c.to, params));
    ASSERT_TRUE(submitted) << c.name;
    ids.push_back(submitted->job_id);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const JobRecord done = wait_done(ids[i]);
    EXPECT_EQ(done.status, "failed") << c.name;
    EXPECT_EQ(done.message, c.message) << c.name;
    // Failure leaves progress at 0, the output empty and no artifact row.
    EXPECT_EQ(done.progress, 0) << c.name;
    EXPECT_EQ(done.stdout_text, "R") << c.name;
    // Prefix test: "E" first, then for validation failures a newline and the reason; the path
    // ending the reason is not compared.
    EXPECT_EQ(done.stderr_text.rfind("E" + c.stderr_suffix, 0), 0u) << c.name << ": " << done.stderr_text;
    EXPECT_EQ(done.output, "") << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", ids[i]), 0) << c.name;
  }
}

// The trigger aborts every insert into artifact_members, so registration fails at its first member
// after the engine has succeeded.
TEST_F(JobRuns, RegistrationFailureFailsTheJobWithoutReadyEvent) {
  {
    auto g = store->db.lock();
    ASSERT_TRUE((**g).exec("CREATE TRIGGER refuse BEFORE INSERT ON artifact_members "
                           "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  }
  auto submitted = submit_job(*store, request("glb", {{"result", {{"k", 1}}}}));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "cannot register private artifact");
  // The engine's result stays as the job's stdout text although the job failed.
  EXPECT_EQ(done.stdout_text, R"({"k":1})");
  // The stderr text begins with the registration error and carries the database's message from the
  // trigger.
  EXPECT_EQ(done.stderr_text.rfind("register artifact member: ", 0), 0u) << done.stderr_text;
  EXPECT_NE(done.stderr_text.find("disk says no"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", done.job_id), 0) << "no partial artifact";
  // No event announcing the job as ready is written when registration fails.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id=?1 AND payload_json LIKE '%\"status\":\"ready\"%'",
                  done.job_id),
            0);
  EXPECT_EQ(done.output, (attempt_dir(done.job_id, 1) / "artifact.glb").string()) << "the output stays named";
}

// Another connection reading while the artifact is being registered sees the
// job still running, never ready without its artifact.
TEST_F(JobRuns, NoReaderSeesAReadyJobBeforeItsArtifact) {
  std::vector<std::string> seen;
  // The hook runs for each member during registration; each call takes the store's lock and
  // records every job's status with its artifact count.
  set_artifact_member_hook_for_testing([&](const std::string&) {
    auto g = store->db.lock();
    ASSERT_TRUE(g);
    auto stmt = (**g).prepare("SELECT j.status, COUNT(a.artifact_id) FROM jobs j "
                              "LEFT JOIN artifacts a ON a.job_id=j.job_id GROUP BY j.job_id");
    ASSERT_TRUE(stmt);
    while (*stmt->step()) seen.push_back(*stmt->text(0) + "/" + std::to_string(*stmt->int64(1)));
  });
  auto submitted = submit_job(*store, request("3dtiles", {{"output", "tileset"}}));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  set_artifact_member_hook_for_testing(nullptr);
  EXPECT_EQ(done.status, "ready") << done.message << done.stderr_text;
  // The tileset has three files, so three snapshots, each showing running with no artifact: the
  // artifact and the ready status become visible only together.
  EXPECT_EQ(seen, std::vector<std::string>(3, "running/0"));
}

// The registration stops half-way with an exception: nothing of it stays, and
// the job does not stay "ready" without its artifact.
TEST_F(JobRuns, RegistrationThatThrowsLeavesNoReadyJobWithoutArtifact) {
  // The first member is inserted; the exception comes at the second.
  int members = 0;
  set_artifact_member_hook_for_testing([&](const std::string&) {
    if (++members == 2) throw std::runtime_error("stopped half-way");
  });
  auto submitted = submit_job(*store, request("3dtiles", {{"output", "tileset"}}));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  set_artifact_member_hook_for_testing(nullptr);
  EXPECT_EQ(done.status, "failed");
  // An exception out of registration ends the job with the crash message rather than the
  // registration one.
  EXPECT_EQ(done.message, "conversion worker crashed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", done.job_id), 0);
  // The member inserted before the throw is gone too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_members WHERE artifact_id='artifact-'||?1", done.job_id), 0);

  // Nothing was left open on the database: a retry registers the artifact.
  ASSERT_TRUE(requeue_job(*store, done.job_id));
  const JobRecord again = wait_done(done.job_id);
  EXPECT_EQ(again.status, "ready") << again.message << again.stderr_text;
  // The second attempt registers all three files.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_members WHERE artifact_id='artifact-'||?1", done.job_id), 3);
}

// An engine writing without end: the job row keeps the last 64 KiB of its errors.
TEST_F(JobRuns, EngineErrorsKeepOnlyTheirLast64KiB) {
  const std::string tail = "\xe4\xb8\xad the last line\n";  // starts with a three-byte character
  // The tail is 18 bytes, 3 for the character and 15 for " the last line\n", so 65518 'e' plus the
  // tail make 64 KiB; the second case pads with exactly those 65518 bytes so nothing is cut, the
  // third has no padding.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {100u << 20, std::string(65536 - tail.size(), 'e') + tail},  // 100 MiB
      {65536 - tail.size(), std::string(65536 - tail.size(), 'e') + tail},  // exactly 64 KiB: whole
      {0, tail},
  };
  // padding is the count of filler bytes the engine writes before its stderr text.
  for (const auto& [padding, expected] : cases) {
    auto submitted =
        submit_job(*store, request("glb", {{"stderr_padding", padding}, {"stderr", tail}, {"exit_code", 1}}));
    ASSERT_TRUE(submitted);
    const JobRecord done = wait_done(submitted->job_id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.stderr_text.size(), expected.size()) << padding;
    EXPECT_TRUE(done.stderr_text == expected) << padding;
  }
  // A cut through a character drops its remaining bytes, not the whole text.
  auto cut = submit_job(*store, request("glb", {{"stderr", "\xe4\xb8\xad" + std::string(65535, 'x')}, {"exit_code", 1}}));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(wait_done(cut->job_id).stderr_text == std::string(65535, 'x'));
}

TEST_F(JobRuns, ResultRecordOverOneMiBCountsAsNotJson) {
  // The wrapper {"pad":" and "} adds 10 bytes, so each result is exactly size bytes long.
  const auto result_of_size = [](size_t size) { return R"({"pad":")" + std::string(size - 10, 'x') + R"("})"; };
  // 1048576 bytes, exactly 1 MiB, is still read as JSON; 1048577 is not.
  auto at_limit = submit_job(*store, request("glb", {{"result_raw", result_of_size(1048576)}}));
  auto over = submit_job(*store, request("glb", {{"result_raw", result_of_size(1048577)}}));
  ASSERT_TRUE(at_limit && over);
  const JobRecord kept = wait_done(at_limit->job_id);
  ASSERT_EQ(kept.status, "ready");
  EXPECT_NE(kept.stdout_text.find("\"pad\""), std::string::npos);
  const JobRecord dropped = wait_done(over->job_id);
  // An oversized result does not fail the job; the summary falls back as if there were no result.
  ASSERT_EQ(dropped.status, "ready");
  EXPECT_TRUE(dropped.stdout_text ==
              R"({"layer_count":1,"schema_version":1,"size_bytes":13,"success":true,"tile_count":1})")
      << dropped.stdout_text.size() << " bytes";
}

// Links to a device and FIFOs in place of the engine's files read as missing
// files: nothing hangs and nothing endless is read.
TEST_F(JobRuns, EngineFilesThatAreNotRegularFilesReadAsMissing) {
  // Each run swaps all three engine files for the same thing: a FIFO or a link to /dev/zero.
  for (const std::string what : {"fifo", "/dev/zero"}) {
    auto submitted = submit_job(
        *store, request("glb", {{"stderr", "E"},
                                {"result", {{"a", 1}}},
                                {"replace_files", {{"stderr.log", what}, {"result.json", what}, {"progress.ndjson", what}}}}));
    ASSERT_TRUE(submitted);
    const JobRecord done = wait_done(submitted->job_id);
    EXPECT_EQ(done.status, "ready") << what;
    // Stderr reads as empty and the result as missing, so the fallback record replaces the
    // engine's {"a":1}.
    EXPECT_EQ(done.stderr_text, "") << what;
    EXPECT_EQ(done.stdout_text, R"({"layer_count":1,"schema_version":1,"size_bytes":13,"success":true,"tile_count":1})")
        << what;
  }
  // A glTF document that is a link to a device is no valid output; its check ends.
  auto device = submit_job(*store, request("gltf", {{"output", "gltf"}, {"replace_files", {{"out", "/dev/zero"}}}}));
  ASSERT_TRUE(device);
  const JobRecord done = wait_done(device->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "engine reported success without a valid output");
}

TEST_F(JobRuns, EngineThatCannotStart) {
  // Pointing the store at a missing program makes the engine's start fail.
  store->engine_path = (dir / "no-such-engine").string();
  auto submitted = submit_job(*store, request("glb", json::object()));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "cannot start yelt-cli engine");
  // The stderr text is the system's message for the failed start.
  EXPECT_EQ(done.stderr_text, "No such file or directory");
  // No attempt is counted when the engine never started.
  EXPECT_EQ(done.attempts, 0);
}

// run_conversion_body submits and waits in one call, answering with the job's result texts.
TEST_F(JobRuns, BlockingRunAnswersTheJobsOwnTexts) {
  auto ok = run_conversion_body(*store, request("glb", {{"result", {{"a", 1}}}}));
  EXPECT_TRUE(ok.success);
  // The engine's key a is merged with the host's measured fields, as in the stored summary.
  EXPECT_EQ(ok.stdout_text, R"({"a":1,"layer_count":1,"size_bytes":13,"success":true,"tile_count":1})");

  auto failed = run_conversion_body(*store, request("glb", {{"exit_code", 2}, {"stderr", "bad input"}}));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.stderr_text, "bad input");
  // The blocking run still leaves a job row behind.
  EXPECT_EQ(job(failed.job_id).status, "failed");

  // Params that are not a JSON object are refused before any job exists, so the answer carries the
  // job id "local".
  auto refused = run_conversion_body(*store, request("glb", json::array()));
  EXPECT_EQ(refused.job_id, "local");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.stderr_text, "conversion params must be a JSON object");
}

TEST_F(JobRuns, EngineInheritsOnlyItsStandardStreamsAndRunsOnANamedThread) {
  // Descriptors the test process itself inherited open across exec pass on
  // to every child; anything beyond them would be a leak of the host's.
  json expected_fds = json::array({0, 1, 2});
  {
    // Collects the test process's own open descriptors from /proc/self/fd.
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(numbers.begin(), numbers.end());
    for (int fd : numbers) {
      const int flags = ::fcntl(fd, F_GETFD);
      // Descriptors 0 to 2 are always expected; any other one open and not marked close-on-exec is
      // expected in the engine too.
      if (fd > 2 && flags != -1 && !(flags & FD_CLOEXEC)) expected_fds.push_back(fd);
    }
  }
  const fs::path gate = dir / "gate";
  // While the engine starts, the host's standard input is a pipe; the engine records what its own
  // standard input points to.
  std::optional<PipeAsHostStdin> host_stdin(std::in_place);
  auto submitted = submit_job(*store, request("glb", {{"record_fds", (dir / "fds").string()},
                                                       {"record_stdin", (dir / "stdin").string()},
                                                       {"gate", gate.string()}}));
  ASSERT_TRUE(submitted);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "fds") && fs::exists(dir / "stdin"); }));
  // Restores the host's standard input once the engine has recorded both files.
  host_stdin.reset();
  auto engine_fds = parse_json(read_file(dir / "fds"));
  ASSERT_TRUE(engine_fds);
  EXPECT_EQ(*engine_fds, expected_fds) << "no database, pidfd or other host file leaks into the engine";
  EXPECT_EQ(read_file(dir / "stdin"), "/dev/null") << "the engine never reads the host's standard input";

  // Thread names are cut to the 15 bytes Linux keeps.
  EXPECT_GE(threads_named("yelt-job-" + submitted->job_id), 1);
  // Opens the gate so the job can finish.
  write_file(gate, "");
  EXPECT_EQ(wait_done(submitted->job_id).status, "ready");
}

TEST(StagedOutputName, DerivedFromRequestedOutputAndFormat) {
  struct Case {
    const char* output;
    const char* to;
    const char* staged;
  };
  // A glTF output keeps its requested name unless it is blank, "..", "/" or one of the host's
  // attempt files, trailing slash or not; blank gives a bare "artifact", the others
  // "artifact.gltf". Other file formats give "artifact." plus the requested extension, or the
  // format text when the name has none or is a dot name; 3dtiles and osgb give "artifact".
  const std::vector<Case> cases = {
      {"/out/scene.gltf", "gltf", "scene.gltf"},
      {"/out/scene", "GLTF", "scene"},
      {"  ", "gltf", "artifact"},
      {"", "gltf", "artifact"},
      {"/out/..", "gltf", "artifact.gltf"},
      {"/", "gltf", "artifact.gltf"},
      {"/out/request.json", "gltf", "artifact.gltf"},
      {"result.json", "gltf", "artifact.gltf"},
      {"/x/stderr.log", "gltf", "artifact.gltf"},
      {"/x/progress.ndjson/", "gltf", "artifact.gltf"},
      {"/out/roads.SHP", "shp", "artifact.SHP"},
      {" ", "Shp", "artifact.Shp"},
      {"/out/model", "glb", "artifact.glb"},
      {"/out/.hidden", "glb", "artifact.glb"},
      {"/out/a.b/model", "GLB", "artifact.GLB"},
      {"/out/doc.final.docx", "docx", "artifact.docx"},
      {"/out/tiles.zip", "3dtiles", "artifact"},
      {"", "osgb", "artifact"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staged_output_name(c.output, c.to), c.staged) << c.output << " " << c.to;
  }
}

// The job's folder, its attempt folder and the files the host writes there
// are the user's alone, whatever the umask.
TEST_F(JobRuns, AttemptFilesAreTheUsersAloneWhateverTheUmask) {
  // With a umask of 0 nothing is masked away, so the modes checked come from the host setting
  // them; the old umask is back before the checks.
  const mode_t saved = ::umask(0);
  auto submitted = submit_job(*store, request("glb", json::object()));
  ASSERT_TRUE(submitted) << submitted.error();
  const std::string id = submitted->job_id;
  EXPECT_EQ(wait_done(id).status, "ready");
  ::umask(saved);
  const fs::path attempt = attempt_dir(id, 1);
  // The job and attempt folders are 0700, the request and stderr files 0600.
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{{attempt.parent_path(), 0700},
                                                                          {attempt, 0700},
                                                                          {attempt / "request.json", 0600},
                                                                          {attempt / "stderr.log", 0600}}) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
}

}  // namespace
}  // namespace yelt::testing
