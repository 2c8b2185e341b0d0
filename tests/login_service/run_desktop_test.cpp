// `make run`'s starter: the desktop program gets a login service of its own
// for as long as it runs, or the one the user named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "auth/auth_test_support.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "platform/child_process.h"

namespace yelt {
namespace {

using testing::TempDir;

// A build folder whose desktop program is a stand-in that writes down the
// login-service address it was given and runs until the test lets it end.
class RunDesktop : public ::testing::Test {
 protected:
  // The starter is expected to find the desktop program under src/main and the service through the
  // link under login-service. Both are laid out inside the temp build folder.
  void SetUp() override {
    std::filesystem::create_directories(build_ / "src" / "main");
    std::filesystem::create_directories(build_ / "login-service");
    std::filesystem::create_symlink(YELT_LOGIN_SERVICE_BIN, build_ / "login-service" / "yelt-login-service");
    const auto program = build_ / "src" / "main" / "diruvazavodur";
    // The script writes the URL to url.tmp and then renames it to url, so given_url never sees a
    // half-written value. It then polls every 0.05 s until the done file appears.
    testing::write_file(program, "#!/bin/sh\nprintf '%s' \"$YELT_AUTH_BROKER_URL\" > '" + (dir_ / "url.tmp").string() +
                                     "'\nmv '" + (dir_ / "url.tmp").string() + "' '" + (dir_ / "url").string() +
                                     "'\nwhile [ ! -e '" + (dir_ / "done").string() + "' ]; do sleep 0.05; done\n");
    ::chmod(program.c_str(), 0755);
  }

  ChildProcess start() {
    SpawnOptions options;
    options.program = YELT_RUN_DESKTOP;
    options.args = {build_.string()};
    options.stderr_mode = ChildOutput::kFile;
    options.stderr_path = (dir_ / "stderr").string();
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child.ok()) << child.error();
    // When spawning fails, the failure is recorded and a default ChildProcess is returned, so the
    // test still reaches its own checks.
    return child.ok() ? std::move(*child) : ChildProcess();
  }

  std::string given_url() {
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir_ / "url"); }));
    return testing::read_file(dir_ / "url");
  }

  TempDir dir_;
  std::filesystem::path build_ = dir_ / "build";
  // Pointing XDG_STATE_HOME into the temp folder keeps any service the starter launches away from
  // the real state folder. The second test checks that this folder never appears.
  testing::ScopedEnv state_home_{"XDG_STATE_HOME", (dir_ / "state").string()};
};

TEST_F(RunDesktop, StartsALoginServiceForTheProgramAndStopsItWhenTheProgramEnds) {
  testing::ScopedEnv unset("YELT_AUTH_BROKER_URL", std::nullopt);
  ChildProcess run = start();
  const std::string url = given_url();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) << url;
  const int port = std::stoi(m[1]);
  // A live service answers an unknown refresh token with 401, whereas no answer at all leaves the
  // status at 0.
  const auto answer = testing::service_post(port, "/desktop/session/refresh",
                                            to_json_text(json{{"refresh_token", "refresh-unknown"}}));
  EXPECT_EQ(answer.status, 401) << "no login service answers at " << url;

  // Creating done ends the script's loop, so the program exits; after that the service's port must
  // refuse connections.
  testing::write_file(dir_ / "done", "");
  EXPECT_TRUE(run.wait().success()) << testing::read_file(dir_ / "stderr");
  EXPECT_TRUE(testing::port_refuses(port)) << "the login service outlived the program";
}

TEST_F(RunDesktop, LeavesANamedLoginServiceAlone) {
  testing::ScopedEnv named("YELT_AUTH_BROKER_URL", "https://login.example.org/");
  ChildProcess run = start();
  EXPECT_EQ(given_url(), "https://login.example.org/");
  testing::write_file(dir_ / "done", "");
  EXPECT_TRUE(run.wait().success());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state")) << "a login service was started all the same";
}

}  // namespace
}  // namespace yelt
