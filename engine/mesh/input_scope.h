// The input's own folder tree: the only place a mesh conversion reads files
// from, so that a model cannot pull any other readable file into its output.
// Files are opened beneath the folder by the kernel (see confined_files.h),
// the same way the glTF container reads its buffers and images.
#pragma once

#include <assimp/DefaultIOSystem.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "confined_files.h"

namespace yelt::engine::mesh {

class InputScope {
 public:
  // The tree is the folder of `input`. Throws EngineError when it cannot be opened.
  explicit InputScope(const std::filesystem::path& input);

  // The folder as given, made absolute.
  const std::filesystem::path& root() const { return given_; }
  // `path` as readers name files (absolute, or relative to the current
  // folder), opened only when it lies inside the tree, its links resolved.
  ConfinedFile open(const std::filesystem::path& path) const;
  // Relative form of a path inside the tree, for messages.
  std::string shown(const std::filesystem::path& path) const;

  // Paths the readers asked for and were refused, relative to the model's
  // folder, each once: outside the tree (kOutside) or one of the program's
  // own files (kProgramFile).
  struct Refused {
    std::string path;
    ConfinedOpen why = ConfinedOpen::kOutside;
  };
  const std::vector<Refused>& refused() const { return refused_; }
  void refuse(const std::filesystem::path& path, ConfinedOpen why = ConfinedOpen::kOutside);

 private:
  // `path` relative to the folder, or none when it names a place outside it.
  std::optional<std::filesystem::path> beneath(const std::filesystem::path& path) const;

  std::filesystem::path given_;
  std::filesystem::path resolved_;  // the same folder, its links resolved
  ConfinedFolder folder_;
  std::vector<Refused> refused_;
};

// Why a file a model names was refused, for messages: "lies outside the
// input's folder" or "is one of this program's own files".
std::string refusal_text(ConfinedOpen why);

// assimp's file access confined to the tree: a file outside it is not there.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
 public:
  explicit ConfinedIOSystem(InputScope& scope) : scope_(scope) {}
  // `file` reads as `bytes` (which outlive the reading) in place of what it holds.
  void replace(const std::filesystem::path& file, const std::string* bytes);
  bool Exists(const char* file) const override;
  Assimp::IOStream* Open(const char* file, const char* mode = "rb") override;

 private:
  bool is_replaced(const char* file) const;

  InputScope& scope_;
  std::filesystem::path replaced_;
  const std::string* replacement_ = nullptr;
};

}  // namespace yelt::engine::mesh
