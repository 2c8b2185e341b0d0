/*
 * Tests for finding and probing the engine program. locate_engine prefers YELT_CLI_BIN, then a
 * regular engine/yelt-cli file under the resource folder, then the bare name. resolve_resource_dir
 * gives the running program's folder. engine_manifest_body runs the engine for its manifest and
 * captures standard output, or reports why the engine could not be started.
 */
#include "jobs/runs/engine_program.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json_io.h"
#include "support/host_stdin.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(LocateEngine, EnvironmentThenResourceFolderThenName) {
  TempDir dir;
  fs::create_directories(dir / "res/engine");
  testing::write_file(dir / "res/engine/yelt-cli", "#!/bin/sh\n");

  ::setenv("YELT_CLI_BIN", "relative/engine as given", 1);
  EXPECT_EQ(locate_engine(dir / "res"), "relative/engine as given");

  ::unsetenv("YELT_CLI_BIN");
  EXPECT_EQ(locate_engine(dir / "res"), (dir / "res/engine/yelt-cli").string());
  EXPECT_EQ(locate_engine(dir.path()), "yelt-cli") << "no engine folder there";
  EXPECT_EQ(locate_engine(std::nullopt), "yelt-cli");

  fs::create_directories(dir / "dir/engine/yelt-cli");
  EXPECT_EQ(locate_engine(dir / "dir"), "yelt-cli") << "a folder is not the engine";
}

TEST(ResourceDir, IsTheFolderOfTheRunningProgram) {
  const auto found = resolve_resource_dir();
  ASSERT_TRUE(found);
  // The test binary's own name inside that folder shows it is the running program's directory.
  EXPECT_TRUE(fs::exists(*found / "engine_program_test"));
}

TEST(EngineManifest, RunsInfoAndCapturesStdout) {
  const auto answer = engine_manifest_body(YELT_TEST_ENGINE);
  EXPECT_TRUE(answer.available);
  auto manifest = parse_json(answer.output);
  ASSERT_TRUE(manifest) << answer.output;
  EXPECT_TRUE((*manifest)["formats"]["outputs"].is_array());
  EXPECT_TRUE((*manifest)["metadata"]["capability_directions"].is_array());

  // The manifest run reads the null device, never the host's standard input.
  {
    TempDir dir;
    testing::write_stdin_reporter(dir / "engine");
    testing::PipeAsHostStdin host_stdin;
    // With a pipe standing in for the host's stdin, the reporter engine shows it was given
    // /dev/null instead.
    EXPECT_EQ(engine_manifest_body((dir / "engine").string()).output, R"({"stdin":"/dev/null"})");
  }

}

// An engine that cannot be started is named, with where it was looked for.
TEST(EngineManifest, AnEngineThatCannotStartIsNamedWithWhereItWasLookedFor) {
  // YELT_CLI_BIN is saved and restored at the end, since the messages below depend on it.
  const char* was = std::getenv("YELT_CLI_BIN");
  const std::string saved = was ? was : "";
  ::unsetenv("YELT_CLI_BIN");
  const auto missing = engine_manifest_body("/nonexistent/yelt-cli");
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.output, "无法启动引擎程序 /nonexistent/yelt-cli：No such file or directory");

  const auto resource_dir = resolve_resource_dir();
  ASSERT_TRUE(resource_dir);
  // With the variable unset, a bare name's message embeds the resource folder's engine path that
  // was checked.
  const auto bare = engine_manifest_body("yelt-cli-on-no-path");
  EXPECT_FALSE(bare.available);
  EXPECT_EQ(bare.output, "无法启动引擎程序 yelt-cli-on-no-path（未设置 YELT_CLI_BIN，" +
                             (*resource_dir / "engine/yelt-cli").string() +
                             " 不存在，PATH 中也没有找到）：No such file or directory");

  ::setenv("YELT_CLI_BIN", "/opt/missing/engine", 1);
  // When the variable is set, the message carries a different note in place of the resource path.
  EXPECT_EQ(engine_manifest_body("/opt/missing/engine").output,
            "无法启动引擎程序 /opt/missing/engine（由 YELT_CLI_BIN 指定）：No such file or directory");
  if (was) {
    ::setenv("YELT_CLI_BIN", saved.c_str(), 1);
  } else {
    ::unsetenv("YELT_CLI_BIN");
  }
}

}  // namespace
}  // namespace yelt
