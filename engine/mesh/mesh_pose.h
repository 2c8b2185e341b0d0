// Where a mesh's vertices land when they are baked into one frame: through a
// node's transform in double precision, or through the joints of a skin,
// after the mesh's default morph weights are applied. A transform that
// mirrors turns the triangles' order with it, so outer faces stay outer.
#pragma once

#include <assimp/scene.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace yelt::engine::mesh {

// An affine transform: the three rows of a 3x4 matrix.
struct Affine {
  std::array<double, 12> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

  static Affine from(const aiMatrix4x4& a);
  static Affine translation(double x, double y, double z);
  Affine operator*(const Affine& other) const;
  void apply(const double in[3], double out[3]) const;
  double determinant() const;  // of the linear part
};

// World transforms of every node, in double precision.
std::map<const aiNode*, Affine> world_affines(const aiScene& scene);

// Single precision keeps about seven digits: a point this far from the origin
// (metres, as projected coordinates are) loses detail when written as one.
constexpr double kFarFromOrigin = 1024;

// The offset that brings `point` near the origin when it is far from it: each
// coordinate rounded to whole metres, a value a float holds exactly. None
// when the point is near already or not finite.
std::optional<std::array<double, 3>> recentring_offset(const double point[3]);

class MeshPose {
 public:
  // Every vertex through `transform`.
  MeshPose(const aiMesh& mesh, const Affine& transform, std::vector<float> morph_weights);
  // A skinned mesh: bone b of the mesh moves its vertices by `bones[b]`
  // (the joint's world transform times its inverse bind matrix); a vertex
  // no bone weighs keeps `unweighted`.
  MeshPose(const aiMesh& mesh, std::vector<Affine> bones, const Affine& unweighted, std::vector<float> morph_weights);

  // Positions come out relative to `origin` from now on.
  void move_origin(const std::array<double, 3>& origin);

  void position(unsigned vertex, double out[3]) const;
  // Unit length; (0, 0, 1) where there is no direction.
  aiVector3D normal(unsigned vertex) const;
  // Whether the triangle's corners must be taken in the other order.
  bool reverses(const aiFace& face) const;

 private:
  const Affine& matrix(unsigned vertex, Affine& scratch) const;
  // The position (or normal) with the morph targets' weighted differences.
  void morphed(unsigned vertex, bool normal, double out[3]) const;

  const aiMesh* mesh_;
  Affine transform_;
  std::vector<float> weights_;  // per morph target, zeros left out
  std::vector<unsigned> targets_;
  // Skinning: per vertex, its influences in influences_[start_[v], start_[v + 1]).
  std::vector<Affine> bones_;
  std::vector<uint32_t> start_;
  std::vector<std::pair<uint32_t, float>> influences_;
};

}  // namespace yelt::engine::mesh
