/*
 * Checks that a job's output has the shape its format needs, and measures it. output_is_valid
 * dispatches on the lowercased format. glTF parses the JSON and resolves its buffers; a shapefile
 * needs every required companion file; other single-file formats need a regular file. Anything
 * else must be a directory holding tileset.json or layer.json. walk_artifact_files is the shared
 * recursive walk that refuses links and special files. walk_output_totals and measure_output use
 * it to sum sizes and count tile files.
 */
#include "jobs/artifacts/output_validation.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "common/ascii_text.h"
#include "common/errno_text.h"
#include "common/json_io.h"
#include "common/utf8.h"
#include "jobs/artifacts/shapefile_members.h"
#include "common/file_read.h"
#include "jobs/path_ops.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// Follows links; any error counts as not a directory.
bool is_directory_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Clamps at the uint64 maximum rather than wrapping.
void add_saturating(uint64_t& total, uint64_t amount) {
  total = amount > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                 : total + amount;
}

// Each required extension is looked up beside the main path. Only the .shp requirement, when the
// given path is itself the main file, is checked on that path directly.
bool shapefile_is_valid(const fs::path& path) {
  const fs::path main = shapefile_main_path(path);
  for (const char* ext : kShapefileRequiredExtensions) {
    // The main file itself when it is named .shp in any letter case.
    const bool present = (main == path && std::string_view(ext) == "shp") ? is_regular_file_followed(path)
                                                                          : find_shapefile_member(main, ext).has_value();
    if (!present) return false;
  }
  return true;
}

bool gltf_is_valid(const fs::path& path) {
  const auto content = read_whole_file(path);
  if (!content) return false;
  // glTF JSON has no byte-order mark and no repeated keys.
  const auto parsed = parse_json(*content, RepeatedKeys::kRefuse);
  if (!parsed) return false;
  const json& doc = *parsed;
  if (!doc.is_object()) return false;
  const auto asset = doc.find("asset");
  if (asset == doc.end() || !asset->is_object()) return false;
  const auto version = asset->find("version");
  // The version must be exactly the string "2.0".
  if (version == asset->end() || !version->is_string() || version->get<std::string>() != "2.0") return false;
  const auto buffers = doc.find("buffers");
  // At least one buffer is required.
  if (buffers == doc.end() || !buffers->is_array() || buffers->empty()) return false;
  return gltf_buffers_resolve(*buffers, path);
}

// A uri as a relative file path: both separators split it; empty and "."
// components are skipped; a root, a drive prefix or ".." refuses it.
bool relative_uri_components(const std::string& uri, std::vector<std::string>& out) {
  // "a\./b" gives "a", "b"; "a/../b" and "C:x/y" are refused. The drive-prefix test applies only
  // to the first component. On refusal, out may already hold some parts.
  if (uri.empty()) return false;
  if (uri[0] == '/' || uri[0] == '\\') return false;
  std::string part;
  bool first = true;
  auto flush = [&]() -> bool {
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return false;
    }
    first = false;
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.push_back(part);
    part.clear();
    return true;
  };
  for (char c : uri) {
    if (c == '/' || c == '\\') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  // The final flush handles the last component; a trailing separator only leaves an empty part,
  // which is skipped.
  return flush();
}

}  // namespace

// Case-insensitive match against the single-file formats.
bool is_file_output_format(std::string_view format) {
  static constexpr std::string_view kFileFormats[] = {"glb", "gltf", "shp", "geojson", "kml",
                                                      "kmz", "udb",  "udbx", "docx"};
  const std::string lower = ascii_lower(format);
  for (auto f : kFileFormats) {
    if (lower == f) return true;
  }
  return false;
}

bool is_gltf_format(std::string_view format) { return ascii_lower(format) == "gltf"; }

bool is_previewable_format(std::string_view format) {
  const std::string lower = ascii_lower(format);
  return lower == "glb" || lower == "gltf" || lower == "3dtiles";
}

