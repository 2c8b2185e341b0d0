// What stands between a paired agent and the user's or the program's data,
// tried on the real socket of the program as it starts: scopes that cannot
// reach the program's own folders or slip past their link check, exports that
// replace only what they may, and answers that never carry a full path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <functional>

#include "agent_api/methods/session_methods/input_probe.h"
#include "agent_program_fixture.h"
#include "common/percent_decoding.h"
#include "common/sqlite_db.h"
#include "platform/app_data_dir.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class AgentGuards : public testing::AgentProgramTest {
 protected:
  void SetUp() override {
    AgentProgramTest::SetUp();
    fs::create_directories(work_ / "in");
    write_file(work_ / "in" / "tri.obj", testing::kTriangleObj);
    fs::create_directories(work_ / "out");
    // The web view's cache and the login service's state, as the person's own ones are found.
    cache_env_.emplace("XDG_CACHE_HOME", (work_ / "cache").string());
    state_env_.emplace("XDG_STATE_HOME", (work_ / "state").string());
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(pair_agent());
  }

  json open_scope(const fs::path& path) { return answer("converter.scope.open", {{"path", path.string()}, {"consent", true}}); }

  // A ready glb of tri.obj, converted by the real engine; `out_scope_` is the out folder.
  std::string ready_job() {
    in_scope_ = desktop_value("agent_scope_open", {{"path", (work_ / "in" / "tri.obj").string()}});
    out_scope_ = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
    const std::string job = submit_conversion(in_scope_, "tri.obj", out_scope_, "tri.glb", "obj", "glb");
    EXPECT_EQ(wait_for_job(job), "ready");
    return job;
  }

  // The glb a ready job keeps in the workspace: its private result.
  fs::path artifact_of(const std::string& job) {
    for (const auto& entry : fs::recursive_directory_iterator(data_folder() / "jobs" / job)) {
      if (entry.is_regular_file() && entry.path().extension() == ".glb") return entry.path();
    }
    return {};
  }

  json execute(const std::string& job, const json& scope, const std::string& destination, bool overwrite) {
    return answer("converter.export.execute", {{"job_id", job},
                                               {"destination_scope_id", scope["scope_id"]},
                                               {"destination", destination},
                                               {"overwrite", overwrite},
                                               {"consent", true}});
  }

  json in_scope_, out_scope_;
  std::optional<testing::ScopedEnv> cache_env_, state_env_;
};

