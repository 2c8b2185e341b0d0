/*
 * Converts a parsed ObjModel into assimp's scene structures. build_obj_scene makes a root node
 * translated by the model's origin and one child node per object. For each object's meshes that
 * hold faces, scene_mesh builds an aiMesh with a fresh vertex for every corner, splitting lines
 * into two-index segments and points into one-index faces. scene_material turns each ObjMaterial's
 * colours, factors and texture maps into material properties. Corner indices are range-checked
 * here, since a face may precede its vertices in the file. Built meshes are held in unique_ptrs
 * until all succeed, so a throw frees them.
 */
#include "mesh/obj_scene.h"

#include <assimp/ObjMaterial.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mesh/material_textures.h"

namespace yelt::engine::mesh {

namespace {

// The index is widened before adding 1, so kNone - 1 cannot wrap, and the message counts from 1 as
// the file does.
[[noreturn]] void out_of_range(const char* what, uint32_t index, size_t count) {
  throw std::runtime_error("a face refers to " + std::string(what) + " " + std::to_string(uint64_t{index} + 1) +
                           ", but the file has " + std::to_string(count));
}

aiMaterial* scene_material(const ObjMaterial& m) {
  auto material = std::make_unique<aiMaterial>();
  const aiString name(m.name);
  material->AddProperty(&name, AI_MATKEY_NAME);
  // illum 0 gives no shading, 2 gives Phong, and any other value gives Gouraud.
  int shading = m.illumination == 0   ? aiShadingMode_NoShading
                : m.illumination == 2 ? aiShadingMode_Phong
                                      : aiShadingMode_Gouraud;
  material->AddProperty(&shading, 1, AI_MATKEY_SHADING_MODEL);
  material->AddProperty(&m.illumination, 1, AI_MATKEY_OBJ_ILLUM);
  material->AddProperty(&m.ambient, 1, AI_MATKEY_COLOR_AMBIENT);
  material->AddProperty(&m.diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
  material->AddProperty(&m.specular, 1, AI_MATKEY_COLOR_SPECULAR);
  material->AddProperty(&m.emissive, 1, AI_MATKEY_COLOR_EMISSIVE);
  material->AddProperty(&m.shininess, 1, AI_MATKEY_SHININESS);
  material->AddProperty(&m.alpha, 1, AI_MATKEY_OPACITY);
  material->AddProperty(&m.transparent, 1, AI_MATKEY_COLOR_TRANSPARENT);
  material->AddProperty(&m.ior, 1, AI_MATKEY_REFRACTI);
  if (m.roughness) material->AddProperty(&*m.roughness, 1, AI_MATKEY_ROUGHNESS_FACTOR);
  if (m.metallic) material->AddProperty(&*m.metallic, 1, AI_MATKEY_METALLIC_FACTOR);
  // Every map reads UV set 0, the only one an OBJ mesh gets.
  const int uv_set = 0;
  const int clamp = aiTextureMapMode_Clamp;
  for (const ObjMaterial::Map& map : m.maps) {
    const aiString file(map.file);
    material->AddProperty(&file, AI_MATKEY_TEXTURE(map.type, 0));
    material->AddProperty(&uv_set, 1, AI_MATKEY_UVWSRC(map.type, 0));
    if (map.scale[0] != 1 || map.scale[1] != 1 || map.offset[0] != 0 || map.offset[1] != 0) {
      // The MTL counts v upwards, glTF downwards: v' = v s + o becomes V' = V s + (1 - s - o).
      aiUVTransform placement;
      placement.mScaling = aiVector2D(map.scale[0], map.scale[1]);
      // For scale 0.5 and offset 0.25 the V translation is 1 - 0.5 - 0.25 = 0.25.
      placement.mTranslation = aiVector2D(map.offset[0], 1 - map.scale[1] - map.offset[1]);
      material->AddProperty(&placement, 1, kTexturePlacementKey, map.type, 0);
    }
    if (!map.left_out.empty()) {
      const aiString options(map.left_out);
      material->AddProperty(&options, kTextureLeftOutKey, map.type, 0);
    }
    if (map.clamp) {
      material->AddProperty(&clamp, 1, AI_MATKEY_MAPPINGMODE_U(map.type, 0));
      material->AddProperty(&clamp, 1, AI_MATKEY_MAPPINGMODE_V(map.type, 0));
    }
    // The bump multiplier is written only for height and normal maps, and only when it is not 1.
    if (m.bump_multiplier != 1.0f && (map.type == aiTextureType_HEIGHT || map.type == aiTextureType_NORMALS)) {
      material->AddProperty(&m.bump_multiplier, 1, AI_MATKEY_OBJ_BUMPMULT(map.type, 0));
    }
  }
  return material.release();
}

// Lines are written as one face per segment, points as one face per point.
size_t face_count(const ObjMesh& mesh) {
  // A line of 4 corners counts 3 faces, a point statement of 4 corners counts 4, and any polygon
  // counts 1.
  size_t count = 0;
  for (size_t f = 0; f < mesh.face_sizes.size(); ++f) {
    const size_t size = mesh.face_sizes[f];
    count += mesh.face_kinds[f] == ObjFaceKind::kPolygon ? 1
             : mesh.face_kinds[f] == ObjFaceKind::kLine  ? size - 1
                                                         : size;
  }
  return count;
}

aiMesh* scene_mesh(const ObjModel& model, const ObjMesh& source) {
  auto mesh = std::make_unique<aiMesh>();
  mesh->mName = source.name;
  mesh->mMaterialIndex = static_cast<unsigned>(source.material.value_or(0));
  const size_t faces = face_count(source);
  size_t vertices = 0;
  for (size_t f = 0; f < source.face_sizes.size(); ++f) {
    // Each line segment gets its own two vertices, so a line of 4 corners needs 6.
    vertices += source.face_kinds[f] == ObjFaceKind::kLine ? 2 * (source.face_sizes[f] - 1) : source.face_sizes[f];
  }
  // Checked before anything is allocated, so counts too large for the unsigned fields never reach
  // the arrays.
  if (vertices > AI_MAX_VERTICES || faces > AI_MAX_FACES) {
    throw std::runtime_error("a mesh has more than " + std::to_string(AI_MAX_VERTICES) + " vertices");
  }
  mesh->mNumVertices = static_cast<unsigned>(vertices);
  mesh->mVertices = new aiVector3D[vertices];
  const bool uvs = source.has_uvs && !model.uvs.empty();
  const bool normals = source.has_normals && !model.normals.empty();
  // Colours go on every mesh once any vertex has one; colors runs parallel to positions, so the
  // corner's position index serves both.
  const bool colors = !model.colors.empty();
  if (uvs) {
    mesh->mTextureCoords[0] = new aiVector3D[vertices];
    mesh->mNumUVComponents[0] = model.uv_components;
  }
  if (normals) mesh->mNormals = new aiVector3D[vertices];
  if (colors) mesh->mColors[0] = new aiColor4D[vertices];
  mesh->mNumFaces = static_cast<unsigned>(faces);
  mesh->mFaces = new aiFace[faces];

  unsigned next_vertex = 0;
  auto add_vertex = [&](const ObjCorner& c) {
    // Positive position indices were not checked while parsing, so every one is checked here
    // against the whole file.
    if (c.position >= model.positions.size()) out_of_range("vertex", c.position, model.positions.size());
    const unsigned v = next_vertex++;
    mesh->mVertices[v] = model.positions[c.position];
    if (colors) {
      const aiVector3D& rgb = model.colors[c.position];
      mesh->mColors[0][v] = aiColor4D(rgb.x, rgb.y, rgb.z, 1);
    }
    // Corners without a texture coordinate or normal keep the array's default zero vector.
    if (uvs && c.uv != ObjCorner::kNone) {
      if (c.uv >= model.uvs.size()) out_of_range("texture coordinate", c.uv, model.uvs.size());
      mesh->mTextureCoords[0][v] = model.uvs[c.uv];
    }
    if (normals && c.normal != ObjCorner::kNone) {
      if (c.normal >= model.normals.size()) out_of_range("normal", c.normal, model.normals.size());
      mesh->mNormals[v] = model.normals[c.normal];
    }
    return v;
  };
  auto new_face = [](aiFace& face, unsigned size) {
    face.mNumIndices = size;
    face.mIndices = new unsigned[size];
  };
  size_t corner = 0;
  size_t out = 0;
  for (size_t f = 0; f < source.face_sizes.size(); ++f) {
    const uint32_t size = source.face_sizes[f];
    // corner walks through the mesh's corners in face order, advancing by each face's size.
    const ObjCorner* c = &source.corners[corner];
    corner += size;
    switch (source.face_kinds[f]) {
      case ObjFaceKind::kPolygon: {
        aiFace& face = mesh->mFaces[out++];
        new_face(face, size);
        for (uint32_t i = 0; i < size; ++i) face.mIndices[i] = add_vertex(c[i]);
        // Primitive types accumulate over all faces, so a mesh of triangles and quads gets both
        // bits.
        mesh->mPrimitiveTypes |= size > 3 ? aiPrimitiveType_POLYGON : aiPrimitiveType_TRIANGLE;
        break;
      }
      case ObjFaceKind::kLine:
        for (uint32_t i = 0; i + 1 < size; ++i) {
          aiFace& face = mesh->mFaces[out++];
          new_face(face, 2);
          face.mIndices[0] = add_vertex(c[i]);
          face.mIndices[1] = add_vertex(c[i + 1]);
        }
        mesh->mPrimitiveTypes |= aiPrimitiveType_LINE;
        break;
      case ObjFaceKind::kPoint:
        for (uint32_t i = 0; i < size; ++i) {
          aiFace& face = mesh->mFaces[out++];
          new_face(face, 1);
          face.mIndices[0] = add_vertex(c[i]);
        }
        mesh->mPrimitiveTypes |= aiPrimitiveType_POINT;
        break;
    }
  }
  return mesh.release();
}

}  // namespace

void build_obj_scene(const ObjModel& model, const std::string& model_name, aiScene& scene) {
  scene.mRootNode = new aiNode(model_name);
  aiNode& root = *scene.mRootNode;
  // What the positions were moved by, to stand where the file put them.
  aiMatrix4x4::Translation(model.origin, root.mTransformation);
  // mNumChildren counts only the nodes actually attached, so a throw partway through leaves the
  // root consistent.
  root.mChildren = new aiNode*[model.objects.size()];
  std::vector<std::unique_ptr<aiMesh>> meshes;
  for (const ObjObject& object : model.objects) {
    auto* node = new aiNode(object.name);
    node->mParent = &root;
    root.mChildren[root.mNumChildren++] = node;
    std::vector<unsigned> used;
    for (size_t m : object.meshes) {
      const ObjMesh& mesh = model.meshes[m];
      // A mesh without faces makes no aiMesh, and an object whose meshes are all empty gets a node
      // with no meshes.
      if (mesh.face_sizes.empty()) continue;
      // Indices into the scene's mesh list, which is filled in the same order below.
      used.push_back(static_cast<unsigned>(meshes.size()));
      meshes.emplace_back(scene_mesh(model, mesh));
    }
    if (!used.empty()) {
      node->mNumMeshes = static_cast<unsigned>(used.size());
      node->mMeshes = new unsigned[used.size()];
      std::copy(used.begin(), used.end(), node->mMeshes);
    }
  }
  // Objects and groups named without a face under them make no mesh.
  if (meshes.empty()) throw std::runtime_error("the file holds no faces");
  scene.mMeshes = new aiMesh*[meshes.size()];
  for (auto& mesh : meshes) scene.mMeshes[scene.mNumMeshes++] = mesh.release();
  // Every model material is written, the unused default included, so each mesh's mMaterialIndex
  // (the model's own material index) points at the right one.
  scene.mMaterials = new aiMaterial*[model.materials.size()];
  for (const ObjMaterial& material : model.materials)
    scene.mMaterials[scene.mNumMaterials++] = scene_material(material);
}

}  // namespace yelt::engine::mesh
