// Path scopes against a real folder tree with real symbolic links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "agent_api/methods/access/path_scopes.h"
#include "agent_host_fixture.h"
#include "common/clock.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// A fixed Unix time passed as "now" to grants and look-ups, so expiry does not depend on the wall
// clock; a scope granted at it stays valid through kGrantTime + kScopeLifetimeSeconds.
constexpr int64_t kGrantTime = 1'700'000'000;

// Builds a real tree under the fixture's temporary folder: data with a sub folder, a sibling
// database, and outside. It adds links that point inside, outside, to a missing file, and one link
// that stands for the data folder itself.
class PathScopeTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    AgentHostTest::SetUp();
    // canonical resolves any link in the temporary folder's own path, so the roots expected below
    // compare equal to the roots that grant_scope stores after resolving links above the granted
    // path.
    tree_ = fs::canonical(dir_.path()) / "tree";
    fs::create_directories(tree_ / "data" / "sub");
    // database begins with the same letters as data, so a check by text prefix alone would let it
    // through; the cases below expect path_escape for it.
    fs::create_directories(tree_ / "database");
    fs::create_directories(tree_ / "outside");
    write_file(tree_ / "data" / "a.obj", "a");
    write_file(tree_ / "data" / "b.obj", "b");
    write_file(tree_ / "data" / "sub" / "c.obj", "c");
    write_file(tree_ / "database" / "x.obj", "x");
    write_file(tree_ / "outside" / "secret.obj", "s");
    fs::create_symlink("../outside/secret.obj", tree_ / "data" / "link_out");
    fs::create_symlink("a.obj", tree_ / "data" / "link_in");
    // The target does not exist, so this link exercises outputs and grants through a link that
    // cannot be followed to a real file.
    fs::create_symlink("../outside/new.glb", tree_ / "data" / "dangling");
    fs::create_symlink("data", tree_ / "linked_parent");
  }

  // Grants a scope and returns its id. On failure it records a test failure and returns an empty
  // id, so the test goes on and the later look-up fails too.
  std::string grant(const fs::path& path, int64_t now = kGrantTime) {
    auto granted = grant_scope(*state_, path.string(), now);
    EXPECT_TRUE(granted) << path << ": " << granted.error();
    return granted ? granted->scope_id : std::string();
  }

  // Copies the stored PathScope while holding the scopes lock; at throws if the id was never
  // stored or has been purged.
  PathScope stored(const std::string& scope_id) {
    auto scopes = state_->scopes.lock();
    return (*scopes)->at(scope_id);
  }

  fs::path tree_;
};