// Neither the data folder (database, workspace) nor the runtime folder can
// be granted, nor reached for an export through a scope around them.
TEST_F(AgentGuards, TheProgramsOwnFoldersAreNeverAScopeNorAnExportTarget) {
  const std::string job = ready_job();
  sign_in();
  const fs::path data = data_folder();
  const fs::path runtime = work_ / "run" / "diruvazavodur";
  ASSERT_TRUE(fs::exists(data / "jobs.sqlite3"));
  const std::string database_before = read_file(data / "jobs.sqlite3").substr(0, 16);

  struct Case {
    const char* name;
    fs::path path;
  };
  for (const Case& c : std::vector<Case>{{"data folder", data},
                                         {"database", data / "jobs.sqlite3"},
                                         {"workspace", data / "jobs"},
                                         {"a job's private folder", data / "jobs" / job},
                                         {"data folder with a dot", data / "jobs" / ".."},
                                         {"runtime folder", runtime},
                                         {"pairing folder", runtime / "pairing"}}) {
    EXPECT_EQ(code_of(open_scope(c.path)), "agent.scope.open_failed") << c.name;
    EXPECT_FALSE(desktop("agent_scope_open", {{"path", c.path.string()}}).ok) << c.name;
  }

  // A scope around the data folder is fine, but nothing in the program's folders is reachable through it.
  const json around = open_scope(work_ / "data");
  ASSERT_EQ(code_of(around), "ok") << around;
  const std::string inside = data.filename().string();
  for (const std::string& destination :
       {inside + "/jobs.sqlite3", inside + "/jobs.sqlite3-wal", inside + "/jobs.sqlite3-shm", inside + "/jobs/x.glb",
        inside, inside + "/jobs"}) {
    const json refused = execute(job, around["result"], destination, /*overwrite=*/true);
    EXPECT_EQ(code_of(refused), "agent.scope.path_escape") << destination << ": " << refused;
  }
  EXPECT_EQ(read_file(data / "jobs.sqlite3").substr(0, 16), database_before);
  EXPECT_EQ(database_before, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(call("converter.job.get", {{"job_id", job}})["status"], "ready");
}

// Overwrite replaces a file with a file and a folder with a folder, and never
// the job's own input.
TEST_F(AgentGuards, OverwriteReplacesOnlyTheSameKindAndNeverTheInput) {
  const std::string job = ready_job();
  sign_in();
  write_file(work_ / "out" / "UserDocs" / "thesis.odt", "the user's thesis");
  write_file(work_ / "out" / "old.glb", "an older export");
  const json input_folder = open_scope(work_ / "in");
  ASSERT_EQ(code_of(input_folder), "ok");
  const json input_file = open_scope(work_ / "in" / "tri.obj");
  ASSERT_EQ(code_of(input_file), "ok");

  struct Case {
    const char* name;
    json scope;
    std::string destination;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"a file over the user's folder", out_scope_, "UserDocs", "agent.export.output_conflict"},
           {"over the input, folder scope", input_folder["result"], "tri.obj", "agent.export.failed"},
           {"over the input, one-file scope", input_file["result"], "tri.obj", "agent.export.failed"},
           {"a file over a file", out_scope_, "old.glb", "ok"},
       }) {
    EXPECT_EQ(code_of(execute(job, c.scope, c.destination, /*overwrite=*/true)), c.code) << c.name;
  }
  EXPECT_EQ(read_file(work_ / "out" / "UserDocs" / "thesis.odt"), "the user's thesis");
  EXPECT_EQ(read_file(work_ / "in" / "tri.obj"), testing::kTriangleObj);
  EXPECT_NE(read_file(work_ / "out" / "old.glb"), "an older export");
}

// "link/." and its kin name the link itself, on the socket and on the desktop.
TEST_F(AgentGuards, ALinkNamedWithDotStepsIsStillALink) {
  fs::create_directories(work_ / "elsewhere" / "sub");
  fs::create_directory_symlink(work_ / "elsewhere", work_ / "in" / "link");
  for (const char* tail : {"", "/", "/.", "/./", "/sub/..", "/sub/../", "/./sub/.."}) {
    const std::string path = (work_ / "in" / "link").string() + tail;
    EXPECT_EQ(code_of(open_scope(path)), "agent.scope.open_failed") << path;
    const CommandAnswer desktop_answer = desktop("agent_scope_open", {{"path", path}});
    EXPECT_FALSE(desktop_answer.ok) << path;
    EXPECT_EQ(desktop_answer.error, "scope path must not be a symbolic link") << path;
  }
  EXPECT_EQ(code_of(open_scope(work_ / "elsewhere" / "sub" / "..")), "ok") << "a real folder named with steps";
}

