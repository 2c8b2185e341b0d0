/*
 * Gathers, for each material of an assimp scene, the textures it uses in glTF's five roles,
 * reading each image once and keeping only PNG and JPEG. Loader walks the materials in order. For
 * each role it tries that role's assimp texture types and takes the first that names a texture. It
 * resolves the name to an image index, cached by name across materials, and records wrap modes,
 * filters, scale and placement. Any other texture a material names is reported in a warning, and
 * differing placements are reconciled by place_textures.
 */
#include "mesh/material_textures.h"

#include <assimp/GltfMaterial.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine_error.h"
#include "mesh/image_type.h"
#include "mesh/texture_files.h"

namespace yelt::engine::mesh {

namespace {

struct SlotSource {
  TextureSlot slot;
  const char* role;  // for warnings
  std::vector<aiTextureType> types;  // where readers put a texture of that role, first found wins
};

// Built once on first call. The order is the order roles are tried and placements are listed for
// place_textures, so base colour comes first.
const std::vector<SlotSource>& slot_sources() {
  static const std::vector<SlotSource> sources = {
      {TextureSlot::kBaseColor, "base colour", {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}},
      // glTF's combined texture (blue metalness, green roughness) as its reader keeps it.
      {TextureSlot::kMetallicRoughness, "metallic-roughness", {aiTextureType_UNKNOWN}},
      {TextureSlot::kNormal, "normal", {aiTextureType_NORMALS, aiTextureType_NORMAL_CAMERA}},
      {TextureSlot::kOcclusion, "occlusion", {aiTextureType_LIGHTMAP, aiTextureType_AMBIENT_OCCLUSION}},
      {TextureSlot::kEmissive, "emissive", {aiTextureType_EMISSIVE, aiTextureType_EMISSION_COLOR}},
  };
  return sources;
}

const char* type_name(aiTextureType type) {
  switch (type) {
    case aiTextureType_SPECULAR: return "specular";
    case aiTextureType_AMBIENT: return "ambient";
    case aiTextureType_HEIGHT: return "height (bump)";
    case aiTextureType_SHININESS: return "shininess";
    case aiTextureType_OPACITY: return "opacity";
    case aiTextureType_DISPLACEMENT: return "displacement";
    case aiTextureType_REFLECTION: return "reflection";
    case aiTextureType_METALNESS: return "metalness";
    case aiTextureType_DIFFUSE_ROUGHNESS: return "roughness";
    case aiTextureType_SHEEN: return "sheen";
    case aiTextureType_CLEARCOAT: return "clear-coat";
    case aiTextureType_TRANSMISSION: return "transmission";
    default: return "other";
  }
}

// mode starts at Wrap, so a material without this key falls to REPEAT through the default case.
int wrap_mode(const aiMaterial& material, const char* key, aiTextureType type, unsigned index) {
  int mode = aiTextureMapMode_Wrap;
  material.Get(key, type, index, mode);
  switch (mode) {
    case aiTextureMapMode_Clamp:
    case aiTextureMapMode_Decal: return 33071;  // CLAMP_TO_EDGE
    case aiTextureMapMode_Mirror: return 33648;  // MIRRORED_REPEAT
    default: return 10497;                       // REPEAT
  }
}

class Loader {
 public:
  Loader(const aiScene& scene, const InputScope& scope, std::vector<std::string>& warnings)
      : scene_(scene), scope_(scope), files_(scope), warnings_(warnings) {}

  // Call once: out_ is moved out at the end.
  MaterialTextures run() {
    for (unsigned m = 0; m < scene_.mNumMaterials; ++m) load_material(m);
    return std::move(out_);
  }

