/*
 * Bakes a mesh's vertices into one frame in double precision. Affine is a row-major 3x4 transform
 * whose product applies its right side first, and world_affines composes it down the node tree. A
 * MeshPose keeps the mesh's usable morph weights and, for a skin, a per-vertex table of bone
 * influences. position, normal and reverses each blend the morph targets and then apply that
 * vertex's own matrix. The pose keeps a pointer to the mesh, which must outlive it.
 */
#include "mesh/mesh_pose.h"

#include <cmath>
#include <functional>

namespace yelt::engine::mesh {

// The bottom row is dropped, so any projective part of the matrix is lost.
Affine Affine::from(const aiMatrix4x4& a) {
  Affine out;
  out.m = {a.a1, a.a2, a.a3, a.a4, a.b1, a.b2, a.b3, a.b4, a.c1, a.c2, a.c3, a.c4};
  return out;
}

Affine Affine::translation(double x, double y, double z) {
  Affine out;
  out.m[3] = x;
  out.m[7] = y;
  out.m[11] = z;
  return out;
}

// Works as 4x4 matrices with last row (0, 0, 0, 1) would: the translation column is this linear
// part times o's translation plus this translation, hence the sum starting from m[i * 4 + 3] when
// j == 3.
Affine Affine::operator*(const Affine& o) const {
  Affine out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = j == 3 ? m[i * 4 + 3] : 0.0;
      for (int k = 0; k < 3; ++k) sum += m[i * 4 + k] * o.m[k * 4 + j];
      out.m[i * 4 + j] = sum;
    }
  }
  return out;
}

// The point counts as (x, y, z, 1). in and out must differ, since out[0] is written before in is
// read again.
void Affine::apply(const double in[3], double out[3]) const {
  for (int i = 0; i < 3; ++i) out[i] = m[i * 4] * in[0] + m[i * 4 + 1] * in[1] + m[i * 4 + 2] * in[2] + m[i * 4 + 3];
}

double Affine::determinant() const {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) + m[2] * (m[4] * m[9] - m[5] * m[8]);
}

std::map<const aiNode*, Affine> world_affines(const aiScene& scene) {
  std::map<const aiNode*, Affine> out;
  // Each node's world transform is parent * local, with the identity above the root; the recursion
  // goes one call deeper per level of the tree.
  std::function<void(const aiNode*, const Affine&)> walk = [&](const aiNode* node, const Affine& parent) {
    if (!node) return;
    const Affine world = parent * Affine::from(node->mTransformation);
    out[node] = world;
    for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
  };
  walk(scene.mRootNode, Affine());
  return out;
}

// One far coordinate shifts all three: (500000.7, 4000000.2, 12.5) gives (500001, 4000000, 13).
// The pass through float keeps the offset exactly representable even past 2^24.
std::optional<std::array<double, 3>> recentring_offset(const double point[3]) {
  bool far = false;
  for (int a = 0; a < 3; ++a) {
    // Beyond what a float holds the reader refuses the model anyway.
    if (!std::isfinite(point[a]) || std::fabs(point[a]) > 1e30) return std::nullopt;
    far |= std::fabs(point[a]) > kFarFromOrigin;
  }
  if (!far) return std::nullopt;
  std::array<double, 3> offset{};
  for (int a = 0; a < 3; ++a) offset[a] = static_cast<float>(std::round(point[a]));
  return offset;
}

namespace {

// The weights worth applying: targets that move positions, with a weight.
void pick_targets(const aiMesh& mesh, const std::vector<float>& weights, std::vector<float>& kept,
                  std::vector<unsigned>& targets) {
  // kept and targets stay parallel. A target whose vertex count differs from the mesh's, or that
  // has neither positions nor normals, is dropped.
  for (unsigned t = 0; t < mesh.mNumAnimMeshes && t < weights.size(); ++t) {
    const aiAnimMesh* target = mesh.mAnimMeshes[t];
    if (!target || weights[t] == 0 || !std::isfinite(weights[t]) || target->mNumVertices != mesh.mNumVertices) continue;
    if (!target->mVertices && !target->mNormals) continue;
    kept.push_back(weights[t]);
    targets.push_back(t);
  }
}

}  // namespace

MeshPose::MeshPose(const aiMesh& mesh, const Affine& transform, std::vector<float> morph_weights)
    : mesh_(&mesh), transform_(transform) {
  pick_targets(mesh, morph_weights, weights_, targets_);
}

