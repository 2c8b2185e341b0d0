// The desktop account host over a real job store and account state; the
// sign-in check refreshes against the fake login service and stores the
// renewed session in the real keyring.
#include "shell/agent_adapters/account_host.h"

#include <gtest/gtest.h>

#include "auth/fake_login_service.h"
#include "auth/persisted_session.h"
#include "common/clock.h"
#include "support/job_fixture.h"
#include "support/pinned_folder.h"
#include "support/signed_in.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::read_file;
using testing::text_of;

// Fixture over the base fixture's job store and a shared AuthState aimed at the fake login
// service; sign_in changes that same state, so the host sees each change.
class AccountHost : public testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    // Removes any session a run left in the keyring, so every test starts signed out; setup fails
    // if it cannot.
    ASSERT_TRUE(delete_persisted_session());
    fs::create_directories(out_);
    // Built here because store_ is only open after the base SetUp.
    host_.emplace(store_, auth_);
  }
  void TearDown() override {
    // Each test also fails if the fake service recorded a protocol violation, which is printed.
    EXPECT_TRUE(service_.violations().empty()) << ::testing::PrintToString(service_.violations());
    (void)delete_persisted_session();
  }

  // expires_in is in seconds from now; a negative value gives an already ended session.
  void sign_in(const std::string& subject, int64_t expires_in = 3600,
               std::optional<std::string> refresh_token = std::nullopt) {
    testing::SignedIn who;
    who.subject = subject;
    who.expires_in = expires_in;
    who.refresh_token = std::move(refresh_token);
    who.username = "li.lei";
    testing::sign_in(*auth_, who);
  }

  // A job of the user's whose private output is `output` (made below the workspace).
  fs::path job(const std::string& id, const std::string& status, const std::string& format = "glb",
               const std::string& output = "city.glb") {
    // With the defaults the job is a glb whose output file is city.glb, the name the export tests
    // check.
    return testing::plant_job_with_output(db_, ws_, id, {.status = status, .format = format}, output);
  }
  // Used to show that refusals before the copy leave no export_events row.
  int64_t events() { return count(db_, "SELECT COUNT(*) FROM export_events"); }
  PinnedFolder out_root() const { return testing::pinned_folder(out_); }

  testing::FakeLoginService service_;
  // service_ is declared first, so its base URL exists when this initializer runs.
  std::shared_ptr<AuthState> auth_ = std::make_shared<AuthState>(service_.base_url());
  std::optional<DesktopAccountHost> host_;  // made once the store is open
  fs::path out_ = dir_ / "out";
};

TEST_F(AccountHost, StatusIsTheSnapshotWithoutARefresh) {
  const json signed_out = {{"authenticated", false}, {"subject_id", nullptr}, {"username", nullptr},
                           {"display_name", nullptr}, {"email", nullptr},      {"expires_at", nullptr}};
  EXPECT_EQ(*host_->host_auth_status(), signed_out);

  sign_in("user-42");
  // Read back from the state so the expected reply matches exactly; -1 would only appear if no
  // expiry were stored, and the comparison would then fail.
  const int64_t expires_at = read_field(auth_->expires_at).value_or(-1);
  EXPECT_EQ(*host_->host_auth_status(), (json{{"authenticated", true},
                                             {"subject_id", "user-42"},
                                             {"username", "li.lei"},
                                             {"display_name", nullptr},
                                             {"email", nullptr},
                                             {"expires_at", expires_at}}));

  // Ended, with a token that could renew it: still signed out, and nothing is sent.
  sign_in("user-42", -5, "rt-held");
  // A refresh would succeed if attempted, so the zero count below proves the status call never
  // tries one.
  service_.accept_refresh_token("rt-held");
  EXPECT_EQ(*host_->host_auth_status(), signed_out);
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 0u);
}

TEST_F(AccountHost, CheckDescribesOnlyReadyValidArtifacts) {
  job("job-glb", "ready");
  job("job-ok", "succeeded", "geojson", "roads.geojson");
  job("job-tiles", "ready", "3dtiles", "tiles");
  // The job row stays ready but its output folder is gone, which the check must catch.
  fs::remove_all(job("job-gone", "ready", "3dtiles", "gone"));
  // "Ready" with a capital letter shows the status match is exact.
  for (const char* status : {"failed", "cancelled", "queued", "Ready"}) job(std::string("job-") + status, status);

  EXPECT_EQ(*host_->host_check_artifact("job-glb"), (json{{"job_id", "job-glb"},
                                                         {"status", "ready"},
                                                         {"to", "glb"},
                                                         {"input_name", "city.obj"},
                                                         {"artifact_name", "city.glb"},
                                                         {"is_directory", false},
                                                         {"previewable", true},
                                                         {"exportable", true}}));
  auto geojson = host_->host_check_artifact("job-ok");
  ASSERT_TRUE(geojson) << geojson.error();
  EXPECT_EQ((*geojson)["status"], "succeeded");
  EXPECT_EQ((*geojson)["previewable"], true) << "whatever the format";
  auto tiles = host_->host_check_artifact("job-tiles");
  ASSERT_TRUE(tiles) << tiles.error();
  EXPECT_EQ((*tiles)["is_directory"], true);
  EXPECT_EQ((*tiles)["artifact_name"], "tiles");

  // Three different causes share the ARTIFACT_NOT_READY prefix: no such job, a missing or
  // unverified file, and a status that is neither ready nor succeeded.
  EXPECT_EQ(host_->host_check_artifact("job-none").error(), "ARTIFACT_NOT_READY: 任务不存在");
  EXPECT_EQ(host_->host_check_artifact("job-gone").error(), "ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验");
  for (const char* status : {"failed", "cancelled", "queued", "Ready"}) {
    EXPECT_EQ(host_->host_check_artifact(std::string("job-") + status).error(),
              "ARTIFACT_NOT_READY: 任务尚未生成可导出产物")
        << status;
  }
}

