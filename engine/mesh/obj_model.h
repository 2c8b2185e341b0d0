// An OBJ model as read, before it becomes a scene: objects of meshes, each
// mesh one material's faces, and the materials of its MTL files.
#pragma once

#include <assimp/material.h>
#include <assimp/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace yelt::engine::mesh {

struct ObjMaterial {
  std::string name;
  aiColor3D ambient{0, 0, 0};
  aiColor3D diffuse{0.6f, 0.6f, 0.6f};
  aiColor3D specular{0, 0, 0};
  aiColor3D emissive{0, 0, 0};
  aiColor3D transparent{1, 1, 1};
  float shininess = 0;
  float alpha = 1;
  float ior = 1;
  float bump_multiplier = 1;
  int illumination = 1;
  std::optional<float> roughness;
  std::optional<float> metallic;
  struct Map {
    aiTextureType type = aiTextureType_NONE;
    std::string file;
    bool clamp = false;
    // -s and -o: texture coordinates scaled, then moved (v counted upwards).
    float scale[2] = {1, 1};
    float offset[2] = {0, 0};
    // The other options that would change the look, as written ("-mm 0.1 0.9, -colorspace linear").
    std::string left_out;
  };
  std::vector<Map> maps;  // one per type, the last statement for it wins
};

enum class ObjFaceKind : uint8_t { kPolygon, kLine, kPoint };

// One corner of a face: 0-based indices as written, kNone where not given.
struct ObjCorner {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t position = kNone;
  uint32_t uv = kNone;
  uint32_t normal = kNone;
};

struct ObjMesh {
  std::string name;
  std::optional<size_t> material;  // none: the default material
  std::vector<uint32_t> face_sizes;
  std::vector<ObjFaceKind> face_kinds;
  std::vector<ObjCorner> corners;  // every face's corners in turn
  bool has_uvs = false;
  bool has_normals = false;
};

struct ObjObject {
  std::string name;
  std::vector<size_t> meshes;
};

struct ObjModel {
  // Positions far from the origin are kept relative to `origin` (whole
  // metres), so single precision keeps their detail.
  aiVector3D origin{0, 0, 0};
  std::vector<aiVector3D> positions;
  std::vector<aiVector3D> colors;  // empty, or one per position
  std::vector<aiVector3D> uvs;
  unsigned uv_components = 0;
  std::vector<aiVector3D> normals;
  std::vector<ObjObject> objects;
  std::vector<ObjMesh> meshes;
  std::vector<ObjMaterial> materials;  // the default material first
  std::unordered_map<std::string, size_t> material_index;

  ObjModel();
  // The material of that name, made (with default values) when new.
  size_t material(const std::string& name);
};

}  // namespace yelt::engine::mesh
