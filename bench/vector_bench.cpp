// With the vector converter, against `ogr2ogr` on the same file in the same run, both timed from outside by
// farm-bench (wall time and peak memory of each run):
//   GeoJSON -> shapefile of 100,000 generated polygons;
//   GeoJSON -> KML of 200,000 generated points with names, descriptions, times and data.
// Usage: vector_bench [scratch folder] [shp|kml]        the comparisons (both when none is named)
//        vector_bench convert INPUT OUTPUT COUNT         one conversion (what farm-bench times)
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
constexpr int kPoints = 200000;

void write_points(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << R"({"type":"FeatureCollection","features":[)";
  char buffer[512];
  for (int i = 0; i < kPoints; ++i) {
    std::snprintf(buffer, sizeof buffer,
                  R"(%s{"type":"Feature","properties":{"name":"站点 %d","description":"第 %d 号观测点",)"
                  R"("timestamp":"2007-01-%02dT%02d:%02d:02Z","value":%.2f},)"
                  R"("geometry":{"type":"Point","coordinates":[%.6f,%.6f]}})",
                  i == 0 ? "" : ",", i, i, 1 + i % 28, i % 24, i % 60, i * 0.25, 116.0 + (i % 500) * 0.001,
                  39.0 + (i / 500) * 0.001);
    out << buffer;
  }
  out << "]}";
}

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

int convert_once(const fs::path& input, const fs::path& output, int count) {
  try {
    const std::string target = output.extension().string().substr(1);
    const auto summary = yelt::engine::vector::convert(input, "geojson", target, output, nlohmann::json::object(), {});
    return summary.at("feature_count") == count ? 0 : 1;
  } catch (const yelt::engine::EngineError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}


// Times the converter against ogr2ogr; both remove the previous run's output first, so each run does the same work.
// (The scratch path must not hold blanks or quotes: it is pasted into shell words.)
int compare(const fs::path& scratch, const fs::path& input, const std::string& extension, int count,
            const std::string& ogr2ogr_options) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string ours = "sh -c 'rm -f " + (scratch / "ours").string() + ".*; exec " + self.string() +
                           " convert " + input.string() + " " + (scratch / ("ours." + extension)).string() + " " +
                           std::to_string(count) + "'";
  const std::string theirs = "sh -c 'rm -f " + (scratch / "ogr").string() + ".*; exec ogr2ogr " + ogr2ogr_options +
                             " " + (scratch / ("ogr." + extension)).string() + " " + input.string() + "'";
  const std::string command = "farm-bench -n 5 --timeout 600 --vs \"" + theirs + "\" -- " + ours;
  std::printf("A = vector converter, B = ogr2ogr %s\n", ogr2ogr_options.c_str());
  std::fflush(stdout);
  return std::system(command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "convert") return convert_once(argv[2], argv[3], std::atoi(argv[4]));

  const fs::path scratch = fs::path(argc > 1 ? argv[1] : "/tmp") / ("vector-bench-" + std::to_string(getpid()));
  const std::string only = argc > 2 ? argv[2] : "";
  fs::create_directories(scratch);
  int status = 0;
  if (only.empty() || only == "shp") {
    const fs::path input = scratch / "features.geojson";
    write_features(input);
    std::printf("input: %d polygons, %.1f MB of GeoJSON\n", kFeatures, fs::file_size(input) / 1e6);
    status |= compare(scratch, input, "shp", kFeatures, "-lco ENCODING=UTF-8");
    fs::remove(input);
  }
  if (only.empty() || only == "kml") {
    const fs::path input = scratch / "points.geojson";
    write_points(input);
    std::printf("input: %d named points, %.1f MB of GeoJSON\n", kPoints, fs::file_size(input) / 1e6);
    status |= compare(scratch, input, "kml", kPoints, "-f KML");
  }

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status == 0 ? 0 : 1;
}
