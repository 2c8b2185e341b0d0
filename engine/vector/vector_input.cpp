/*
 * Checks an input path against its format before GDAL sees it, opens the input with only that
 * format's read drivers, and measures its size on disk. check_vector_input answers a one-line
 * reason instead of throwing, and reads through ConfinedFolder beneath the input's folder.
 * open_vector_input records a failure in OpenedInput::error, and for GeoJSON it explains the
 * refusal from the GdalMessages collected during the open. vector_input_size counts only files it
 * can open beneath the input's folder.
 */
#include "vector_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/ascii_text.h"
#include "common/errno_text.h"
#include "confined_files.h"
#include "confined_input.h"
#include "file_reads.h"
#include "input_folder.h"
#include "shapefile_members.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

namespace {

std::string expected_extensions(const FormatInfo& format) {
  std::string out;
  for (std::size_t i = 0; i < format.extensions.size(); ++i) {
    // This joins the extensions as an English list. For {".geojson", ".json"}, i=1 and i+1 equals
    // the size, so the result is ".geojson or .json". Three extensions give ".a, .b or .c".
    if (i > 0) out += i + 1 == format.extensions.size() ? " or " : ", ";
    out += format.extensions[i];
  }
  return out;
}

// Why the GeoJSON reader refused `name`, in the engine's words; empty when nothing is known. TopoJSON is
// JSON too, and shared under the same .json names: it is named for what it is, not called damaged. The
// reader's own "Failed to read GeoJSON data" follows a JSON error that says where the text breaks.
std::string why_not_geojson(const std::string& name, const GdalMessages& messages) {
  // The null-terminated list makes identification ask only the TopoJSON driver. Doing this first
  // stops a TopoJSON file being reported as broken JSON.
  const char* const topojson[] = {"TopoJSON", nullptr};
  if (GDALIdentifyDriverEx(name.c_str(), GDAL_OF_VECTOR, topojson, nullptr) != nullptr) {
    return "it is a TopoJSON file, which this program does not read";
  }
  // Any other last error is passed through as it stands. An empty one becomes the caller's
  // "damaged or of another kind" text.
  if (messages.last_error() != "Failed to read GeoJSON data") return messages.last_error();
  for (const std::string& message : messages.warnings()) {
    unsigned long line = 0;
    unsigned long character = 0;
    if (std::sscanf(message.c_str(), "At line %lu, character %lu:", &line, &character) == 2) {
      return "it is not valid JSON (line " + std::to_string(line) + ", character " + std::to_string(character) + ")";
    }
  }
  return "it is not valid JSON";
}

}  // namespace

std::string display_name(const fs::path& path) {
  // A path with a trailing separator, such as "data/x.gdb/", is named "x.gdb", the same as
  // vector_format_for_path sees it.
  const fs::path named = path.has_filename() ? path : path.parent_path();
  return named.filename().string();
}

std::string check_vector_input(const fs::path& input, const FormatInfo& format) {
  const std::string name = display_name(input);
  std::error_code ec;
  const fs::file_status status = fs::status(input, ec);
  // A status error and a missing path give the same "not found" line.
  if (ec || !fs::exists(status)) return "input not found: " + name;

  const fs::path named = input.has_filename() ? input : input.parent_path();
  const std::string extension = ascii_lower(named.extension().string());
  // The extension is checked without regard to case, and before the kind of entry, so "a.txt" gets
  // the wrong-extension line even when it is a folder.
  if (std::find(format.extensions.begin(), format.extensions.end(), extension) == format.extensions.end()) {
    return "wrong extension: " + name + " is not a " + std::string(format.display_name) + " input (expected " +
           expected_extensions(format) + ")";
  }

  if (format.folder_input) {
    if (!fs::is_directory(status)) {
      return "a " + std::string(format.display_name) + " is a folder, but " + name + " is a file";
    }
    const auto names = ConfinedFolder(input_folder_of(input)).list(name);
    if (!names) {
      // Only EXDEV and ELOOP are reported as leaving the folder. Any other errno is shown as its
      // text.
      if (errno == EXDEV || errno == ELOOP) return "input " + name + " lies outside the input's folder and is not read";
      return "cannot read input folder " + name + ": " + errno_text(errno);
    }
    // A folder is accepted only if it has at least one entry ending in .gdbtable, in any case.
    const bool has_table = std::any_of(names->begin(), names->end(), [](const std::string& entry) {
      return ascii_lower(fs::path(entry).extension().string()) == ".gdbtable";
    });
    if (!has_table) return "input folder " + name + " holds no geodatabase tables";
    return {};
  }

  if (fs::is_directory(status)) {
    return "input " + name + " is a folder, expected a " + std::string(format.display_name) + " file";
  }
  if (!fs::is_regular_file(status)) return "input " + name + " is not a regular file";
  // Read beneath the input's folder, as the reader will: not whatever the path leads to now.
  const ConfinedFolder folder(input_folder_of(input));
  const ConfinedFile file = folder.open(name);
  switch (file.status) {
    case ConfinedOpen::kOpened: break;
    case ConfinedOpen::kOutside: return "input " + name + " lies outside the input's folder and is not read";
    case ConfinedOpen::kProgramFile: return "input " + name + " is one of this program's own files and is not read";
    case ConfinedOpen::kMissing: return "input not found: " + name;
    case ConfinedOpen::kNotAFile: return "input " + name + " is not a regular file";
    case ConfinedOpen::kFailed: return "cannot read input " + name + ": " + file.reason;
  }
  // An empty file is refused before any read. Reading one byte at offset 0 then shows that the
  // opened descriptor can actually be read.
  if (file.size == 0) return "input file is empty: " + name;
  char first = 0;
  if (read_at(file.fd.get(), &first, 1, 0).value_or(0) != 1) return "cannot read input " + name + ": " + errno_text(errno);
  if (format.name == kShp) {
    // Only a missing side file, or one that is not a regular file, counts as lacking; other open
    // outcomes do not stop the check. The .shx is checked before the .dbf, so only the first one
    // absent is named.
    const auto lacks = [&](const char* extension) {
      const ConfinedOpen member = open_shapefile_member(folder, name, extension).status;
      return member == ConfinedOpen::kMissing || member == ConfinedOpen::kNotAFile;
    };
    if (lacks(".shx")) return "shapefile " + name + " lacks its .shx index file";
    if (lacks(".dbf")) return "shapefile " + name + " lacks its .dbf attribute file";
  }
  return {};
}