// Two exports of one job in the same second: the later one is the job's export.
TEST_F(AgentGuards, TheNewestOfTwoExportsInOneSecondIsAnswered) {
  const std::string job = ready_job();
  sign_in();
  write_file(work_ / "out" / "same.glb", "taken");
  EXPECT_EQ(code_of(execute(job, out_scope_, "same.glb", /*overwrite=*/false)), "agent.export.output_conflict");
  const json made = execute(job, out_scope_, "same.glb", /*overwrite=*/true);
  ASSERT_EQ(code_of(made), "ok") << made;
  {
    auto db = Database::open((data_folder() / "jobs.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
    // Whatever the clock did between the two, they carry one time.
    ASSERT_TRUE(db->exec("UPDATE export_events SET created_at=(SELECT MIN(created_at) FROM export_events)"));
  }
  const json latest = call("converter.export.get", {{"job_id", job}});
  EXPECT_EQ(latest["status"], "exported") << latest;
  EXPECT_EQ(latest["export_id"], made["result"]["export_id"]) << latest;
}

// After a job that failed on a buffer named by its full path, nothing any
// method answers, result or error, names a folder: messages keep only file names.
TEST_F(AgentGuards, NoAnswerCarriesAFullPath) {
  const fs::path in = work_ / "textured";
  write_file(work_ / "elsewhere" / "tex.bin", std::string(12, '\0'));
  write_file(in / "bad.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":12,"uri":")" +
                                  (work_ / "elsewhere" / "tex.bin").string() + R"("}]})");
  // A model whose image names a folder the program does not know, as a file URL.
  write_file(in / "tri.obj", "mtllib tri.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl wood\nf 1/1 2/1 3/1\n");
  write_file(in / "tri.mtl", "newmtl wood\nmap_Kd file://" + (work_ / "Private Clients" / "a, secret-folder" / "wood.png").string() + "\n");
  {
    // A socket where a file is expected.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (in / "sock.obj").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  sign_in();
  std::vector<std::pair<std::string, json>> answers;
  const auto ask = [&](const std::string& method, json params) {
    answers.emplace_back(method, answer(method, std::move(params)));
    return answers.back().second;
  };
  const json scope = ask("converter.scope.open", {{"path", in.string()}, {"consent", true}})["result"];
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  ask("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "bad.gltf"}});
  const json textured = ask("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "tri.obj"}});
  const json not_a_file = ask("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", (in / "sock.obj").string()}});
  EXPECT_EQ(code_of(not_a_file), "agent.input.probe_failed") << not_a_file;
  const std::string job = submit_conversion(scope, "bad.gltf", out, "bad.glb", "gltf", "glb");
  ASSERT_EQ(wait_for_job(job), "failed");
  const json sub = ask("events.subscribe", {{"topics", {"converter.job.event"}}})["result"];
  ask("events.next", {{"subscription_id", sub["subscription_id"]}, {"wait_ms", 0}});
  ask("converter.job.get", {{"job_id", job}});
  ask("converter.job.list", json::object());
  const json report = ask("converter.report.get", {{"job_id", job}});
  ask("converter.artifact.get", {{"job_id", job}});
  const json target = {{"job_id", job}, {"destination_scope_id", out["scope_id"]}, {"destination", "bad.glb"}};
  ask("converter.export.prepare", target);
  json execute_params = target;
  execute_params["consent"] = true;
  ask("converter.export.execute", execute_params);
  ask("converter.export.get", {{"job_id", job}});
  ask("converter.auth.status", json::object());
  ask("converter.capabilities.get", json::object());
  ask("converter.job.retry", {{"job_id", job}, {"idempotency_key", "again"}});
  ask("converter.job.cancel", {{"job_id", job}});

  EXPECT_NE(to_json_text(report).find("tex.bin"), std::string::npos) << "the engine's message keeps the name: " << report;
  EXPECT_NE(to_json_text(not_a_file).find("sock.obj"), std::string::npos) << not_a_file;
  EXPECT_NE(to_json_text(textured).find("wood.png"), std::string::npos) << textured;
  EXPECT_EQ(to_json_text(textured).find("Clients"), std::string::npos) << textured;
  EXPECT_EQ(to_json_text(textured).find("secret-folder"), std::string::npos) << textured;
  for (const auto& [method, a] : answers) {
    const std::string text = to_json_text(a);
    EXPECT_EQ(text.find(work_.string()), std::string::npos) << method << ": " << text;
    EXPECT_EQ(text.find(fs::temp_directory_path().string() + "/"), std::string::npos) << method << ": " << text;
  }
}

// Text with a slash in it that names no place on this machine reaches the
// agent as the input wrote it: a layer's name in the probe is not a path.
TEST_F(AgentGuards, ALayerNameWithASlashIsNotAPath) {
  const fs::path in = work_ / "layers";
  write_file(in / "roads.kml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
             "<Folder><name>Roads /Rail 2026</name><Placemark><name>the tile /0/1/2.glb</name>"
             "<Point><coordinates>116.4,39.9</coordinates></Point></Placemark></Folder></Document></kml>\n");
  const json scope = open_scope(in)["result"];
  const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "roads.kml"}});
  ASSERT_EQ(code_of(probed), "ok") << probed;
  EXPECT_EQ(probed["result"]["probe"]["layers"][0]["name"], "Roads /Rail 2026") << probed;
}