TEST_F(PathScopeTest, ResolvesOnlyInsideItsScope) {
  const std::string folder = grant(tree_ / "data");
  const std::string file = grant(tree_ / "data" / "a.obj");
  const std::string data = (tree_ / "data").string();
  // A folder scope stores its root and no file; a file scope stores its parent folder as root and
  // the full path as file.
  EXPECT_EQ(stored(folder).root, data);
  EXPECT_FALSE(stored(folder).file);
  EXPECT_EQ(stored(file).root, data);
  EXPECT_EQ(stored(file).file, data + "/a.obj");

  constexpr auto kIn = ScopedPathKind::kInput;
  constexpr auto kOut = ScopedPathKind::kOutput;
  struct Case {
    const char* name;
    std::string scope;
    std::string path;
    ScopedPathKind kind;
    std::string expected;  // the resolved path, or the error code
  };
  // Relative paths are taken from the scope's root, absolute ones are used as given, and "." or
  // empty text names the root. Inputs must exist; an output may be new, but its parent must exist.
  // A file scope admits only its own file, also when reached through a link, and answers
  // path_not_granted for anything else inside its folder. "nosub/.." fails on the missing folder
  // rather than being folded away as text.
  const std::vector<Case> cases = {
      {"file in the folder", folder, "a.obj", kIn, data + "/a.obj"},
      {"file below", folder, "sub/c.obj", kIn, data + "/sub/c.obj"},
      {"absolute path inside", folder, data + "/sub/c.obj", kIn, data + "/sub/c.obj"},
      {"the root itself", folder, ".", kIn, data},
      {"the root as empty text", folder, "", kIn, data},
      {"down and up again", folder, "sub/../a.obj", kIn, data + "/a.obj"},
      {"link pointing inside", folder, "link_in", kIn, data + "/a.obj"},
      {"link pointing out", folder, "link_out", kIn, "agent.scope.path_escape"},
      {"sibling sharing the prefix", folder, "../database/x.obj", kIn, "agent.scope.path_escape"},
      {"sibling, absolute", folder, (tree_ / "database" / "x.obj").string(), kIn, "agent.scope.path_escape"},
      {"climbing out", folder, "../outside/secret.obj", kIn, "agent.scope.path_escape"},
      {"absolute path outside", folder, (tree_ / "outside" / "secret.obj").string(), kIn, "agent.scope.path_escape"},
      {"the file system root", folder, "/", kIn, "agent.scope.path_escape"},
      {"missing input", folder, "missing.obj", kIn, "agent.input.not_found"},
      {"new output in the folder", folder, "new.glb", kOut, data + "/new.glb"},
      {"new output below", folder, "sub/new.glb", kOut, data + "/sub/new.glb"},
      {"new output, absolute", folder, data + "/new.glb", kOut, data + "/new.glb"},
      {"existing output", folder, "b.obj", kOut, data + "/b.obj"},
      {"new output in a missing folder", folder, "nosub/new.glb", kOut, "agent.output.parent_not_found"},
      {"new output beside the root", folder, "../new.glb", kOut, "agent.scope.path_escape"},
      {"new output in the sibling", folder, "../database/new.glb", kOut, "agent.scope.path_escape"},
      {"output through a link out", folder, "link_out", kOut, "agent.scope.path_escape"},
      {"output through a dangling link", folder, "dangling", kOut, "agent.scope.path_escape"},
      {"output named by a parent step", folder, "nosub/..", kOut, "agent.output.parent_not_found"},
      {"file scope: its file", file, "a.obj", kIn, data + "/a.obj"},
      {"file scope: its file, absolute", file, data + "/a.obj", kIn, data + "/a.obj"},
      {"file scope: a neighbour", file, "b.obj", kIn, "agent.scope.path_not_granted"},
      {"file scope: a link to its file", file, "link_in", kIn, data + "/a.obj"},
      {"file scope: its file as output", file, "a.obj", kOut, data + "/a.obj"},
      {"file scope: a new output", file, "new.glb", kOut, "agent.scope.path_not_granted"},
      {"file scope: outside", file, "../database/x.obj", kIn, "agent.scope.path_escape"},
      {"unknown scope", std::string("scope-00000000000000000000000000000000"), "a.obj", kIn, "agent.scope.unknown"},
  };
  // Every look-up runs at kGrantTime, inside the lifetime, so only the path and the scope decide
  // the outcome.
  for (const Case& c : cases) {
    auto resolved = resolve_scoped_path(*state_, c.scope, c.path, c.kind, kGrantTime);
    // Success and failure are folded into one text comparison; this works because expected paths
    // begin with "/" and error codes begin with "agent.".
    EXPECT_EQ(resolved ? *resolved : resolved.error().code, c.expected) << c.name;
    // Each refusal here is of kind scope_denied, not retryable, and carries no details; the
    // poisoned-lock test shows a retryable error.
    if (!resolved) {
      EXPECT_EQ(resolved.error().kind, "scope_denied") << c.name;
      EXPECT_FALSE(resolved.error().retryable) << c.name;
      EXPECT_FALSE(resolved.error().details) << c.name;
    }
  }
}

