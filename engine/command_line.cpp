#include <iostream>
#include <map>
#include <optional>

#include "cancellation.h"
#include "commands.h"

namespace yelt::engine {
namespace {

constexpr const char* kUsage =
    "usage: yelt-cli info --engine-manifest | convert --request FILE --result FILE | probe --input PATH --output FILE";

// "--name value" pairs after the command; none when one is unknown, repeated or missing.
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& args,
                                                          std::initializer_list<const char*> names) {
  std::map<std::string, std::string> out;
  for (size_t i = 1; i < args.size(); i += 2) {
    bool known = false;
    for (const char* n : names) known = known || args[i] == n;
    if (!known || i + 1 >= args.size() || out.count(args[i])) return std::nullopt;
    out[args[i]] = args[i + 1];
  }
  for (const char* n : names) {
    if (!out.count(n) || out[n].empty()) return std::nullopt;
  }
  return out;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args) {
  install_stop_handlers();
  if (args.size() == 2 && args[0] == "info" && args[1] == "--engine-manifest") return run_info_manifest();
  if (!args.empty() && args[0] == "convert") {
    if (auto o = options(args, {"--request", "--result"})) return run_convert((*o)["--request"], (*o)["--result"]);
  }
  if (!args.empty() && args[0] == "probe") {
    if (auto o = options(args, {"--input", "--output"})) return run_probe((*o)["--input"], (*o)["--output"]);
  }
  std::cerr << "yelt-cli: " << kUsage << "\n";
  return kExitUsage;
}

}  // namespace yelt::engine