// A scope is the folder granted: one moved away and replaced, by a link to
// another folder or by a new folder of the same name, is no longer usable.
TEST_F(AgentGuards, AScopeIsPinnedToTheFolderGranted) {
  write_file(work_ / "secret" / "secret.obj", testing::kTriangleObj);
  const std::function<void(const fs::path&)> replacements[] = {
      [&](const fs::path& at) { fs::create_directory_symlink(work_ / "secret", at); },
      [&](const fs::path& at) { fs::copy(work_ / "secret", at); },
  };
  int round = 0;
  for (const auto& replace : replacements) {
    const fs::path granted = work_ / ("granted-" + std::to_string(++round));
    write_file(granted / "tri.obj", testing::kTriangleObj);
    const json scope = open_scope(granted)["result"];
    const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
    ASSERT_EQ(code_of(answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "tri.obj"}})), "ok");
    fs::rename(granted, granted.string() + ".old");
    replace(granted);
    EXPECT_EQ(code_of(answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "secret.obj"}})),
              "agent.scope.root_unavailable") << round;
    EXPECT_EQ(code_of(create_plan(scope, "secret.obj", out, "secret.glb", "obj", "glb")), "agent.scope.root_unavailable")
        << round;
  }
}

// The input the desktop approved is the file converted: one swapped for a
// link after the approval is refused at submit, and no job is made.
TEST_F(AgentGuards, AnInputSwappedForALinkAfterApprovalIsNotConverted) {
  write_file(work_ / "secret" / "secret.obj", testing::kTriangleObj);
  const json in_scope = open_scope(work_ / "in")["result"];
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  const json plan = create_plan(in_scope, "tri.obj", out, "tri.glb", "obj", "glb").value("result", json::object());
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
  fs::remove(work_ / "in" / "tri.obj");
  fs::create_symlink(work_ / "secret" / "secret.obj", work_ / "in" / "tri.obj");
  const json submitted = answer("converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                         {"approval_id", plan["approval_id"]},
                                                         {"idempotency_key", "swapped"}});
  EXPECT_EQ(code_of(submitted), "agent.scope.path_escape") << submitted;
  EXPECT_TRUE(call("converter.job.list", json::object())["items"].empty());
}

// What the engine quotes back as the input wrote it (a buffer's uri) names
// the scope's folder or the program's own in another spelling: no answer
// carries those folders in any of them.
TEST_F(AgentGuards, NoAnswerCarriesAKnownFolderInAnySpelling) {
  const fs::path in = work_ / "spelled";
  fs::create_directories(in);
  const json scope = open_scope(in)["result"];
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  const std::string database = (data_folder() / "jobs.sqlite3").string();
  const std::string root = in.string();
  const auto percent = [](const std::string& path, bool every_byte) {
    std::string encoded;
    for (const char c : path) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += (c == '/' || (every_byte && c != '.')) ? std::string(hex) : std::string(1, c);
    }
    return encoded;
  };
  const auto backslashed = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  };
  const std::vector<std::string> spellings = {
      "file://" + database,        "file://" + root + "/missing.bin",
      percent(database, false),    percent(root + "/missing.bin", true),
      backslashed(database),       "a" + database,
      "\u300c" + root + "/missing.bin\u300d", "\u00a0" + database,
      "|" + database,              "#" + root + "/missing.bin",
  };
  std::vector<json> answers;
  int round = 0;
  for (const std::string& uri : spellings) {
    const std::string name = "m" + std::to_string(++round) + ".gltf";
    write_file(in / name, to_json_text(json{{"asset", {{"version", "2.0"}}},
                                            {"buffers", {{{"byteLength", 12}, {"uri", uri}}}}}));
    const std::string job = submit_conversion(scope, name, out, "m.glb", "gltf", "glb");
    ASSERT_EQ(wait_for_job(job), "failed") << uri;
    answers.push_back(answer("converter.job.get", {{"job_id", job}}));
    answers.push_back(answer("converter.report.get", {{"job_id", job}}));
  }
  answers.push_back(answer("converter.job.list", json::object()));
  // Read the way a person would: decoded, with either separator, doubled or not.
  const auto plain = [](std::string text) {
    text = percent_decode(text);
    std::replace(text.begin(), text.end(), '\\', '/');
    for (size_t at; (at = text.find("//")) != std::string::npos;) text.erase(at, 1);
    return text;
  };
  for (const json& a : answers) {
    const std::string text = plain(to_json_text(a));
    EXPECT_EQ(text.find(work_.string()), std::string::npos) << to_json_text(a);
  }
  EXPECT_NE(to_json_text(answers[3]).find("missing.bin"), std::string::npos) << "the name stays: " << answers[3];
}

