// Exporting a 1 GiB tile-set folder of about 10,000 files against `cp -r` of
// the same folder, both measured in the same run (median of 3, alternating).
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

namespace fs = std::filesystem;
using namespace yelt;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 10,000 tiles of 4 KiB to 212 KiB (mean ~105 KiB) in 100 folders, plus tileset.json.
uint64_t make_tileset(const fs::path& root) {
  std::mt19937_64 rng(11);
  std::vector<char> block(256 * 1024);
  for (auto& c : block) c = static_cast<char>(rng());
  uint64_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    const size_t size = (4 + static_cast<size_t>(i % 53) * 4) * 1024;
    const fs::path file = root / ("t" + std::to_string(i % 100)) / ("tile" + std::to_string(i) + ".b3dm");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
    total += size;
  }
  std::ofstream(root / "tileset.json") << R"({"asset":{"version":"1.0"},"root":{}})";
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "yelt-export-bench";
  fs::remove_all(scratch);
  const fs::path workspace = scratch / "jobs";
  const fs::path tiles = workspace / "job-1" / "1" / "tiles";
  std::printf("export: writing the tile set...\n");
  const uint64_t total = make_tileset(tiles);
  std::printf("export: %.2f GiB in 10,001 files\n", static_cast<double>(total) / (1 << 30));

  std::vector<double> ours, cp;
  for (int round = 0; round < 3; ++round) {
    const fs::path a = scratch / ("ours-" + std::to_string(round));
    const fs::path b = scratch / ("cp-" + std::to_string(round));
    auto start = Clock::now();
    auto exported = export_artifact_files(tiles.string(), a.string(), "3dtiles", false, {workspace});
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!exported) return std::printf("export failed: %s\n", exported.error().c_str()), 1;

    SpawnOptions copy;
    copy.program = "cp";
    copy.args = {"-r", tiles.string(), b.string()};
    start = Clock::now();
    auto child = ChildProcess::spawn(copy);
    if (!child || !child->wait().success()) return std::printf("cp -r failed\n"), 1;
    cp.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove_all(a);
    fs::remove_all(b);
  }
  const double t_ours = median(ours), t_cp = median(cp);
  std::printf("export_artifact_files %.3f s, cp -r %.3f s, ratio (cp time / ours) %.2f (goal >= 0.9)\n", t_ours, t_cp,
              t_cp / t_ours);
  fs::remove_all(scratch);
  return 0;
}
