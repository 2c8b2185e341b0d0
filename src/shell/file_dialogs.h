// The native file dialogs behind one interface: the window supplies the real
// ones, tests a scripted stand-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace yelt {

enum class FileDialogKind { kPickFile, kPickFolder, kSaveFile };

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kPickFile;
  std::string title;
  std::vector<FileDialogFilter> filters;
  std::optional<std::string> folder;     // where the dialog opens
  std::optional<std::string> file_name;  // proposed name of a save dialog
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Blocks the calling worker thread until the user has chosen; none when
  // cancelled. The choice is an absolute local path, or a URL for a location
  // that has no local path.
  virtual std::optional<std::string> show(const FileDialogRequest& request) = 0;
};

}  // namespace yelt
