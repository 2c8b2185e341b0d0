// GeoJSON -> shapefile of 100,000 generated polygons with the vector converter, against `ogr2ogr` on the same
// file in the same run, both timed from outside by farm-bench (wall time and peak memory of each run).
// Usage: vector_bench [scratch folder]            the whole comparison
//        vector_bench convert INPUT OUTPUT         one conversion (what farm-bench times)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vector_conversion.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFeatures = 100000;

void write_features(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << R"({"type":"FeatureCollection","features":[)";
  char buffer[512];
  for (int i = 0; i < kFeatures; ++i) {
    const double x = 116.0 + (i % 400) * 0.0025;
    const double y = 39.0 + (i / 400) * 0.0025;
    const double d = 0.001;
    std::snprintf(buffer, sizeof buffer,
                  R"(%s{"type":"Feature","properties":{"id":%d,"name":"地块 %d 号","area":%.3f},)"
                  R"("geometry":{"type":"Polygon","coordinates":[[[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],)"
                  R"([%.6f,%.6f]]]}})",
                  i == 0 ? "" : ",", i, i, 1000.0 + i * 0.5, x, y, x + d, y, x + d, y + d, x, y + d, x, y);
    out << buffer;
  }
  out << "]}";
}

int convert_once(const fs::path& input, const fs::path& output) {
  try {
    const auto summary = yelt::engine::vector::convert(input, "geojson", "shp", output, nlohmann::json::object(), {});
    return summary.at("feature_count") == kFeatures ? 0 : 1;
  } catch (const yelt::engine::EngineError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "convert") return convert_once(argv[2], argv[3]);

  const fs::path scratch = fs::path(argc > 1 ? argv[1] : "/tmp") / ("vector-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path input = scratch / "features.geojson";
  write_features(input);
  std::printf("input: %d polygons, %.1f MB of GeoJSON\n", kFeatures, fs::file_size(input) / 1e6);

  const fs::path self = fs::canonical("/proc/self/exe");
  // Both write a UTF-8 shapefile and remove the previous run's output first, so each run does the same work.
  // (The scratch path must not hold blanks or quotes: it is pasted into shell words.)
  const std::string ours = "sh -c 'rm -f " + (scratch / "ours").string() + ".*; exec " + self.string() +
                           " convert " + input.string() + " " + (scratch / "ours.shp").string() + "'";
  const std::string theirs = "sh -c 'rm -f " + (scratch / "ogr").string() + ".*; exec ogr2ogr -lco ENCODING=UTF-8 " +
                             (scratch / "ogr.shp").string() + " " + input.string() + "'";
  const std::string command = "farm-bench -n 5 --timeout 600 --vs \"" + theirs + "\" -- " + ours;
  std::printf("A = vector converter, B = ogr2ogr\n");
  std::fflush(stdout);
  const int status = std::system(command.c_str());

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status == 0 ? 0 : 1;
}