 private:
  void load_material(unsigned m) {
    const aiMaterial& material = *scene_.mMaterials[m];
    aiString material_name;
    material.Get(AI_MATKEY_NAME, material_name);
    const std::string name = material_name.C_Str();
    std::set<std::string> carried;  // texture paths this material's roles took
    // One entry per role that took a texture, in slot_sources order.
    std::vector<std::pair<TextureSlot, UvTransform>> placed;
    bool stated = false;  // a placement the reader gives
    for (const SlotSource& source : slot_sources()) {
      // Every path through the body after a texture is found ends in break. So the first type
      // naming a non-empty texture decides the role, and later types are not tried even when that
      // texture is then refused.
      for (aiTextureType type : source.types) {
        aiString written;
        // Only index 0 of each type is tried here. Further textures of the same type are reported
        // by the final scan unless their path was already carried.
        if (material.GetTextureCount(type) == 0 || material.GetTexture(type, 0, &written) != AI_SUCCESS ||
            written.length == 0) {
          continue;
        }
        // Inserted before any check, so a texture later refused (second coordinate set,
        // unreadable) is not warned about again as having no place in glTF.
        carried.insert(written.C_Str());
        const std::string left_out = source.slot == TextureSlot::kBaseColor
                                         ? "; material " + name + " is left untextured"
                                         : "; material " + name + " is left without its " + source.role + " texture";
        unsigned uv_set = 0;
        material.Get(AI_MATKEY_UVWSRC(type, 0), uv_set);
        // Only the first set of texture coordinates is written, so a texture on any other set
        // loses this role.
        if (uv_set != 0) {
          warnings_.push_back("texture " + std::string(written.C_Str()) + " uses a second set of texture coordinates" +
                              left_out);
          break;
        }
        const auto image = image_index(written.C_Str(), left_out);
        if (!image) break;
        MaterialTexture texture;
        texture.image = *image;
        texture.wrap_s = wrap_mode(material, _AI_MATKEY_MAPPINGMODE_U_BASE, type, 0);
        texture.wrap_t = wrap_mode(material, _AI_MATKEY_MAPPINGMODE_V_BASE, type, 0);
        int filter = 0;
        // filter is reused; a Get that fails leaves its optional unset, so an absent filter stays
        // absent in the output.
        if (material.Get(AI_MATKEY_GLTF_MAPPINGFILTER_MAG(type, 0), filter) == AI_SUCCESS) texture.mag_filter = filter;
        if (material.Get(AI_MATKEY_GLTF_MAPPINGFILTER_MIN(type, 0), filter) == AI_SUCCESS) texture.min_filter = filter;
        // scale is shared by the normal scale and the occlusion strength. Other roles never read
        // it and keep texture.scale unset.
        float scale = 1;
        if (source.slot == TextureSlot::kNormal && material.Get(AI_MATKEY_GLTF_TEXTURE_SCALE(type, 0), scale) == AI_SUCCESS) {
          texture.scale = scale;
        }
        if (source.slot == TextureSlot::kOcclusion &&
            material.Get(AI_MATKEY_GLTF_TEXTURE_STRENGTH(type, 0), scale) == AI_SUCCESS) {
          texture.scale = scale;
        }
        // Keyed by material index and role, so a material has at most one texture per role.
        out_.by_material[{m, source.slot}] = texture;
        // A texture without a stated placement adds the identity transform, and it still counts
        // when placements are compared.
        UvTransform placement;
        aiUVTransform given;
        if (material.Get(kTexturePlacementKey, type, 0, given) == AI_SUCCESS) {
          placement.scale[0] = given.mScaling.x, placement.scale[1] = given.mScaling.y;
          placement.offset[0] = given.mTranslation.x, placement.offset[1] = given.mTranslation.y;
          stated = true;
        }
        placed.emplace_back(source.slot, placement);
        aiString options;
        if (material.Get(kTextureLeftOutKey, type, 0, options) == AI_SUCCESS && options.length > 0) {
          warnings_.push_back("texture " + std::string(written.C_Str()) + " of material " + name +
                              " has options glTF has no place for, left out: " + options.C_Str());
        }
        break;
      }
    }
    // Placements are reconciled only when some role stated one; otherwise every entry is the
    // identity and the material gets no transform.
    if (stated) place_textures(m, name, placed, out_, warnings_);
    // Whatever else the material names has no place in a glTF material: say so rather than drop it unseen.
    for (int t = aiTextureType_DIFFUSE; t <= AI_TEXTURE_TYPE_MAX; ++t) {
      const auto type = static_cast<aiTextureType>(t);
      for (unsigned i = 0; i < material.GetTextureCount(type); ++i) {
        aiString written;
        if (material.GetTexture(type, i, &written) != AI_SUCCESS || carried.count(written.C_Str())) continue;
        carried.insert(written.C_Str());
        warnings_.push_back("the " + std::string(type_name(type)) + " texture " + written.C_Str() + " of material " +
                            name + " has no place in glTF and was left out");
      }
    }
  }