// Inline "data:" uris (case-sensitive prefix) need no file. Every other uri must resolve, relative
// to the glTF file's folder, to a regular file. A buffer that is not an object or lacks a string
// uri fails the whole check.
bool gltf_buffers_resolve(const json& buffers, const fs::path& gltf_path) {
  if (!buffers.is_array()) return false;
  const fs::path folder = gltf_path.has_parent_path() ? gltf_path.parent_path() : fs::path(".");
  for (const auto& buffer : buffers) {
    if (!buffer.is_object()) return false;
    const auto uri_it = buffer.find("uri");
    if (uri_it == buffer.end() || !uri_it->is_string()) return false;
    const std::string uri = uri_it->get<std::string>();
    if (uri.size() >= 5 && uri.compare(0, 5, "data:") == 0) continue;
    std::vector<std::string> parts;
    if (!relative_uri_components(uri, parts)) return false;
    fs::path target = folder;
    for (const auto& p : parts) target /= p;
    if (!is_regular_file_followed(target)) return false;
  }
  return true;
}

// gltf and shp are tested before the general list because both appear in it too. Any other format,
// such as "3dtiles", must be a directory holding tileset.json; "cesium-terrain" must hold
// layer.json instead.
bool output_is_valid(const std::string& path_text_in, std::string_view format) {
  const fs::path path(path_text_in);
  const std::string lower = ascii_lower(format);
  if (lower == "gltf") return gltf_is_valid(path);
  if (lower == "shp") return shapefile_is_valid(path);
  if (is_file_output_format(lower)) return is_regular_file_followed(path);
  if (!is_directory_followed(path)) return false;
  return is_regular_file_followed(path / (lower == "cesium-terrain" ? "layer.json" : "tileset.json"));
}

// The extension must be non-empty valid UTF-8 and matches case-insensitively.
bool is_tile_content_file(const fs::path& path) {
  const std::string ext = name_extension(path);
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  static constexpr std::string_view kTileExtensions[] = {"b3dm", "i3dm", "pnts", "cmpt", "glb", "gltf", "terrain"};
  const std::string lower = ascii_lower(ext);
  for (auto e : kTileExtensions) {
    if (lower == e) return true;
  }
  return false;
}

// lstat does not follow links, so a link anywhere fails the whole walk. The first failure, from
// the walk or from on_file, stops it.
Status walk_artifact_files(const fs::path& path, const ArtifactWalkTexts& texts,
                           const std::function<Status(const fs::path&, const struct stat&)>& on_file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(std::string(texts.inspect) + " " + path_text(path) + ": " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("artifact must not contain symbolic links: " + path_text(path));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return fail("read artifact directory " + path_text(path) + ": " + ec.message());
    // increment(ec) records iteration errors instead of throwing; the error is reported after the
    // loop ends.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      YELT_TRY_STATUS(walk_artifact_files(it->path(), texts, on_file));
    }
    if (ec) return fail("read artifact entry: " + ec.message());
    return {};
  }
  if (S_ISREG(st.st_mode)) return on_file(path, st);
  return fail(std::string(texts.other_kind) + ": " + path_text(path));
}

// Sizes come from lstat's st_size, summed with saturation.
Status walk_output_totals(const fs::path& path, OutputTotals& totals) {
  static constexpr ArtifactWalkTexts kTexts{"inspect artifact", "artifact is neither a file nor a directory"};
  return walk_artifact_files(path, kTexts, [&](const fs::path& file, const struct stat& st) -> Status {
    add_saturating(totals.size_bytes, static_cast<uint64_t>(st.st_size));
    if (is_tile_content_file(file)) add_saturating(totals.tile_count, 1);
    return {};
  });
}

Result<OutputTotals> measure_output(const std::string& path) {
  OutputTotals totals;
  YELT_TRY_STATUS(walk_output_totals(fs::path(path), totals));
  // Outputs totalling zero bytes are refused, including a directory of only empty files.
  if (totals.size_bytes == 0) return fail("artifact is empty: " + to_valid_utf8(path));
  return totals;
}

}  // namespace yelt
