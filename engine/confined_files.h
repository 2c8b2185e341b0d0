// Opening files that an input names (buffers, images, textures) only from
// inside the input's own folder tree: links and ".." are followed by the
// kernel, which refuses any step that leaves the folder. For an agent's job
// the program's own folders are shut as well, wherever the tree lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace yelt::engine {

enum class ConfinedOpen {
  kOpened,
  kOutside,      // absolute, or leaves the folder through ".." or a link
  kProgramFile,  // one of the program's own files (see shut_folders), wherever it lies
  kMissing,
  kNotAFile,     // a folder, device or pipe
  kFailed,       // any other error; `reason` says which
};

struct ConfinedFile {
  ConfinedOpen status = ConfinedOpen::kFailed;
  UniqueFd fd;
  uint64_t size = 0;
  std::string reason;  // the system's text when kFailed
};

class ConfinedFolder {
 public:
  // Throws EngineError when the folder cannot be opened.
  explicit ConfinedFolder(const std::filesystem::path& folder);

  // `relative` as the input wrote it (already percent-decoded), resolved
  // beneath the folder. Never blocks on a pipe.
  ConfinedFile open(const std::string& relative) const;

  // The names in the folder `relative` beneath this one ("." for itself),
  // without "." and ".."; nothing when it cannot be opened as a folder there.
  // At most `limit` names when `limit` is not 0.
  std::optional<std::vector<std::string>> list(const std::string& relative, size_t limit = 0) const;

  // The open folder, for look-ups that must resolve beneath it too.
  int descriptor() const { return folder_.get(); }

 private:
  UniqueFd folder_;
};

// From now on no file is opened that lies in one of `folders` (a folder
// there that does not exist is left out), nor one that is a file of theirs
// by device and inode (a hard link to it elsewhere). They are the program's
// own: its database, the job workspace and the runtime folder. Throws
// EngineError when a folder is there but cannot be looked at.
void shut_folders(const std::vector<std::filesystem::path>& folders);

// At most `limit` bytes from the start of the file; throws EngineError naming
// `name` when reading fails.
std::string read_confined(const ConfinedFile& file, uint64_t limit, const std::string& name);

}  // namespace yelt::engine
