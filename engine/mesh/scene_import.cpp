#include "mesh/scene_import.h"

#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/errno_text.h"
#include "engine_formats.h"
#include "input_folder.h"
#include "mesh/fbx_scene.h"
#include "mesh/glb_container.h"
#include "mesh/gltf_container.h"
#include "mesh/gltf_reader_document.h"
#include "mesh/node_depth.h"
#include "mesh/obj_importer.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;

namespace {

// Forwards assimp's reading progress and lets a stop request abort the read.
class ImportProgress : public Assimp::ProgressHandler {
 public:
  ImportProgress(const ProgressFn& progress, double from, double to) : progress_(progress), from_(from), to_(to) {}
  bool Update(float percentage) override {
    if (!progress_) return true;
    const double share = percentage < 0 ? 0.0 : std::min(1.0, static_cast<double>(percentage));
    stopped_ = !progress_(from_ + (to_ - from_) * share, "reading mesh");
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  ProgressFn progress_;
  double from_;
  double to_;
  bool stopped_ = false;
};

bool finite(const aiVector3D& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// glTF outputs cannot hold infinite or undefined numbers: a mesh that has them
// would claim to be something it is not.
void check_finite_geometry(const aiScene& scene, const std::string& format) {
  for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
    const aiMesh& mesh = *scene.mMeshes[i];
    if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      const bool ok = finite(mesh.mVertices[v]) && (!mesh.HasTextureCoords(0) || finite(mesh.mTextureCoords[0][v]));
      if (!ok) {
        const std::string name = mesh.mName.length > 0 ? " \"" + std::string(mesh.mName.C_Str()) + "\"" : "";
        throw EngineError("the " + format + " input has vertex coordinates that are not finite numbers (mesh" + name +
                          ", vertex " + std::to_string(v) + ")");
      }
    }
  }
}

// Readers guess at content whatever its name: a file must look like the
// format it is named for before one reads it.
void check_signature(const fs::path& input, const std::string& format) {
  const std::string head = read_confined(open_input_file(input), 4096, input.filename().string());
  const auto first = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  bool ok = true;
  if (format == kGlb) {
    ok = head.rfind("glTF", 0) == 0;
  } else if (format == kGltf) {
    ok = first != std::string::npos && head[first] == '{';
  } else if (format == kFbx) {
    ok = head.rfind("Kaydara FBX Binary", 0) == 0 || head.find("FBXHeaderExtension") != std::string::npos ||
         head.find("FBXVersion") != std::string::npos;
  } else if (format == kObj) {
    ok = head.find('\0') == std::string::npos;
    // A byte-order mark, or every other byte NUL.
    const bool utf16 = head.rfind("\xFF\xFE", 0) == 0 || head.rfind("\xFE\xFF", 0) == 0 ||
                       (!ok && head.size() >= 2 && (head[0] == '\0') != (head[1] == '\0'));
    if (utf16) {
      throw EngineError("input " + input.filename().string() +
                        " is UTF-16 text; OBJ files are read as UTF-8 or ASCII: save it as UTF-8 and convert again");
    }
  }
  if (!ok) throw EngineError("input " + input.filename().string() + " is not " + (format == kObj ? "an OBJ" : "a " + format) + " file");
}

void check_readable_file(const fs::path& input) {
  if (open_input_file(input).size == 0) throw EngineError("input file is empty: " + input.string());
}

}  // namespace

void check_mesh_input(const fs::path& input, const std::string& format) {
  check_readable_file(input);
  check_signature(input, format);
  // Declared chunk lengths are checked before a reader trusts them.
  if (format == kGlb) (void)GlbFile(input);
  check_document_node_depth(input, format);
}