// A retry runs the stored input again only while it is still the file that
// was checked: swapped for a link out, reached through a folder swapped for a
// link, replaced by a hard link to the program's database, or gone, it is
// refused with submit's codes, and the job stays as it was.
TEST_F(AgentGuards, ARetryRechecksTheInputAsSubmitDoes) {
  write_file(work_ / "secret" / "bad.obj", testing::kTriangleObj);
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"input swapped for a link out",
       [&](const fs::path& folder) {
         fs::remove(folder / "bad.obj");
         fs::create_symlink(work_ / "secret" / "bad.obj", folder / "bad.obj");
       },
       "agent.scope.path_escape"},
      {"folder swapped for a link out",
       [&](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".old");
         fs::create_directory_symlink(work_ / "secret", folder);
       },
       "agent.scope.path_escape"},
      {"input replaced by a hard link to the database",
       [&](const fs::path& folder) {
         fs::remove(folder / "bad.obj");
         fs::create_hard_link(data_folder() / "jobs.sqlite3", folder / "bad.obj");
       },
       "agent.scope.path_escape"},
      {"input gone", [&](const fs::path& folder) { fs::remove(folder / "bad.obj"); }, "agent.input.not_found"},
  };
  int round = 0;
  for (const Case& c : cases) {
    const fs::path folder = work_ / ("retry-" + std::to_string(++round));
    write_file(folder / "bad.obj", "f 1 2 3\n");  // a face without vertices: the engine refuses it
    const json scope = open_scope(folder)["result"];
    const std::string job = submit_conversion(scope, "bad.obj", out, "r" + std::to_string(round) + ".glb", "obj", "glb");
    ASSERT_EQ(wait_for_job(job), "failed") << c.name;
    const json before = call("converter.job.get", {{"job_id", job}});
    c.change(folder);
    const json retried = answer("converter.job.retry", {{"job_id", job}, {"idempotency_key", "again"}});
    EXPECT_EQ(code_of(retried), c.code) << c.name << ": " << retried;
    EXPECT_EQ(call("converter.job.get", {{"job_id", job}}), before) << c.name;
  }
}

