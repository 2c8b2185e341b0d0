#include "shell/command_dispatch.h"

#include "jobs/job_record.h"
#include "jobs/job_rows.h"

namespace yelt {
namespace {

CommandAnswer error_answer(std::string text) { return {false, "", std::move(text)}; }
CommandAnswer value_answer(std::string json_text) { return {true, std::move(json_text), ""}; }

std::string missing_argument(const std::string& command, const std::string& key) {
  return "command " + command + " missing required key " + key;
}

CommandAnswer get_job(const json& args, const CommandHost& host) {
  const auto it = args.find("jobId");
  if (it == args.end()) return error_answer(missing_argument("get_job", "jobId"));
  if (!it->is_string()) {
    return error_answer("invalid args `jobId` for command `get_job`: invalid type: " + json_type_name(*it) +
                        ", expected a string");
  }
  auto job = load_job(*host.state->job_store, it->get<std::string>());
  if (!job) return error_answer(job.error());
  return value_answer(*job ? serialize_job_record(**job) : "null");
}

}  // namespace

std::string unknown_command_error(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(const std::string& name, const json& args, const CommandHost& host, CommandCallback done) {
  if (name == "get_job") {
    done(get_job(args, host));
    return true;
  }
  return false;
}

}  // namespace yelt