MeshPose::MeshPose(const aiMesh& mesh, std::vector<Affine> bones, const Affine& unweighted,
                   std::vector<float> morph_weights)
    : MeshPose(mesh, unweighted, std::move(morph_weights)) {
  bones_ = std::move(bones);
  const unsigned vertices = mesh.mNumVertices;
  // Two passes build the table: counts go into start_[v + 1], the prefix sum turns them into
  // offsets, and per-vertex cursors fill influences_. For example, counts [0, 2, 1] become [0, 2,
  // 3]. Bones past bones.size() are ignored.
  start_.assign(size_t{vertices} + 1, 0);
  const auto usable = [&](const aiVertexWeight& w) {
    return w.mVertexId < vertices && std::isfinite(w.mWeight) && w.mWeight > 0;
  };
  for (unsigned b = 0; b < mesh.mNumBones && b < bones_.size(); ++b) {
    const aiBone& bone = *mesh.mBones[b];
    for (unsigned i = 0; i < bone.mNumWeights; ++i) {
      if (usable(bone.mWeights[i])) ++start_[bone.mWeights[i].mVertexId + 1];
    }
  }
  for (size_t v = 0; v < vertices; ++v) start_[v + 1] += start_[v];
  influences_.resize(start_[vertices]);
  std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
  for (unsigned b = 0; b < mesh.mNumBones && b < bones_.size(); ++b) {
    const aiBone& bone = *mesh.mBones[b];
    for (unsigned i = 0; i < bone.mNumWeights; ++i) {
      const aiVertexWeight& w = bone.mWeights[i];
      if (usable(w)) influences_[next[w.mVertexId]++] = {b, w.mWeight};
    }
  }
}

// The translation's linear part is the identity, so normals and the mirror test stay as they were.
void MeshPose::move_origin(const std::array<double, 3>& origin) {
  const Affine back = Affine::translation(-origin[0], -origin[1], -origin[2]);
  transform_ = back * transform_;
  for (Affine& bone : bones_) bone = back * bone;
}

// Weights are divided by their total, so 0.3 and 0.3 count 0.5 each. A vertex with no influence
// keeps transform_. A blend is written into scratch, which must outlive the returned reference.
const Affine& MeshPose::matrix(unsigned vertex, Affine& scratch) const {
  if (bones_.empty()) return transform_;
  double total = 0;
  for (uint32_t i = start_[vertex]; i < start_[vertex + 1]; ++i) total += influences_[i].second;
  if (!(total > 0)) return transform_;
  scratch.m.fill(0);
  for (uint32_t i = start_[vertex]; i < start_[vertex + 1]; ++i) {
    const auto& [bone, weight] = influences_[i];
    for (int k = 0; k < 12; ++k) scratch.m[k] += bones_[bone].m[k] * (weight / total);
  }
  return scratch;
}

// With normal set, this reads mNormals unchecked, so normal() needs a mesh that has normals.
// Example: x of 1, target 3, weight 0.5 gives 2.
void MeshPose::morphed(unsigned vertex, bool normal, double out[3]) const {
  const aiVector3D& base = normal ? mesh_->mNormals[vertex] : mesh_->mVertices[vertex];
  out[0] = base.x, out[1] = base.y, out[2] = base.z;
  for (size_t k = 0; k < targets_.size(); ++k) {
    const aiAnimMesh& target = *mesh_->mAnimMeshes[targets_[k]];
    const aiVector3D* values = normal ? target.mNormals : target.mVertices;
    if (!values) continue;
    // Readers give a target's values whole: its difference is what the weight scales.
    out[0] += weights_[k] * (static_cast<double>(values[vertex].x) - base.x);
    out[1] += weights_[k] * (static_cast<double>(values[vertex].y) - base.y);
    out[2] += weights_[k] * (static_cast<double>(values[vertex].z) - base.z);
  }
}

void MeshPose::position(unsigned vertex, double out[3]) const {
  double at[3];
  morphed(vertex, false, at);
  Affine scratch;
  matrix(vertex, scratch).apply(at, out);
}

aiVector3D MeshPose::normal(unsigned vertex) const {
  double n[3];
  morphed(vertex, true, n);
  Affine scratch;
  const Affine& a = matrix(vertex, scratch);
  const auto& m = a.m;
  // Normals go through the inverse transpose: the rows' cross products over
  // the determinant, whose size the normalising below makes moot.
  const double r0[3] = {m[0], m[1], m[2]}, r1[3] = {m[4], m[5], m[6]}, r2[3] = {m[8], m[9], m[10]};
  const auto cross_dot = [&n](const double* p, const double* q) {
    return (p[1] * q[2] - p[2] * q[1]) * n[0] + (p[2] * q[0] - p[0] * q[2]) * n[1] + (p[0] * q[1] - p[1] * q[0]) * n[2];
  };
  // Multiplying by the determinant's sign rather than dividing keeps the direction. For diag(-1,
  // 1, 1) the cross products give (n0, -n1, -n2), and the sign turns that into (-n0, n1, n2), the
  // mirrored normal. A matrix that collapses a direction can give zero length, hence the fallback.
  const double sign = a.determinant() < 0 ? -1.0 : 1.0;
  double out[3] = {sign * cross_dot(r1, r2), sign * cross_dot(r2, r0), sign * cross_dot(r0, r1)};
  const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
  if (!(length > 0) || !std::isfinite(length)) return aiVector3D(0, 0, 1);
  return aiVector3D(static_cast<float>(out[0] / length), static_cast<float>(out[1] / length),
                    static_cast<float>(out[2] / length));
}

// Only the first corner's matrix decides. A face with no indices never reverses.
bool MeshPose::reverses(const aiFace& face) const {
  Affine scratch;
  return face.mNumIndices > 0 && matrix(face.mIndices[0], scratch).determinant() < 0;
}

}  // namespace yelt::engine::mesh