// Through a scope that holds the program's data folder, and through hard
// links placed in a granted folder, neither the database nor a job's private
// artifact can be probed, planned or submitted.
TEST_F(AgentGuards, TheProgramsOwnFilesAreRefusedUnderAnyName) {
  const std::string job = ready_job();
  const fs::path artifact_file = artifact_of(job);
  ASSERT_FALSE(artifact_file.empty());
  const fs::path database = data_folder() / "jobs.sqlite3";
  const fs::path granted = work_ / "granted";
  write_file(granted / "tri.obj", testing::kTriangleObj);
  fs::create_hard_link(database, granted / "db.geojson");
  fs::create_hard_link(artifact_file, granted / "artifact.glb");
  const json granted_scope = open_scope(granted)["result"];
  const json around = open_scope(work_ / "data")["result"];
  const std::string inside = data_folder().filename().string();

  struct Case {
    const char* name;
    json scope;
    std::string path;
    const char* from;
    const char* to;
  };
  const std::vector<Case> cases = {
      {"the database through a scope around it", around, inside + "/jobs.sqlite3", "geojson", "kml"},
      {"an artifact through a scope around it", around, artifact_file.lexically_relative(work_ / "data").string(), "glb",
       "gltf"},
      {"a hard link to the database", granted_scope, "db.geojson", "geojson", "kml"},
      {"a hard link to an artifact", granted_scope, "artifact.glb", "glb", "gltf"},
  };
  for (const Case& c : cases) {
    const json probed = answer("converter.input.probe", {{"scope_id", c.scope["scope_id"]}, {"path", c.path}});
    EXPECT_EQ(code_of(probed), "agent.scope.path_escape") << c.name << ": " << probed;
    const json plan = create_plan(c.scope, c.path, out_scope_, std::string("x.") + c.to, c.from, c.to);
    EXPECT_EQ(code_of(plan), "agent.scope.path_escape") << c.name << ": " << plan;
  }

  // An approved plan whose input became a hard link to the database is not submitted.
  const json plan = create_plan(granted_scope, "tri.obj", out_scope_, "t.glb", "obj", "glb").value("result", json::object());
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
  fs::remove(granted / "tri.obj");
  fs::create_hard_link(database, granted / "tri.obj");
  const json submitted = answer("converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                         {"approval_id", plan["approval_id"]},
                                                         {"idempotency_key", "hard-link"}});
  EXPECT_EQ(code_of(submitted), "agent.scope.path_escape") << submitted;
  EXPECT_EQ(call("converter.job.list", json::object())["items"].size(), 1u);
}

// A model names the files beside it, and the folder granted may hold the
// program's data folder, as a home folder does once a file picked in it is
// granted: no job reads the database or another job's private result into
// its output, named by their own paths or through hard links in a granted
// folder. The job fails and says which buffer it could not take and why:
// the file lies inside the granted folder, but is the program's own.
TEST_F(AgentGuards, AModelNeverBringsTheProgramsOwnFilesIntoAJob) {
  const std::string done = ready_job();
  const fs::path artifact_file = artifact_of(done);
  ASSERT_FALSE(artifact_file.empty());
  const fs::path home = work_ / "data";  // holds com.yelt.converter as ~ holds ~/.local/share/com.yelt.converter
  const fs::path linked = work_ / "linked";
  fs::create_directories(linked);
  // What the web view caches and the login service's session database.
  fs::create_directories(work_ / "cache" / "com.yelt.converter" / "webview");
  write_file(work_ / "cache" / "com.yelt.converter" / "webview" / "cached.bin", std::string(16, 'w'));
  fs::create_directories(work_ / "state" / "yelt-login-service");
  write_file(work_ / "state" / "yelt-login-service" / "sessions.sqlite3", std::string("SQLite format 3\0", 16));
  fs::create_hard_link(data_folder() / "jobs.sqlite3", linked / "db.bin");
  fs::create_hard_link(artifact_file, linked / "art.bin");
  const auto model = [](const std::string& uri) {
    return std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)") +
           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)" +
           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)" +
           R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36,"uri":)" +
           R"("data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"},)" +
           R"({"byteLength":16,"uri":")" + uri + R"("}]})";
  };
  struct Case {
    const char* name;
    fs::path folder;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"the database in the data folder", home, data_folder().filename().string() + "/jobs.sqlite3"},
      {"another job's result in the workspace", home, artifact_file.lexically_relative(home).generic_string()},
      {"a hard link to the database", linked, "db.bin"},
      {"a hard link to another job's result", linked, "art.bin"},
      {"the web view's cache", work_ / "cache", "com.yelt.converter/webview/cached.bin"},
      {"the login service's session database", work_ / "state", "yelt-login-service/sessions.sqlite3"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "model-" + std::to_string(++round) + ".gltf";
    write_file(c.folder / name, model(c.uri));
    // Granted on the desktop as the person picks a file: its folder is the scope's.
    const json scope = desktop_value("agent_scope_open", {{"path", (c.folder / name).string()}});
    const std::string job = submit_conversion(scope, name, out_scope_, "m-" + std::to_string(round) + ".glb", "gltf", "glb");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(wait_for_job(job), "failed");
    std::string written;
    for (const auto& entry : fs::recursive_directory_iterator(data_folder() / "jobs" / job)) {
      if (entry.is_regular_file() && entry.path().filename() != "request.json") written += read_file(entry.path());
    }
    EXPECT_EQ(written.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(written.find(std::string("glTF\x02\0\0\0", 8)), std::string::npos);
    EXPECT_NE(written.find("buffer 1"), std::string::npos) << written;
    // What the agent reads of the job and of a probe of the same model: the
    // buffer as the model names it, and why it was not taken.
    const std::string why = "buffer 1 needs " + c.uri + ", which is one of this program's own files";
    const json report = answer("converter.report.get", {{"job_id", job}});
    EXPECT_EQ(report["result"]["items"][0].value("error", ""), why) << report;
    const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", name}});
    EXPECT_EQ(code_of(probed), "agent.input.probe_failed") << probed;
    EXPECT_EQ(probed.value(json::json_pointer("/error/data/details/probe/error"), ""), why) << probed;
  }
}

