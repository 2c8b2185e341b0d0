// The images of a scene's materials, read once each, and which material uses
// which of them in which glTF role, with its sampler.
#pragma once

#include <assimp/scene.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/input_scope.h"

namespace yelt::engine::mesh {

// An image ready to embed: PNG or JPEG bytes.
struct TextureImage {
  std::string bytes;
  std::string mime;
};

// The roles a glTF material gives its textures.
enum class TextureSlot { kBaseColor, kMetallicRoughness, kNormal, kOcclusion, kEmissive };

struct MaterialTexture {
  size_t image = 0;  // in MaterialTextures::images
  int wrap_s = 10497;  // REPEAT
  int wrap_t = 10497;
  std::optional<int> mag_filter;
  std::optional<int> min_filter;
  std::optional<float> scale;  // a normal texture's scale, an occlusion texture's strength
};

// KHR_texture_transform: texture coordinates scaled, rotated (radians,
// counter-clockwise) and then offset.
struct UvTransform {
  float offset[2] = {0, 0};
  float rotation = 0;
  float scale[2] = {1, 1};

  bool operator==(const UvTransform& o) const {
    return offset[0] == o.offset[0] && offset[1] == o.offset[1] && rotation == o.rotation && scale[0] == o.scale[0] &&
           scale[1] == o.scale[1];
  }
  bool identity() const { return *this == UvTransform{}; }
  // `uv` in glTF's frame (v counted downwards), transformed in place.
  void apply(float uv[2]) const;
};

// A material key under which a reader states how one of its textures is placed
// (an aiUVTransform of its type and index: scale, then offset, in glTF's frame
// with v counted downwards). The engine's own OBJ reader gives an MTL map's
// -s and -o this way.
inline constexpr const char* kTexturePlacementKey = "$tex.yelt.placement";
// Under this key a reader lists, as text, what a texture's options say that
// glTF has no place for; named in a warning when the texture is used.
inline constexpr const char* kTextureLeftOutKey = "$tex.yelt.leftout";

struct MaterialTextures {
  std::vector<TextureImage> images;
  std::map<std::pair<unsigned, TextureSlot>, MaterialTexture> by_material;  // material index, role
  // Per material, the transform its texture coordinates are written with.
  std::map<unsigned, UvTransform> uv_transforms;

  const MaterialTexture* find(unsigned material, TextureSlot slot) const {
    const auto it = by_material.find({material, slot});
    return it == by_material.end() ? nullptr : &it->second;
  }
};

// The role's name in messages ("base colour", "normal", ...).
const char* texture_slot_role(TextureSlot slot);

// Reads the textures every material uses in a role glTF has, placed as the
// reader states (kTexturePlacementKey), its options left out named
// (kTextureLeftOutKey). A texture that
// is missing, unreadable, outside the input's folder tree, one of the
// program's own files, neither PNG nor JPEG (glTF embeds only those two), on a
// second set of texture coordinates, or in a role glTF has not (specular,
// clear-coat, ...) is left out with a warning naming it and its material.
MaterialTextures load_material_textures(const aiScene& scene, const InputScope& scope,
                                        std::vector<std::string>& warnings);

// An output has one set of texture coordinates: material `m` (named `name`)
// is written with the transform of the first of its textured roles in
// `placed` (its base colour, else the first), and a role placed otherwise is
// named in a warning.
void place_textures(unsigned m, const std::string& name, const std::vector<std::pair<TextureSlot, UvTransform>>& placed,
                    MaterialTextures& textures, std::vector<std::string>& warnings);

}  // namespace yelt::engine::mesh
