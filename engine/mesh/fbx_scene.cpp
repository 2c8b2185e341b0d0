/*
 * Adjusts an imported FBX scene for metric outputs and builds the warning about dropped blend
 * shapes. The unit comes from the scene metadata's UnitScaleFactor and is applied once, as a
 * uniform scale on the root transform.
 */
#include "mesh/fbx_scene.h"

#include <algorithm>
#include <cmath>

namespace yelt::engine::mesh {

namespace {

constexpr size_t kNamedShapes = 12;  // a face rig has dozens: the rest are counted

}  // namespace

double fbx_metres_per_unit(const aiScene& scene) {
  if (!scene.mMetaData) return 1.0;
  // The reader keeps it as a float; another build may keep a double.
  double centimetres = 0;
  float as_float = 0;
  if (scene.mMetaData->Get("UnitScaleFactor", as_float)) {
    centimetres = as_float;
  } else if (!scene.mMetaData->Get("UnitScaleFactor", centimetres)) {
    return 1.0;
  }
  // Example: a factor of 2.54 gives 0.0254 metres per unit; zero, negative or non-finite factors
  // fall back to 1.
  return std::isfinite(centimetres) && centimetres > 0 ? centimetres / 100 : 1.0;
}

void fbx_to_metres(aiScene& scene) {
  const double scale = fbx_metres_per_unit(scene);
  // An exact 1 leaves the root untouched, so unscaled scenes keep their transforms bit for bit.
  if (scale == 1.0 || !scene.mRootNode) return;
  aiMatrix4x4 scaling;
  const auto s = static_cast<ai_real>(scale);
  aiMatrix4x4::Scaling(aiVector3D(s, s, s), scaling);
  scene.mRootNode->mTransformation = scaling * scene.mRootNode->mTransformation;
}

std::string fbx_blend_shapes_warning(const aiScene& scene) {
  std::vector<std::string> names;
  size_t unnamed = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    for (unsigned k = 0; k < mesh.mNumAnimMeshes; ++k) {
      const aiAnimMesh* shape = mesh.mAnimMeshes[k];
      const std::string name = shape && shape->mName.length > 0 ? shape->mName.C_Str() : "";
      if (name.empty()) {
        ++unnamed;
      } else if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  if (names.empty() && unnamed == 0) return {};
  std::string warning = "blend shapes were left out; meshes are written in their rest shape: ";
  for (size_t i = 0; i < names.size() && i < kNamedShapes; ++i) warning += (i == 0 ? "" : ", ") + names[i];
  const size_t more = (names.size() > kNamedShapes ? names.size() - kNamedShapes : 0) + unnamed;
  // Example: 15 distinct names and 2 unnamed shapes list the first 12 names and add " and 5 more";
  // 3 unnamed shapes alone give "3 without a name".
  if (more > 0) warning += (names.empty() ? "" : " and ") + std::to_string(more) + (names.empty() ? " without a name" : " more");
  return warning;
}

}  // namespace yelt::engine::mesh
