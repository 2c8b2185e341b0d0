// OBJ to glb of a generated mesh of about a million triangles: the engine
// against assimp's own command-line exporter on the same file, in the same
// run. Prints wall time and peak memory of each, and their ratios.
//
//   engine_mesh_bench SCRATCH_DIR [GRID_N]
//
// GRID_N (default 707) makes a grid of 2*N*N triangles.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_mesh_bench SCRATCH_DIR [GRID_N]\n");
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "engine-mesh-bench";
  const int n = argc > 2 ? std::stoi(argv[2]) : 707;
  fs::create_directories(dir);
  const fs::path input = dir / "grid.obj";
  write_grid(input, n);
  const fs::path engine_out = dir / "engine" / "artifact.glb";
  fs::create_directories(engine_out.parent_path());
  std::ofstream(dir / "request.json") << R"({"dst_format":"glb","input":{"path":")" << input.string()
                                      << R"("},"job_id":"bench","output":{"path":")" << engine_out.string()
                                      << R"("},"params":{},"schema_version":1,"src_format":"obj"})";

  const Measure engine = run({YELT_ENGINE, "convert", "--request", (dir / "request.json").string(), "--result",
                              (dir / "result.json").string()});
  const Measure assimp = run({"assimp", "export", input.string(), (dir / "assimp.glb").string(), "-fglb2"});
  std::printf("input: %d triangles, %.1f MB OBJ\n", 2 * n * n, fs::file_size(input) / 1e6);
  std::printf("yelt-cli       : %.2f s, peak %.0f MB, exit %d, output %.1f MB\n", engine.seconds, engine.peak_kib / 1024.0,
              engine.status, fs::exists(engine_out) ? fs::file_size(engine_out) / 1e6 : 0.0);
  std::printf("assimp export  : %.2f s, peak %.0f MB, exit %d, output %.1f MB\n", assimp.seconds, assimp.peak_kib / 1024.0,
              assimp.status, fs::exists(dir / "assimp.glb") ? fs::file_size(dir / "assimp.glb") / 1e6 : 0.0);
  std::printf("time ratio assimp/yelt-cli: %.2f (above 1: the engine is faster)\n", assimp.seconds / engine.seconds);
  std::printf("memory ratio yelt-cli/assimp: %.2f\n", static_cast<double>(engine.peak_kib) / assimp.peak_kib);
  if (!std::getenv("KEEP")) fs::remove_all(dir);
  return engine.status == 0 && assimp.status == 0 ? 0 : 1;
}