TEST_F(PathScopeTest, GrantRefusesLinksAtTheEndAndResolvesThemAbove) {
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  // A link as the last part of the granted path is refused whether it names a file, a folder or
  // nothing, and also with a trailing slash. Missing and empty paths fail when inspected and carry
  // the system's error text.
  const std::vector<Case> cases = {
      {"link to a file", tree_ / "data" / "link_in", "scope path must not be a symbolic link"},
      {"link to a folder", tree_ / "linked_parent", "scope path must not be a symbolic link"},
      {"link to a folder with a trailing slash", fs::path((tree_ / "linked_parent").string() + "/"),
       "scope path must not be a symbolic link"},
      {"dangling link", tree_ / "data" / "dangling", "scope path must not be a symbolic link"},
      {"missing path", tree_ / "missing", "inspect scope path: No such file or directory"},
      {"empty path", fs::path(), "inspect scope path: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto granted = grant_scope(*state_, c.path.string(), kGrantTime);
    EXPECT_EQ(granted ? std::string("granted") : granted.error(), c.error) << c.name;
  }
  // The lock handle is held only to check that the refused grants stored nothing.
  auto scopes = state_->scopes.lock();
  EXPECT_TRUE((*scopes)->empty()) << "a failed grant leaves no scope";
  // Releases the lock before grant and stored take it again below.
  scopes.reset();

  // A link among the folders above is resolved: the root is its target.
  const std::string below = grant(tree_ / "linked_parent" / "sub");
  // A link above the last part is followed: linked_parent/sub is stored under its target,
  // data/sub.
  EXPECT_EQ(stored(below).root, (tree_ / "data" / "sub").string());
  // A trailing slash on a real folder is accepted and does not appear in the stored root.
  const std::string trailing = grant(fs::path((tree_ / "data").string() + "/"));
  EXPECT_EQ(stored(trailing).root, (tree_ / "data").string());
}

TEST_F(PathScopeTest, OutputGrantTakesTheFolderOrTheParent) {
  struct Case {
    const char* name;
    std::string path;
    std::string root;  // or the error
  };
  const std::string data = (tree_ / "data").string();
  // An existing folder becomes the root. A file path, new or existing, is granted its parent
  // folder. A missing parent fails on inspection, and a bare name has no parent to grant.
  const std::vector<Case> cases = {
      {"existing folder", data, data},
      {"new file", data + "/new.glb", data},
      {"existing file", data + "/a.obj", data},
      {"new file in a missing folder", data + "/nosub/new.glb", "inspect scope path: No such file or directory"},
      {"bare name", "new.glb", "output path has no parent directory"},
  };
  for (const Case& c : cases) {
    auto granted = grant_output_scope(c.path, *state_);
    if (!granted) {
      EXPECT_EQ(granted.error(), c.root) << c.name;
      continue;
    }
    EXPECT_EQ(stored(granted->scope_id).root, c.root) << c.name;
    EXPECT_FALSE(stored(granted->scope_id).file) << c.name << ": an output scope is a folder scope";
    // Allows five seconds between the grant reading the clock and this check reading it again.
    EXPECT_GE(granted->expires_at, unix_now() + kScopeLifetimeSeconds - 5) << c.name;
  }
}

TEST_F(PathScopeTest, ExpiresAfterItsLastSecond) {
  const std::string id = grant(tree_ / "data", kGrantTime);
  // For example, a scope granted at kGrantTime is still valid at kGrantTime +
  // kScopeLifetimeSeconds and expired one second later.
  const int64_t last = kGrantTime + kScopeLifetimeSeconds;
  EXPECT_EQ(stored(id).expires_at, last);
  // Resolving at exactly expires_at succeeds: a scope expires only when now is past expires_at.
  EXPECT_TRUE(resolve_scoped_path(*state_, id, "a.obj", ScopedPathKind::kInput, last).ok());

  // Resolution reports expired but keeps the scope, since find_scope below still finds it at last.
  auto late = resolve_scoped_path(*state_, id, "a.obj", ScopedPathKind::kInput, last + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "agent.scope.expired");

  // A look-up that purges takes it away; afterwards it is unknown.
  JsonRpcRequest probe;
  probe.params = json{{"scope_id", id}};
  // find_scope reads scope_id from the request's params; while valid it returns the root, the id
  // and the fixture's manifest.
  auto at_last = find_scope(*state_, probe, last);
  ASSERT_TRUE(at_last) << at_last.error().code;
  EXPECT_EQ(at_last->root, (tree_ / "data").string());
  EXPECT_EQ(at_last->scope_id, id);
  EXPECT_EQ(at_last->manifest, testing::test_manifest());
  // Looking up past the last second purges the expired scope, so the answer is unknown rather than
  // expired.
  EXPECT_EQ(find_scope(*state_, probe, last + 1).error().code, "agent.scope.unknown");
  // The purge is lasting: even at a time the scope would have covered, it is now unknown.
  EXPECT_EQ(resolve_scoped_path(*state_, id, "a.obj", ScopedPathKind::kInput, last).error().code,
            "agent.scope.unknown");
}

TEST_F(PathScopeTest, RootDeletedOrMovedAfterTheGrant) {
  const std::string id = grant(tree_ / "data" / "sub");
  // Moves the granted folder away after the grant, so the stored root no longer exists.
  fs::rename(tree_ / "data" / "sub", tree_ / "data" / "moved");
  auto resolved = resolve_scoped_path(*state_, id, "c.obj", ScopedPathKind::kInput, kGrantTime);
  ASSERT_FALSE(resolved);
  // The root is checked again on each resolution, giving root_unavailable rather than a not-found
  // for the file.
  EXPECT_EQ(resolved.error().code, "agent.scope.root_unavailable");
  // check_path_in_scope takes a root path as text rather than a scope id, and reports the same
  // code for a missing root.
  EXPECT_EQ(check_path_in_scope((tree_ / "data" / "sub").string(), "c.obj").error().code,
            "agent.scope.root_unavailable");
}

TEST_F(PathScopeTest, CheckPathInScopeForTheProbe) {
  const std::string data = (tree_ / "data").string();
  struct Case {
    std::string path;
    std::string expected;
  };
  // The same rules as a folder scope's input resolution apply: a folder such as sub resolves, a
  // link out escapes, and a missing file is not found.
  const std::vector<Case> cases = {
      {"a.obj", data + "/a.obj"},
      {"sub", data + "/sub"},
      {".", data},
      {"link_out", "agent.scope.path_escape"},
      {"../database/x.obj", "agent.scope.path_escape"},
      {"missing.obj", "agent.input.not_found"},
  };
  for (const Case& c : cases) {
    auto checked = check_path_in_scope(data, c.path);
    EXPECT_EQ(checked ? *checked : checked.error().code, c.expected) << c.path;
  }
}

TEST_F(PathScopeTest, NamesThatAreNotUtf8KeepTheirBytes) {
  // A lone 0xE9 byte is not valid UTF-8, so any decode-and-re-encode step would change the name.
  const std::string name = "caf\xE9.obj";  // Latin-1, not UTF-8
  write_file(tree_ / "data" / name, "x");
  const std::string id = grant(tree_ / "data");
  auto resolved = resolve_scoped_path(*state_, id, name, ScopedPathKind::kInput, kGrantTime);
  ASSERT_TRUE(resolved) << resolved.error().code;
  // The resolved path keeps the raw byte and still names the file on disk.
  EXPECT_EQ(*resolved, (tree_ / "data").string() + "/" + name);
  EXPECT_TRUE(fs::exists(fs::path(*resolved)));
}

TEST_F(PathScopeTest, IdsGrantsAndThePoisonedLock) {
  const std::string first = grant(tree_ / "data");
  const std::string second = grant(tree_ / "data");
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    // The id is "scope-" followed by 32 lower-case hex digits: 6 + 32 = 38 characters.
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.substr(0, 6), "scope-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  }
  // The serialised grant puts scope_id before expires_at.
  EXPECT_EQ(serialize_scope_grant({"scope-ab", 42}), R"({"scope_id":"scope-ab","expires_at":42})");

  // A grant purges the scopes that have expired by its time.
  grant(tree_ / "data", kGrantTime + kScopeLifetimeSeconds + 1);
  // Both earlier scopes expired at kGrantTime + kScopeLifetimeSeconds, one second before this
  // grant, so the purge leaves only the new scope.
  EXPECT_EQ(state_->scopes.lock().value()->size(), 1u);

  // Once the lock is poisoned, grant_scope returns plain error text, while resolution and
  // find_scope return the retryable code state_unavailable.
  state_->scopes.poison_for_testing();
  EXPECT_EQ(grant_scope(*state_, (tree_ / "data").string(), kGrantTime).error(), "scope state is poisoned");
  auto resolved = resolve_scoped_path(*state_, first, "a.obj", ScopedPathKind::kInput, kGrantTime);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, "agent.scope.state_unavailable");
  EXPECT_TRUE(resolved.error().retryable);
  JsonRpcRequest probe;
  probe.params = json{{"scope_id", first}};
  EXPECT_EQ(find_scope(*state_, probe, kGrantTime).error().code, "agent.scope.state_unavailable");
}

}  // namespace
}  // namespace yelt
