// The input's own folder tree: the only place a mesh conversion reads files
// from, so that a model cannot pull any other readable file into its output.
#pragma once

#include <assimp/DefaultIOSystem.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yelt::engine::mesh {

class InputScope {
 public:
  // The tree is the folder of `input`, its links resolved.
  explicit InputScope(const std::filesystem::path& input);

  const std::filesystem::path& root() const { return root_; }
  // Whether `path`, its links resolved, lies inside the tree.
  bool contains(const std::filesystem::path& path) const;
  // Relative form of a path inside the tree, for messages.
  std::string shown(const std::filesystem::path& path) const;

  // Paths the readers asked for outside the tree, relative to the model's
  // folder; each once.
  const std::vector<std::string>& refused() const { return refused_; }
  void refuse(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::filesystem::path given_;
  std::vector<std::string> refused_;
};

// assimp's file access confined to the tree: a file outside it is not there.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
 public:
  explicit ConfinedIOSystem(InputScope& scope) : scope_(scope) {}
  bool Exists(const char* file) const override;
  Assimp::IOStream* Open(const char* file, const char* mode = "rb") override;

 private:
  InputScope& scope_;
};

}  // namespace yelt::engine::mesh
