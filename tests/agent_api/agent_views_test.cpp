#include <gtest/gtest.h>

#include "agent_api/methods/session_methods/agent_views.h"

namespace yelt {
namespace {

TEST(AgentViews, FileNamesOnly) {
  struct Case {
    std::optional<std::string> path;
    json name;
  };
  const std::vector<Case> cases = {
      {"/home/u/in/city.obj", "city.obj"},
      {"/data/tiles/", "tiles"},
      {"/data/tiles/.", "tiles"},
      {"city.obj", "city.obj"},
      {"/", nullptr},
      {"", nullptr},
      {"/data/..", nullptr},
      {std::nullopt, nullptr},
      {"/in/caf\xE9.obj", "caf\xEF\xBF\xBD.obj"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_json(c.path), c.name) << c.path.value_or("(none)");
}

TEST(AgentViews, JobAndEventViewsDropPathsAndEngineOutput) {
  const json job = {{"job_id", "job-1"}, {"input", "/home/u/city.obj"}, {"output", "/data/.."},
                    {"stdout", "x"},     {"stderr", "y"},                 {"status", "ready"}};
  EXPECT_EQ(project_job_for_agent(job),
            (json{{"job_id", "job-1"}, {"input_name", "city.obj"}, {"status", "ready"}}))
      << "an output without a file name leaves no name behind";
  EXPECT_EQ(project_job_for_agent(json(5)), json(5));
  EXPECT_EQ(project_job_for_agent(json{{"input", 3}}), json::object());

  const json item = {{"sequence", 3}, {"job", job}, {"payload", {{"output", "/o/out.glb"}}}};
  EXPECT_EQ(project_event_item(item), (json{{"sequence", 3},
                                            {"job", project_job_for_agent(job)},
                                            {"payload", {{"output_name", "out.glb"}}}}));
  EXPECT_EQ(project_event_item(json{{"sequence", 1}}), (json{{"sequence", 1}}));

  EXPECT_EQ(strip_report_paths(json{{"input_path", "a"}, {"output_path", "b"}, {"request_path", "c"},
                                    {"stderr_path", "d"}, {"outputs", 2}}),
            (json{{"outputs", 2}}));
  EXPECT_EQ(strip_report_paths(json::array({1})), json::array({1}));
}

}  // namespace
}  // namespace yelt