// The input itself swapped for a link right after its path was checked
// against the scope, before it is held open: the probe refuses it, and the
// engine never looks at what the link leads to, outside the folder or to a
// file beside the one file granted.
TEST_F(AgentGuards, AProbeRefusesAnInputSwappedForALinkAfterTheScopeCheck) {
  constexpr const char* kTwoTriangles = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n";
  write_file(work_ / "elsewhere-link" / "model.obj", kTwoTriangles);
  struct Case {
    const char* name;
    fs::path granted;  // a folder, or the one file granted
    fs::path target;   // what the input becomes a link to
  };
  const std::vector<Case> cases = {
      {"a link out of the folder", work_ / "link-swap", work_ / "elsewhere-link" / "model.obj"},
      {"a link to the file beside the one granted", work_ / "link-beside" / "model.obj", "beside.obj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.granted.extension() == ".obj" ? c.granted.parent_path() : c.granted;
    write_file(folder / "model.obj", testing::kTriangleObj);
    write_file(folder / "beside.obj", kTwoTriangles);
    const json scope = desktop_value("agent_scope_open", {{"path", c.granted.string()}});
    int swaps = 0;
    set_probe_step_hook_for_testing([&](const std::string& step) {
      if (step != "in scope" || swaps++ > 0) return;
      fs::remove(folder / "model.obj");
      fs::create_symlink(c.target, folder / "model.obj");
    });
    const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "model.obj"}});
    set_probe_step_hook_for_testing(nullptr);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(code_of(probed), "agent.scope.path_escape") << probed;
  }
}

// A probe reads what it checked: the granted folder, or a folder inside it,
// swapped for a link to another folder right after the check (the moment a
// racing process aims for) still has the engine read the file that was
// checked, through the folder held open, never the one the link leads to.
TEST_F(AgentGuards, AProbeReadsBeneathTheFolderItChecked) {
  constexpr const char* kTwoTriangles = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n";
  write_file(work_ / "elsewhere-probe" / "model.obj", kTwoTriangles);
  struct Case {
    const char* name;
    fs::path granted;
    std::string path;
    fs::path swapped;  // the folder replaced by a link once the probe has checked
  };
  const std::vector<Case> cases = {
      {"the granted folder", work_ / "flip-root", "model.obj", work_ / "flip-root"},
      {"a folder inside it", work_ / "flip-sub", "sub/model.obj", work_ / "flip-sub" / "sub"},
  };
  for (const Case& c : cases) {
    write_file(c.granted / c.path, testing::kTriangleObj);
    const json scope = open_scope(c.granted)["result"];
    int swaps = 0;
    set_probe_step_hook_for_testing([&](const std::string& step) {
      if (step != "checked" || swaps++ > 0) return;
      fs::rename(c.swapped, c.swapped.string() + ".old");
      fs::create_directory_symlink(work_ / "elsewhere-probe", c.swapped);
    });
    const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", c.path}});
    set_probe_step_hook_for_testing(nullptr);
    EXPECT_EQ(swaps, 1) << c.name;
    ASSERT_EQ(code_of(probed), "ok") << c.name << ": " << probed;
    EXPECT_EQ(probed["result"]["probe"]["triangle_count"], 1) << c.name << ": " << probed;
  }
}

