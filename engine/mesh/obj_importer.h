// The engine's own OBJ reader in place of assimp's: it reads the model in
// modest blocks rather than into one fixed 16 MB buffer whatever the file's
// size, and says on which line a malformed file goes wrong. Material
// libraries are read through the importer's file access, so they stay as
// confined as every other file the model names.
#pragma once

#include <assimp/BaseImporter.h>
#include <assimp/Importer.hpp>

#include <string>
#include <vector>

namespace yelt::engine::mesh {

class ObjImporter : public Assimp::BaseImporter {
 public:
  // What the reader has to say about a model it read lands in `warnings`.
  explicit ObjImporter(std::vector<std::string>* warnings) : warnings_(warnings) {}
  bool CanRead(const std::string& file, Assimp::IOSystem* io, bool check_signature) const override;

 protected:
  const aiImporterDesc* GetInfo() const override;
  void InternReadFile(const std::string& file, aiScene* scene, Assimp::IOSystem* io) override;

 private:
  std::vector<std::string>* warnings_;
};

// Makes `importer` read .obj files with ObjImporter, its warnings added to `warnings`.
void use_own_obj_reader(Assimp::Importer& importer, std::vector<std::string>* warnings);

}  // namespace yelt::engine::mesh