OpenedInput open_vector_input(const fs::path& input, const FormatInfo& format, const GdalMessages& messages) {
  OpenedInput opened;
  const std::string name = confined_gdal_name(input, format);
  if (format.name == kKml || format.name == kKmz) {
    // The scan runs before GDAL opens the input, so if it throws, the open never happens. The
    // third argument is the label used in messages.
    opened.kml = scan_kml(name, format.name == kKmz, display_name(input) + " as " + std::string(format.display_name));
  }
  opened.dataset.reset(GDALDataset::Open(name.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                         format.read_drivers.data(), nullptr, nullptr));
  if (!opened.dataset) {
    std::string reason = format.name == kGeoJson ? why_not_geojson(name, messages) : messages.last_error();
    opened.error = "cannot read " + display_name(input) + " as " + std::string(format.display_name) +
                   (reason.empty() ? ": the file is damaged or of another kind" : ": " + reason);
  }
  return opened;
}

std::uintmax_t vector_input_size(const fs::path& input, const FormatInfo& format) {
  // Counted beneath the input's folder: a file linked out of it is not the input's.
  const ConfinedFolder folder(input_folder_of(input));
  const std::string name = display_name(input);
  const auto size_of = [&](const std::string& relative) -> std::uintmax_t {
    const ConfinedFile file = folder.open(relative);
    // A file that cannot be opened, or lies outside the folder, counts as 0 and is not an error.
    return file.status == ConfinedOpen::kOpened ? file.size : 0;
  };
  std::uintmax_t total = 0;
  if (format.folder_input) {
    // Beneath the folder itself: a table linked to a folder beside it is not the input's.
    const ConfinedFolder own(input.has_filename() ? input : input.parent_path());
    for (const std::string& entry : own.list(".").value_or(std::vector<std::string>())) {
      const ConfinedFile file = own.open(entry);
      if (file.status == ConfinedOpen::kOpened) total += file.size;
    }
    return total;
  }
  if (format.name == kShp) {
    // The shapefile is the .shp with its side files of the same stem; other files of that stem are not part of it.
    static const std::set<std::string> side_files = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qpj", ".sbn",
                                                     ".sbx", ".fbn", ".fbx", ".ain", ".aih", ".atx", ".ixs",
                                                     ".mxs", ".xml"};
    const std::string stem = fs::path(name).stem().string();
    for (const std::string& entry : folder.list(".").value_or(std::vector<std::string>())) {
      fs::path member = entry;
      // "roads.shp.xml" becomes "roads.shp", with stem "roads" and extension ".shp", so it is
      // counted. "roads.xml" becomes "roads" with no extension, so it is not. The stem comparison
      // is case-sensitive, but the extension comparison is not.
      if (ascii_lower(member.extension().string()) == ".xml") member = member.stem();  // x.shp.xml metadata
      if (member.stem().string() == stem && side_files.count(ascii_lower(member.extension().string())) > 0) {
        total += size_of(entry);
      }
    }
    return total;
  }
  // Every other format is just the one file.
  return size_of(name);
}

}  // namespace yelt::engine::vector
