/*
 * Reads the engine's command line and hands it to one of three commands: info with
 * --engine-manifest, convert with a request file and a result file, or probe with an input, an
 * output, an optional folder identity and any number of program folders. Stop handlers are
 * installed before any command runs. Any other shape, or an option value that fails to parse,
 * prints the usage line to stderr and returns kExitUsage.
 */
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "cancellation.h"
#include "commands.h"

namespace yelt::engine {
namespace {

constexpr const char* kUsage =
    "usage: yelt-cli info --engine-manifest | convert --request FILE --result FILE | probe --input PATH --output FILE "
    "[--input-folder DEVICE:INODE] [--program-folder PATH]...";

// "--name value" pairs after the command, each name's values in order; none
// when one is unknown, missing, or repeated without being in `repeatable`
// (those in `optional` and `repeatable` may be left out).
using Options = std::map<std::string, std::vector<std::string>>;
std::optional<Options> options(const std::vector<std::string>& args, std::initializer_list<const char*> names,
                               std::initializer_list<const char*> optional = {},
                               std::initializer_list<const char*> repeatable = {}) {
  Options out;
  // Starts at 1 because args[0] is the command. A name left without a value fails the i + 1 test:
  // {"convert", "--request"} has size 2, so at i = 1 the test 2 >= 2 gives nullopt.
  for (size_t i = 1; i < args.size(); i += 2) {
    bool known = false;
    bool repeats = false;
    for (const char* n : names) known = known || args[i] == n;
    for (const char* n : optional) known = known || args[i] == n;
    for (const char* n : repeatable) repeats = repeats || args[i] == n;
    // A second "--input" is refused by the count test, while "--program-folder" may appear any
    // number of times.
    if (!(known || repeats) || i + 1 >= args.size() || (!repeats && out.count(args[i]))) return std::nullopt;
    out[args[i]].push_back(args[i + 1]);
  }
  for (const char* n : names) {
    // Only required names are checked for a value. An empty --input-folder passes here and is
    // refused later, because it has no colon.
    if (!out.count(n) || out[n].front().empty()) return std::nullopt;
  }
  return out;
}

// "DEVICE:INODE", both decimal.
std::optional<FolderIdentity> folder_identity_text(const std::string& text) {
  const size_t colon = text.find(':');
  const auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    uint64_t value = 0;
    // The whole part must be digits: "12:34" gives {12, 34}, "12:3x" fails on the inode, and a
    // value too large for uint64_t fails through ec.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  if (colon == std::string::npos) return std::nullopt;
  const auto device = number(std::string_view(text).substr(0, colon));
  const auto inode = number(std::string_view(text).substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return FolderIdentity{*device, *inode};
}

}  // namespace

int run_command_line(const std::vector<std::string>& args) {
  install_stop_handlers();
  if (args.size() == 2 && args[0] == "info" && args[1] == "--engine-manifest") return run_info_manifest();
  if (!args.empty() && args[0] == "convert") {
    if (auto o = options(args, {"--request", "--result"})) {
      return run_convert((*o)["--request"].front(), (*o)["--result"].front());
    }
  }
  if (!args.empty() && args[0] == "probe") {
    if (auto o = options(args, {"--input", "--output"}, {"--input-folder"}, {"--program-folder"})) {
      std::optional<FolderIdentity> folder;
      if (o->count("--input-folder")) {
        folder = folder_identity_text((*o)["--input-folder"].front());
        if (!folder) {
          std::cerr << "yelt-cli: " << kUsage << "\n";
          return kExitUsage;
        }
      }
      // operator[] yields an empty list when no --program-folder was given.
      const std::vector<std::string>& shut = (*o)["--program-folder"];
      return run_probe((*o)["--input"].front(), (*o)["--output"].front(), folder,
                       std::vector<std::filesystem::path>(shut.begin(), shut.end()));
    }
  }
  std::cerr << "yelt-cli: " << kUsage << "\n";
  return kExitUsage;
}

}  // namespace yelt::engine