  // The image named `written`, read once for every material that uses it.
  std::optional<size_t> image_index(const std::string& written, const std::string& left_out) {
    // A name seen before returns its earlier result, failure included. A failure warns again so
    // that each material it leaves untextured is named.
    if (auto it = by_name_.find(written); it != by_name_.end()) {
      if (!it->second) warnings_.push_back("texture " + written + " could not be used" + left_out);
      return it->second;
    }
    std::optional<size_t> index;
    if (auto bytes = image_bytes(written, left_out)) {
      // The type is judged from the bytes, not the name: a file called "a.png" that holds WebP is
      // refused.
      if (const auto mime = sniffed_image_type(*bytes); mime && is_core_gltf_image(*mime)) {
        index = out_.images.size();
        out_.images.push_back(TextureImage{std::move(*bytes), *mime});
      } else {
        warnings_.push_back("texture " + written + " is neither PNG nor JPEG" + left_out);
      }
    }
    // Failures are cached as none too, so a missing or refused name is attempted only once.
    by_name_[written] = index;
    return index;
  }

  std::optional<std::string> image_bytes(const std::string& written, const std::string& left_out) {
    // An embedded texture of that name is used before any file is looked for.
    if (const aiTexture* embedded = scene_.GetEmbeddedTexture(written.c_str())) {
      // A zero height marks compressed file bytes whose length is mWidth. A nonzero height means
      // raw texels, which glTF cannot embed.
      if (embedded->mHeight != 0) {
        warnings_.push_back("texture " + written + " is an uncompressed embedded image" + left_out);
        return std::nullopt;
      }
      return std::string(reinterpret_cast<const char*>(embedded->pcData), embedded->mWidth);
    }
    const TextureFiles::Found found = files_.find(written);
    if (!found.file) {
      warnings_.push_back("texture " + written +
                          (found.refused ? " " + refusal_text(*found.refused) + " and was not read"
                                         : " was not found beside the model") +
                          left_out);
      return std::nullopt;
    }
    const std::string shown = scope_.shown(found.path);
    try {
      // An EngineError while reading becomes a warning, so one bad texture leaves only its role
      // untextured rather than stopping the load.
      return read_confined(*found.file, std::numeric_limits<uint64_t>::max(), shown);
    } catch (const EngineError&) {
      warnings_.push_back("cannot read texture " + shown + left_out);
      return std::nullopt;
    }
  }

  const aiScene& scene_;
  const InputScope& scope_;
  TextureFiles files_;
  std::vector<std::string>& warnings_;
  MaterialTextures out_;
  // Image index per written name; none records a name that could not be used.
  std::map<std::string, std::optional<size_t>> by_name_;
};

}  // namespace

const char* texture_slot_role(TextureSlot slot) {
  for (const SlotSource& source : slot_sources()) {
    if (source.slot == slot) return source.role;
  }
  // A slot missing from the table reads as "other".
  return "other";
}

// Scaled, then rotated, then offset, in double precision. With rotation π/2, scale 1 and offset 0,
// (1, 0) becomes about (0, -1), since u' = c·u + s·v and v' = -s·u + c·v.
void UvTransform::apply(float uv[2]) const {
  const double c = std::cos(rotation), s = std::sin(rotation);
  const double u = static_cast<double>(uv[0]) * scale[0], v = static_cast<double>(uv[1]) * scale[1];
  uv[0] = static_cast<float>(c * u + s * v + offset[0]);
  uv[1] = static_cast<float>(-s * u + c * v + offset[1]);
}

MaterialTextures load_material_textures(const aiScene& scene, const InputScope& scope,
                                        std::vector<std::string>& warnings) {
  return Loader(scene, scope, warnings).run();
}

void place_textures(unsigned m, const std::string& name, const std::vector<std::pair<TextureSlot, UvTransform>>& placed,
                    MaterialTextures& textures, std::vector<std::string>& warnings) {
  if (placed.empty()) return;
  const auto& [first, applied] = placed.front();
  // The first entry sets the material's transform. An identity transform adds no entry, so
  // coordinates are written as they are.
  if (!applied.identity()) textures.uv_transforms[m] = applied;
  for (const auto& [slot, transform] : placed) {
    // The comparison is exact, so transforms differing only by rounding still draw a warning; the
    // first entry equals itself and is skipped.
    if (transform == applied) continue;
    warnings.push_back("the " + std::string(texture_slot_role(slot)) + " texture of material " + name +
                       " has a texture transform unlike its " + texture_slot_role(first) +
                       " texture's; it is placed by the " + texture_slot_role(first) + " texture's transform");
  }
}

}  // namespace yelt::engine::mesh
