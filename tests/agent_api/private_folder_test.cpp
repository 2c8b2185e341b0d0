// The private runtime folder where another local user may have been first:
// without XDG_RUNTIME_DIR it lives in the shared temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/server/agent_server.h"
#include "agent_test_client.h"
#include "common/operational_log.h"
#include "platform/private_dir.h"
#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;

// How another user or a careless one may have left the folder.
struct Prepared {
  // Used as the instantiated test's name.
  const char* name;
  // Puts something at the given path before the private folder is opened.
  std::function<void(const fs::path&)> prepare;
  // Text the refusal must contain.
  const char* says;
  // Whether foreign_private_dir must report the path as another user's.
  bool held_by_another_user;
};

class PrivateFolder : public ::testing::TestWithParam<Prepared> {};

TEST_P(PrivateFolder, IsRefusedAndNamesWhoHoldsIt) {
  // Handing a folder to another uid needs root, so the test skips otherwise.
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to hand a folder to another user";
  testing::TempDir tmp;
  const fs::path dir = tmp / "diruvazavodur-0";
  GetParam().prepare(dir);
  auto opened = PrivateDir::open_path(dir.string());
  ASSERT_FALSE(opened.ok());
  // rfind at position 0 checks that the error begins with the path and a space.
  EXPECT_EQ(opened.error().rfind(dir.string() + " ", 0), 0u) << opened.error();
  EXPECT_NE(opened.error().find(GetParam().says), std::string::npos) << opened.error();
  // Only a folder of another user is beyond mending; our own may be put right.
  const auto foreign = foreign_private_dir(dir.string());
  ASSERT_EQ(foreign.has_value(), GetParam().held_by_another_user);
  if (foreign) {
    EXPECT_EQ(*foreign, opened.error());
  }
}

// The last argument names each instantiated case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateFolder,
    ::testing::Values(
        Prepared{"held_by_another_user",
                 [](const fs::path& d) {
                   fs::create_directory(d);
                   ::chmod(d.c_str(), 0700);
                   ASSERT_EQ(::chown(d.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
                 },
                 "is held by another user: user nobody (uid 65534)", true},
        Prepared{"open_to_the_group",
                 [](const fs::path& d) {
                   fs::create_directory(d);
                   ::chmod(d.c_str(), 0750);
                 },
                 "is open to other users (mode 0750)", false},
        Prepared{"open_to_everyone",
                 [](const fs::path& d) {
                   fs::create_directory(d);
                   ::chmod(d.c_str(), 0777);
                 },
                 "is open to other users (mode 0777)", false},
        Prepared{"a_link_to_another_users_folder",
                 [](const fs::path& d) {
                   const fs::path target = d.parent_path() / "theirs";
                   fs::create_directory(target);
                   ::chmod(target.c_str(), 0700);
                   ASSERT_EQ(::chown(target.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
                   // d becomes a link to the other user's folder; lchown then changes the owner of
                   // the link itself rather than its target.
                   fs::create_directory_symlink(target, d);
                   ASSERT_EQ(::lchown(d.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
                 },
                 "is a link held by user nobody (uid 65534)", true},
        Prepared{"a_file",
                 [](const fs::path& d) {
                   // A plain file stands where the folder should be.
                   testing::write_file(d, "");
                   ASSERT_EQ(::chown(d.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
                 },
                 "is not a folder; it is held by user nobody (uid 65534)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateFolderChecks, OurOwnFolderIsTakenAndAMissingOneIsMadePrivate) {
  testing::TempDir tmp;
  const fs::path made = tmp / "made";
  // A missing path is created with mode 0700.
  auto fresh = PrivateDir::open_path(made.string());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_FALSE(foreign_private_dir(made.string()).has_value());
  // A path that does not exist is not reported as foreign.
  EXPECT_FALSE(foreign_private_dir((tmp / "missing").string()).has_value());

  // Passing true lets the child be created; opening it again with false after widening the mode to
  // 0755 is refused, and the error names only the child.
  auto child = fresh->open_child("pairing", true);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(mode_of(made / "pairing"), 0700u);
  ::chmod((made / "pairing").c_str(), 0755);
  auto opened_to_others = fresh->open_child("pairing", false);
  ASSERT_FALSE(opened_to_others.ok());
  EXPECT_EQ(opened_to_others.error(), "pairing is open to other users (mode 0755)");
}

// Without XDG_RUNTIME_DIR the folder is in the temporary folder, where
// another user can make it first. The agent API then stays off; it says once
// who holds the folder and stops trying.
TEST(PrivateFolderChecks, AnAgentFolderHeldByAnotherUserIsReportedOnceAndGivenUp) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to hand a folder to another user";
  testing::TempDir tmp;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path dir = agent_private_dir();
  ASSERT_EQ(dir.parent_path(), tmp.path());
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // The folder is made and handed to another user before the server tries to use it.
  ASSERT_EQ(::chown(dir.c_str(), testing::kOtherUid, testing::kOtherGid), 0);

  CapturedLogForTesting log;
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread accept([&] {
    // The promise is set only when accept_agent_clients returns, that is, when it gives up.
    accept_agent_clients(agent_socket_path(), std::make_shared<AgentClients>(), nullptr);
    ended.set_value();
  });
  // Waits up to twenty seconds for the accept thread to give up.
  const bool gave_up = ended_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!gave_up) {
    // Still retrying: let it run out with the process rather than hang the test.
    accept.detach();
    FAIL() << "the accept thread keeps retrying a folder it can never use";
  }
  accept.join();
  // Exactly one line is logged, naming the folder and who holds it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DIRUVazavodur agent API unavailable: " + dir.string() +
                                                  " is held by another user: user nobody (uid 65534)"});
  // No socket was created in the other user's folder.
  EXPECT_FALSE(fs::exists(dir / kAgentSocketName));
}

}  // namespace
}  // namespace yelt
