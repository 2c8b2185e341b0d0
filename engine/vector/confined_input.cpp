#include "confined_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include "common/ascii_text.h"
#include "common/unique_fd.h"
#include "confined_files.h"
#include "engine_error.h"
#include "file_reads.h"
#include "input_folder.h"
#include "platform/openat2.h"
#include "shapefile_members.h"

namespace yelt::engine::vector {
namespace fs = std::filesystem;

namespace {

// The folder of the input being read; one input per run.
std::optional<ConfinedFolder>& current_folder() {
  static std::optional<ConfinedFolder> folder;
  return folder;
}

// For a folder input, its own name: GDAL names it and its tables through it,
// and nothing else is there.
std::string& folder_input_name() {
  static std::string name;
  return name;
}

// The part of a name after the prefix, as a path beneath the current folder;
// "." for the folder itself. None for a name beside a folder input.
std::optional<std::string> relative_name(const char* name) {
  std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
  const std::string_view prefix(kConfinedPrefix);
  if (text.substr(0, prefix.size() - 1) == prefix.substr(0, prefix.size() - 1)) text.remove_prefix(prefix.size() - 1);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (const std::string& own = folder_input_name(); !own.empty()) {
    if (text.substr(0, own.size()) != own || (text.size() > own.size() && text[own.size()] != '/')) return std::nullopt;
    text.remove_prefix(own.size());
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  }
  return text.empty() ? std::string(".") : std::string(text);
}

// Beneath the folder, links followed only while they stay inside it.
UniqueFd open_beneath(const char* name, uint64_t flags) {
  const auto& folder = current_folder();
  const auto relative = relative_name(name);
  if (!folder || !relative) {
    errno = ENOENT;
    return UniqueFd();
  }
  return UniqueFd(openat2_fd(folder->descriptor(), relative->c_str(), flags | O_CLOEXEC,
                             RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
}

struct Handle {
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t position = 0;
  bool at_end = false;
};

int stat_file(void*, const char* name, VSIStatBufL* out, int) {
  const UniqueFd fd = open_beneath(name, O_PATH);
  if (!fd) return -1;
  return ::fstat64(fd.get(), out) == 0 ? 0 : -1;
}

char** read_dir(void*, const char* name, int max_files) {
  const auto& folder = current_folder();
  const auto relative = relative_name(name);
  if (!folder || !relative) return nullptr;
  const auto names = folder->list(*relative, max_files > 0 ? static_cast<size_t>(max_files) : 0);
  if (!names) return nullptr;
  CPLStringList list;
  for (const std::string& entry : *names) list.AddString(entry.c_str());
  return list.StealList();
}

void* open_file(void*, const char* name, const char* access) {
  // Inputs are only read.
  if (access == nullptr || std::string_view(access).find_first_of("wa+") != std::string_view::npos) {
    errno = EACCES;
    return nullptr;
  }
  const auto& folder = current_folder();
  const auto relative = relative_name(name);
  if (!folder || !relative) {
    errno = ENOENT;
    return nullptr;
  }
  ConfinedFile file = folder->open(*relative);
  if (file.status != ConfinedOpen::kOpened) {
    errno = file.status == ConfinedOpen::kOutside || file.status == ConfinedOpen::kProgramFile ? EACCES : ENOENT;
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->fd = std::move(file.fd);
  handle->size = file.size;
  return handle.release();
}

vsi_l_offset tell(void* file) { return static_cast<Handle*>(file)->position; }

int seek(void* file, vsi_l_offset offset, int whence) {
  auto* h = static_cast<Handle*>(file);
  if (whence == SEEK_SET) {
    h->position = offset;
  } else if (whence == SEEK_CUR) {
    h->position += offset;
  } else if (whence == SEEK_END) {
    h->position = h->size + offset;
  } else {
    return -1;
  }
  h->at_end = false;
  return 0;
}

size_t read(void* file, void* buffer, size_t size, size_t count) {
  auto* h = static_cast<Handle*>(file);
  if (size == 0 || count == 0) return 0;
  const size_t wanted = size * count;
  const auto done = read_at(h->fd.get(), static_cast<char*>(buffer), wanted, h->position);
  if (!done) return 0;
  h->position += *done;
  if (*done < wanted) h->at_end = true;
  return *done / size;
}

int at_end(void* file) { return static_cast<Handle*>(file)->at_end ? 1 : 0; }

int close_file(void* file) {
  delete static_cast<Handle*>(file);
  return 0;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    VSIFilesystemPluginCallbacksStruct* callbacks = VSIAllocFilesystemPluginCallbacksStruct();
    callbacks->stat = stat_file;
    callbacks->read_dir = read_dir;
    callbacks->open = open_file;
    callbacks->tell = tell;
    callbacks->seek = seek;
    callbacks->read = read;
    callbacks->eof = at_end;
    callbacks->close = close_file;
    VSIInstallPluginHandler(kConfinedPrefix, callbacks);
    static VSIFilesystemPluginCallbacksStruct* const kept = callbacks;  // for as long as the handler
    (void)kept;
  });
}

}  // namespace

std::string confined_gdal_name(const fs::path& input, const FormatInfo& format) {
  install_handler();
  auto& folder = current_folder();
  folder.emplace(input_folder_of(input));
  const fs::path named = input.has_filename() ? input : input.parent_path();
  const std::string name = named.filename().string();
  const ConfinedOpen named_status = folder->open(name).status;
  if (named_status == ConfinedOpen::kOutside) {
    throw EngineError("input " + name + " lies outside the input's folder and is not read");
  }
  if (named_status == ConfinedOpen::kProgramFile) {
    throw EngineError("input " + name + " is one of this program's own files and is not read");
  }
  folder_input_name().clear();
  if (format.folder_input) {
    // Its tables are read beneath the folder itself: one that links to a
    // folder beside it is not there.
    folder.emplace(named);
    folder_input_name() = name;
  }
  if (format.name == kShp) {
    // A side file that leads elsewhere would bring another file's attributes,
    // index or coordinate system into the output.
    for (const char* extension : {".shx", ".dbf", ".prj", ".cpg", ".SHX", ".DBF", ".PRJ", ".CPG"}) {
      const std::string member = fs::path(name).replace_extension(extension).string();
      const ConfinedOpen status = folder->open(member).status;
      if (status == ConfinedOpen::kOutside || status == ConfinedOpen::kProgramFile) {
        throw EngineError(member_refused_text(name, member, status));
      }
    }
  } else if (format.folder_input) {
    // A table that leads elsewhere is not read, and the line says which one rather than that nothing was found.
    // The folder held is the geodatabase itself by now.
    for (const std::string& entry : folder->list(".").value_or(std::vector<std::string>())) {
      const std::string extension = ascii_lower(fs::path(entry).extension().string());
      if (extension != ".gdbtable" && extension != ".gdbtablx") continue;
      const ConfinedOpen status = folder->open(entry).status;
      if (status == ConfinedOpen::kOutside) {
        throw EngineError("geodatabase " + name + ": its " + entry + " lies outside the input's folder and is not read");
      }
      if (status == ConfinedOpen::kProgramFile) {
        throw EngineError("geodatabase " + name + ": its " + entry +
                          " is one of this program's own files and is not read");
      }
    }
  }
  return kConfinedPrefix + name;
}

}  // namespace yelt::engine::vector