TEST_F(AccountHost, ExportsOnlyForTheAccountTheAgentWasToldAbout) {
  job("job-1", "ready");
  const std::string target = (out_ / "city.glb").string();
  // No one is signed in, so the refusal comes before the job is looked up.
  EXPECT_EQ(host_->host_export_artifact("user-42", "job-1", target, out_root(), false).error(),
            "AUTH_REQUIRED: 请先登录后再保存到本地");

  sign_in("user-43");  // signed out and in again as someone else
  // Signed in, but as a subject other than the one the agent was told about.
  EXPECT_EQ(host_->host_export_artifact("user-42", "job-1", target, out_root(), false).error(), kSignInChanged);
  sign_in("user-42");
  EXPECT_EQ(host_->host_export_artifact("user-42", "job-none", target, out_root(), false).error(), "ARTIFACT_NOT_READY: 任务不存在");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(events(), 0) << "refusals before the copy record nothing";
  // Before any export the latest status is not_exported, with no other fields.
  EXPECT_EQ(*host_->host_latest_export("user-42", "job-1"), (json{{"job_id", "job-1"}, {"status", "not_exported"}}));

  auto done = host_->host_export_artifact("user-42", "job-1", target, out_root(), false);
  ASSERT_TRUE(done) << done.error();
  const std::string export_id = (*done)["export_id"];
  // rfind at position 0 checks that the id starts with "export-".
  EXPECT_EQ(export_id.rfind("export-", 0), 0u);
  EXPECT_EQ(*done, (json{{"export_id", export_id}, {"job_id", "job-1"}, {"status", "exported"}, {"success", true}}));
  EXPECT_EQ(read_file(target), "artifact of job-1");
  EXPECT_EQ(text_of(db_, "SELECT subject_id||'|'||status||'|'||error_code||'|'||destination FROM export_events"),
            "user-42|exported||" + target);

  auto latest = host_->host_latest_export("user-42", "job-1");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ((*latest)["export_id"], export_id);
  EXPECT_EQ((*latest)["status"], "exported");
  EXPECT_EQ((*latest)["error_code"], nullptr);
  EXPECT_EQ((*latest)["destination_name"], "city.glb");
  EXPECT_TRUE((*latest)["created_at"].is_number_integer());
  EXPECT_TRUE((*latest)["finished_at"].is_number_integer());
  // Pins the reply to seven keys, so any added key fails here.
  EXPECT_EQ(latest->size(), 7u);
  // Exports are kept per subject: user-43 sees none for the same job.
  EXPECT_EQ(*host_->host_latest_export("user-43", "job-1"), (json{{"job_id", "job-1"}, {"status", "not_exported"}}));

  auto conflict = host_->host_export_artifact("user-42", "job-1", target, out_root(), false);
  // Exporting again to an existing target is refused, and unlike the refusals above this one
  // records a failed event.
  EXPECT_EQ(conflict.error(), "OUTPUT_CONFLICT: 输出已存在: " + target);
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM export_events WHERE status='failed' AND error_code='OUTPUT_CONFLICT'"), 1);
}

TEST_F(AccountHost, TheSignInCheckRenewsADueSession) {
  job("job-1", "ready");
  service_.accept_refresh_token("rt-held");
  // Thirty seconds left: the check renews it, and the service names user-42.
  sign_in("old-sub", 30, "rt-held");
  const std::string target = (out_ / "city.glb").string();
  // The renewal names user-42, so the session no longer matches old-sub: refused with no file and
  // no event.
  EXPECT_EQ(host_->host_export_artifact("old-sub", "job-1", target, out_root(), false).error(), kSignInChanged);
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 1u);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(events(), 0);
  // The renewed session was written to the keyring, under its new subject.
  ASSERT_TRUE(load_persisted_session().has_value());
  EXPECT_EQ(load_persisted_session()->subject_id, "user-42");

  // The renewed session serves the next export with no further sign-in.
  auto done = host_->host_export_artifact("user-42", "job-1", target, out_root(), false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(text_of(db_, "SELECT subject_id FROM export_events"), "user-42");
}

TEST_F(AccountHost, APoisonedStoreLockIsAnError) {
  sign_in("user-42");
  job("job-1", "ready");
  const std::string target = (out_ / "city.glb").string();
  // After this the store's lock reports itself poisoned; both calls return that text and no file
  // is written.
  store_->db.poison_for_testing();
  EXPECT_EQ(host_->host_latest_export("user-42", "job-1").error(), "jobs database lock poisoned");
  EXPECT_EQ(host_->host_export_artifact("user-42", "job-1", target, out_root(), false).error(), "jobs database lock poisoned");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace yelt