ImportedScene import_scene(const fs::path& input, const std::string& format, ImportDepth depth,
                           const ProgressFn& progress, double from, double to) {
  check_mesh_input(input, format);
  ImportedScene imported;
  if (is_gltf_container(format)) {
    const double middle = from + (to - from) / 2;
    if (auto document = gltf_for_reader(input, format, progress, from, middle)) {
      imported.reader_document = std::move(document->bytes);
      imported.warnings = std::move(document->warnings);
      from = middle;
    }
  }
  imported.scope = std::make_unique<InputScope>(input);
  imported.importer = std::make_unique<Assimp::Importer>();
  Assimp::Importer& importer = *imported.importer;
  auto* io = new ConfinedIOSystem(*imported.scope);
  if (!imported.reader_document.empty()) io->replace(input, &imported.reader_document);
  importer.SetIOHandler(io);  // the importer owns it
  if (format == kObj) use_own_obj_reader(importer, &imported.warnings);
  // Keep the FBX hierarchy as authored, without helper pivot nodes.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // Lines and points have no place in the outputs; drop them while sorting.
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  auto* handler = new ImportProgress(progress, from, to);
  importer.SetProgressHandler(handler);  // the importer owns it

  // Vertices are merged and texture coordinates turned while writing; normals
  // that the input lacks are left to the viewer, as glTF allows.
  const unsigned flags = aiProcess_Triangulate | aiProcess_SortByPType | aiProcess_ValidateDataStructure;
  const aiScene* scene = importer.ReadFile(input.string(), flags);
  if (handler->stopped()) throw StopRequested();
  const auto& refused = imported.scope->refused();
  if (!scene) {
    // What it could not do without a file outside its folder says more than the reader's own words.
    if (!refused.empty()) {
      throw EngineError("cannot read " + format + " input: it needs " + refused.front().path + ", which " +
                        refusal_text(refused.front().why) + " and is not read");
    }
    std::string reason = importer.GetErrorString();
    if (reason.empty()) reason = "unknown error";
    // What is left after points and lines are dropped: nothing the outputs can carry.
    if (reason.find("No meshes remaining") != std::string::npos) {
      throw EngineError("the " + format + " input holds no triangle mesh (points and lines are not carried over)");
    }
    // A valid document may hold images or meshes and no scene to show them in.
    if (reason.find("GLTF: No scene") != std::string::npos) {
      throw EngineError("the " + format + " input holds no scene, so no triangle mesh to write");
    }
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    throw EngineError("cannot read " + format + " input: " + reason);
  }
  for (const auto& file : refused) {
    imported.warnings.push_back(file.path + " " + refusal_text(file.why) + " and was not read");
  }
  if (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) {
    // The reader marks a scene without meshes (a valid glTF may have none) as incomplete.
    if (scene->mNumMeshes == 0) throw EngineError("the " + format + " input holds no triangle mesh");
    throw EngineError("the " + format + " input is incomplete");
  }
  imported.scene = scene;
  if (format == kFbx) {
    // The reader leaves the file's own unit in place; glTF and 3D Tiles are in metres.
    fbx_to_metres(*const_cast<aiScene*>(scene));  // the importer's scene, not yet shared
    if (std::string shapes = fbx_blend_shapes_warning(*scene); !shapes.empty()) imported.warnings.push_back(std::move(shapes));
  }
  check_scene_node_depth(*scene);
  const SceneCounts counts = count_scene(*scene);
  if (counts.triangles == 0) throw EngineError("the " + format + " input holds no triangle mesh");
  if (scene->mNumAnimations > 0) imported.warnings.push_back("animations are not carried over");
  if (depth == ImportDepth::kFull) {
    check_finite_geometry(*scene, format);
    imported.textures = load_material_textures(*scene, *imported.scope, imported.warnings);
    if (!imported.reader_document.empty()) {
      imported.gltf = read_gltf_scene_facts(imported.reader_document, *scene, imported.textures, imported.warnings);
    }
  }
  return imported;
}

SceneCounts count_scene(const aiScene& scene) {
  SceneCounts counts;
  for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
    const aiMesh& mesh = *scene.mMeshes[i];
    if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
    ++counts.meshes;
    counts.vertices += mesh.mNumVertices;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) counts.triangles += mesh.mFaces[f].mNumIndices == 3 ? 1 : 0;
  }
  std::function<void(const aiNode*)> walk = [&](const aiNode* node) {
    if (!node) return;
    ++counts.nodes;
    for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c]);
  };
  walk(scene.mRootNode);
  return counts;
}

std::map<const aiNode*, aiMatrix4x4> world_transforms(const aiScene& scene) {
  std::map<const aiNode*, aiMatrix4x4> out;
  std::function<void(const aiNode*, const aiMatrix4x4&)> walk = [&](const aiNode* node, const aiMatrix4x4& parent) {
    if (!node) return;
    const aiMatrix4x4 world = parent * node->mTransformation;
    out[node] = world;
    for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
  };
  walk(scene.mRootNode, aiMatrix4x4());
  return out;
}

}  // namespace yelt::engine::mesh