// The web view's cache folder as the window takes it, whatever form
// XDG_CACHE_HOME has, is one of the program's own folders: the person's home
// folder granted (the program started in it), a model there that names a file
// planted in that cache is converted without it.
struct CacheHome {
  const char* name;
  std::string xdg_cache_home;  // "<granted>" stands for the granted folder
};

void PrintTo(const CacheHome& home, std::ostream* out) { *out << home.name; }

class AgentCacheFolder : public testing::AgentProgramTest, public ::testing::WithParamInterface<CacheHome> {
 protected:
  void SetUp() override {
    AgentProgramTest::SetUp();
    granted_ = work_ / "home";
    fs::create_directories(granted_ / "deep" / "sub");
    fs::create_directory_symlink(granted_ / "deep" / "sub", granted_ / "link");
    fs::create_directories(work_ / "out");
    std::string cache = GetParam().xdg_cache_home;
    if (const size_t at = cache.find("<granted>"); at != std::string::npos) cache.replace(at, 9, granted_.string());
    home_env_.emplace("HOME", granted_.string());
    cache_env_.emplace("XDG_CACHE_HOME", cache);
    ASSERT_EQ(::chdir(granted_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(pair_agent());
  }

  void TearDown() override {
    AgentProgramTest::TearDown();
    (void)::chdir(work_.c_str());
  }

  fs::path granted_;
  std::optional<testing::ScopedEnv> home_env_, cache_env_;
};

TEST_P(AgentCacheFolder, TheWindowsCacheFolderIsShutToAJob) {
  const auto cache = resolve_webview_cache_dir();
  ASSERT_TRUE(cache) << cache.error();
  // Planted where the window's web view keeps its cache, as the system finds that folder.
  fs::create_directories(*cache);
  write_file(fs::path(*cache) / "cached.bin", "PLANTED-IN-THE-CACHE");
  const fs::path planted = fs::canonical(fs::path(*cache) / "cached.bin");
  const std::string uri = planted.lexically_relative(granted_).generic_string();
  ASSERT_EQ(uri.rfind("..", 0), std::string::npos) << "the cache lies in the granted folder: " << uri;

  const std::string model =
      std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)") +
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)" +
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)" +
      R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36,"uri":)" +
      R"("data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"},)" +
      R"({"byteLength":20,"uri":")" + uri + R"("}]})";
  write_file(granted_ / "model.gltf", model);
  const json scope = desktop_value("agent_scope_open", {{"path", (granted_ / "model.gltf").string()}});
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});

  const std::string why = "buffer 1 needs " + uri + ", which is one of this program's own files";
  const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", "model.gltf"}});
  EXPECT_EQ(probed.value(json::json_pointer("/error/data/details/probe/error"), ""), why) << probed;
  const std::string job = submit_conversion(scope, "model.gltf", out, "m.glb", "gltf", "glb");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(wait_for_job(job), "failed");
  std::string written;
  for (const auto& entry : fs::recursive_directory_iterator(data_folder() / "jobs" / job)) {
    if (entry.is_regular_file() && entry.path().filename() != "request.json") written += read_file(entry.path());
  }
  EXPECT_EQ(written.find("PLANTED-IN-THE-CACHE"), std::string::npos);
  const json report = answer("converter.report.get", {{"job_id", job}});
  EXPECT_EQ(report["result"]["items"][0].value("error", ""), why) << report;
}

INSTANTIATE_TEST_SUITE_P(CacheHomes, AgentCacheFolder,
                         ::testing::Values(CacheHome{"relative", "relcache"},
                                           CacheHome{"dot_dot_after_a_link", "<granted>/link/../cache"}),
                         [](const ::testing::TestParamInfo<CacheHome>& info) { return info.param.name; });

}  // namespace
}  // namespace yelt
