// OBJ to glb of generated grids: the engine against assimp's own command-line
// exporter on the same file, in the same run. A small mesh (a 0.16 MB OBJ,
// nine rounds, the order alternating from round to round) shows what starting
// costs; 0.1, 1 and 5 million triangles show how time and memory grow. Prints
// wall time and peak memory of each, and their ratios with their spread.
// Reading the OBJ in double precision (so that positions far from the origin
// keep their detail) costs time: at 1 million triangles the engine took 0.44
// of assimp's time after that change, 0.33 before it.
//
//   engine_mesh_bench SCRATCH_DIR [small]     ("small": the small mesh only)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "paired_runs.h"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

Measure run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);  // or the child prints what is still buffered
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

void write_grid(const fs::path& path, int n) {
  std::ofstream out(path);
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) out << "v " << x << ' ' << ((x * 7 + y * 3) % 5) * 0.1 << ' ' << y << '\n';
  }
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) out << "vt " << x / static_cast<double>(n) << ' ' << y / static_cast<double>(n) << '\n';
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x + 1;
      out << "f " << a << '/' << a << ' ' << a + n + 1 << '/' << a + n + 1 << ' ' << a + n + 2 << '/' << a + n + 2 << ' '
          << a + 1 << '/' << a + 1 << '\n';
    }
  }
}

struct Pair {
  Measure engine;
  Measure assimp;
  double output_mb = 0;
};

// One conversion of a 2*n*n triangle grid by each, assimp first when asked.
Pair convert_grid(const fs::path& dir, int n, bool assimp_first = false) {
  const fs::path input = dir / ("grid" + std::to_string(n) + ".obj");
  if (!fs::exists(input)) write_grid(input, n);
  const fs::path engine_out = dir / "engine" / "artifact.glb";
  fs::create_directories(engine_out.parent_path());
  fs::remove(engine_out);
  std::ofstream(dir / "request.json") << R"({"dst_format":"glb","input":{"path":")" << input.string()
                                      << R"("},"job_id":"bench","output":{"path":")" << engine_out.string()
                                      << R"("},"params":{},"schema_version":1,"src_format":"obj"})";
  Pair pair;
  auto run_assimp = [&] { pair.assimp = run({"assimp", "export", input.string(), (dir / "assimp.glb").string(), "-fglb2"}); };
  if (assimp_first) run_assimp();
  pair.engine = run({YELT_ENGINE, "convert", "--request", (dir / "request.json").string(), "--result",
                     (dir / "result.json").string()});
  if (!assimp_first) run_assimp();
  pair.output_mb = fs::exists(engine_out) ? fs::file_size(engine_out) / 1e6 : 0.0;
  return pair;
}

void print(const char* label, const Pair& p) {
  std::printf("%-14s yelt-cli %6.2f s %6.0f MB (exit %d) | assimp export %6.2f s %6.0f MB (exit %d) | "
              "time yelt/assimp %.2f, memory yelt/assimp %.2f\n",
              label, p.engine.seconds, p.engine.peak_kib / 1024.0, p.engine.status, p.assimp.seconds,
              p.assimp.peak_kib / 1024.0, p.assimp.status, p.engine.seconds / p.assimp.seconds,
              static_cast<double>(p.engine.peak_kib) / p.assimp.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_mesh_bench SCRATCH_DIR\n");
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "engine-mesh-bench";
  fs::create_directories(dir);
  bool ok = true;

  // Small: a 5,000-triangle grid, where starting up is most of the work.
  constexpr int kSmallRounds = 9;
  std::vector<double> engine_s, assimp_s, engine_mb, assimp_mb, time_ratio, memory_ratio;
  for (int i = 0; i < kSmallRounds; ++i) {
    const Pair p = convert_grid(dir, 50, i % 2 == 1);
    ok = ok && p.engine.status == 0 && p.assimp.status == 0;
    engine_s.push_back(p.engine.seconds);
    assimp_s.push_back(p.assimp.seconds);
    engine_mb.push_back(p.engine.peak_kib / 1024.0);
    assimp_mb.push_back(p.assimp.peak_kib / 1024.0);
    time_ratio.push_back(p.engine.seconds / p.assimp.seconds);
    memory_ratio.push_back(static_cast<double>(p.engine.peak_kib) / p.assimp.peak_kib);
  }
  using yelt::bench::median;
  const auto [time_low, time_high] = std::minmax_element(time_ratio.begin(), time_ratio.end());
  const auto [memory_low, memory_high] = std::minmax_element(memory_ratio.begin(), memory_ratio.end());
  std::printf("small (5,000 triangles, %.2f MB OBJ), median of %d: yelt-cli %.2f s %.1f MB | assimp export %.2f s %.1f MB "
              "| time yelt/assimp %.2f (rounds %.2f-%.2f), memory yelt/assimp %.3f (rounds %.3f-%.3f)\n",
              fs::file_size(dir / "grid50.obj") / 1e6, kSmallRounds, median(engine_s), median(engine_mb), median(assimp_s),
              median(assimp_mb), median(time_ratio), *time_low, *time_high, median(memory_ratio), *memory_low,
              *memory_high);
  if (argc > 2 && std::string(argv[2]) == "small") {
    if (!std::getenv("KEEP")) fs::remove_all(dir);
    return ok ? 0 : 1;
  }

  // Growth: 0.1, 1 and 5 million triangles.
  std::vector<Pair> grown;
  for (const auto& [label, n] : std::vector<std::pair<const char*, int>>{{"0.1 M", 224}, {"1 M", 707}, {"5 M", 1581}}) {
    grown.push_back(convert_grid(dir, n));
    ok = ok && grown.back().engine.status == 0 && grown.back().assimp.status == 0;
    print(label, grown.back());
  }
  std::printf("yelt-cli 5 M against 1 M: time %.2fx, memory %.2fx (linear: 5x)\n",
              grown[2].engine.seconds / grown[1].engine.seconds,
              static_cast<double>(grown[2].engine.peak_kib) / grown[1].engine.peak_kib);
  if (!std::getenv("KEEP")) fs::remove_all(dir);
  return ok ? 0 : 1;
}
