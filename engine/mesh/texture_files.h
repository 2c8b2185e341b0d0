// Finding the image file a model names. Exporters write the paths of the
// machine they ran on ("D:\work\wood.jpg", "Textures\albedo.png"): the path
// is tried as written, with '\' read as a separator, and then a file of the
// same name beside the model or in one of its sub-folders. Only files inside
// the input's folder tree are ever answered.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "confined_files.h"
#include "mesh/input_scope.h"

namespace yelt::engine::mesh {

class TextureFiles {
 public:
  explicit TextureFiles(const InputScope& scope) : scope_(scope) {}

  struct Found {
    std::optional<ConfinedFile> file;  // opened
    std::filesystem::path path;        // of the file found, for messages
    // kOutside or kProgramFile when the path as written was refused (and not read).
    std::optional<ConfinedOpen> refused;
    bool by_name = false;  // found by its file name, not where written
  };
  Found find(const std::string& written);

 private:
  bool find_by_name(const std::string& name, Found& found);

  const InputScope& scope_;
  // Lower-case file name to the files of that name in the tree, the
  // shallowest first; made at the first look-up by name.
  std::optional<std::multimap<std::string, std::filesystem::path>> by_name_;
};

}  // namespace yelt::engine::mesh
