// Exporting a 1 GiB tile-set folder of about 10,000 files against `cp -r` of
// the same folder, in five rounds whose order alternates; the ratio is taken
// per round.
// Usage: export_bench [scratch folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jobs/exports/export_files.h"
#include "platform/child_process.h"
#include "paired_runs.h"

namespace fs = std::filesystem;
using namespace yelt;
using namespace yelt::bench;

namespace {

// 10,000 tiles of 4 KiB to 212 KiB (mean ~105 KiB) in 100 folders, plus tileset.json.
uint64_t make_tileset(const fs::path& root) {
  // The fixed seed and one reused 256 KiB block make every run write the same bytes.
  std::mt19937_64 rng(11);
  std::vector<char> block(256 * 1024);
  for (auto& c : block) c = static_cast<char>(rng());
  uint64_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    // Sizes cycle in 4 KiB steps over 53 values: i=0 gives 4 KiB and i=52 gives 212 KiB.
    const size_t size = (4 + static_cast<size_t>(i % 53) * 4) * 1024;
    const fs::path file = root / ("t" + std::to_string(i % 100)) / ("tile" + std::to_string(i) + ".b3dm");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
    total += size;
  }
  // tileset.json is not added to total.
  std::ofstream(root / "tileset.json") << R"({"asset":{"version":"1.0"},"root":{}})";
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "yelt-export-bench";
  fs::remove_all(scratch);
  const fs::path workspace = scratch / "jobs";
  // The tiles lie inside workspace, which is also passed to export_artifact_files as its last
  // argument.
  const fs::path tiles = workspace / "job-1" / "1" / "tiles";
  std::printf("export: writing the tile set...\n");
  const uint64_t total = make_tileset(tiles);
  std::printf("export: %.2f GiB in 10,001 files\n", static_cast<double>(total) / (1 << 30));

  int round = 0;
  // round is advanced only in cp, so the destination names of the two commands share one number
  // per pair.
  auto ours = [&]() -> double {
    const fs::path a = scratch / ("ours-" + std::to_string(round));
    const auto start = Clock::now();
    auto exported = export_artifact_files(tiles.string(), a.string(), "3dtiles", false, {workspace});
    // The time is read before the copy is removed, so the deletion is not timed; -1 marks a failed
    // run, which makes run_pairs report failure.
    const double took = seconds_since(start);
    if (!exported) return std::printf("export failed: %s\n", exported.error().c_str()), -1;
    fs::remove_all(a);
    return took;
  };
  auto cp = [&]() -> double {
    const fs::path b = scratch / ("cp-" + std::to_string(round++));
    SpawnOptions copy;
    copy.program = "cp";
    copy.args = {"-r", tiles.string(), b.string()};
    const auto start = Clock::now();
    auto child = ChildProcess::spawn(copy);
    if (!child || !child->wait().success()) return std::printf("cp -r failed\n"), -1;
    const double took = seconds_since(start);
    fs::remove_all(b);
    return took;
  };
  PairedRuns runs;
  if (!run_pairs(5, ours, cp, runs)) return 1;
  std::printf("export: export_artifact_files median %.3f s, cp -r median %.3f s, 5 rounds, order alternating\n",
              median(runs.ours), median(runs.anchor));
  // The ratio is cp time over ours: cp 2.0 s against ours 2.2 s gives 0.91, just above the goal.
  print_spread("export: ratio (cp time / ours)",
               ratio_spread(runs, [](double o, double anchor) { return anchor / o; }), "(goal >= 0.9)");
  fs::remove_all(scratch);
  return 0;
}
