/*
 * Builds a 3D Tiles tile set from an imported scene. collect() places every triangle mesh of every
 * node at its world pose, may shift all positions by one recentring offset, and records each
 * triangle with its centre in refs_. build() then recursively splits refs_ at the median centre
 * until a range is small enough, and each leaf writes a glb of its triangles with its own
 * materials. run() then wraps the root with the anchor and origin transform and writes
 * tileset.json after every tile; the written counts gather in counts_ across all leaves.
 */
#include "mesh/tileset_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine_request.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Caps the split depth whatever the triangle limit is; each split halves the range, so a leaf at
// this depth holds more than the limit only when the input has more than about the limit times
// 2^24 triangles.
constexpr unsigned kMaxDepth = 24;

// A placed copy of a scene mesh: the mesh and where its vertices land.
struct Instance {
  // Index into the scene's mMeshes; several instances may share one mesh when several nodes place
  // it.
  unsigned mesh;
  MeshPose pose;
};

// One triangle, named by its instance and its face in that instance's mesh; the centre, the mean
// of its three placed corners, is used only to choose the splits.
struct TriangleRef {
  uint32_t instance;
  uint32_t face;
  float centre[3];
};

// Bounds in the tile frame (z up).
struct Box {
  // Starts inverted, so the first point or box added sets both ends.
  double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  double hi[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
  void add(const Box& other) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], other.lo[i]);
      hi[i] = std::max(hi[i], other.hi[i]);
    }
  }
  // Used as the geometric error of tiles without content and of the whole tile set.
  double diagonal() const {
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    return std::sqrt(sum);
  }
  // The oriented-box form: centre, then three half axes. A flat model still
  // gets a thin, non-degenerate box.
  json volume() const {
    double half[3];
    // For example a model 100 units across gets a floor of 1e-4, so a model flat in z still gets a
    // z half axis of 1e-4.
    const double floor = std::max(1e-6, 1e-6 * diagonal());
    for (int i = 0; i < 3; ++i) half[i] = std::max((hi[i] - lo[i]) / 2, floor);
    // The three half axes are the x, y and z axes scaled, so the box is always axis-aligned.
    return {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2, half[0], 0, 0, 0, half[1], 0, 0, 0, half[2]};
  }
};

class TilesetBuilder {
 public:
  TilesetBuilder(const ImportedScene& scene, const fs::path& dir, const TilesetOptions& options,
                 const ProgressFn& progress, double from, double to)
      : scene_(scene), dir_(dir), options_(options), progress_(progress), from_(from), to_(to) {}

  // collect() must come first, since build() reads refs_, and the tiles folder must exist before
  // any leaf writes into it; tileset.json is written only after every tile.
  TilesetCounts run() {
    collect();
    std::error_code ec;
    fs::create_directories(dir_ / "tiles", ec);
    if (ec) throw EngineError("cannot create " + (dir_ / "tiles").string() + ": " + ec.message());
    Box root_box;
    // The root is named "0"; its children are "0_0" and "0_1", theirs "0_0_0" and so on.
    json root = build(0, refs_.size(), "0", 0, root_box);
    // Only leaves carry content, so nothing is drawn twice under additive refinement.
    root["refine"] = "ADD";
    if (options_.anchor || origin_) {
      std::array<double, 16> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      // With an anchor the tile frame is placed on the ellipsoid; without one the identity is kept
      // and only the origin shift applies.
      if (options_.anchor) m = east_north_up_to_ecef(*options_.anchor);
      if (origin_) {
        // The contents were moved by -origin (y up); the tile frame is z up.
        const double t[3] = {(*origin_)[0], -(*origin_)[2], (*origin_)[1]};
        // Adds the rotated origin to the translation column, i.e. m times a translation by t; with
        // no anchor the translation becomes t itself, e.g. origin (10, 2, 5) gives (10, -5, 2).
        for (int r = 0; r < 3; ++r) m[12 + r] += m[r] * t[0] + m[4 + r] * t[1] + m[8 + r] * t[2];
      }
      root["transform"] = json(std::vector<double>(m.begin(), m.end()));
    }
    const json tileset = {{"asset", {{"version", "1.1"}, {"generator", "yelt-cli"}}},
                          {"geometricError", std::max(root_box.diagonal(), 1e-6)},
                          {"root", std::move(root)}};
    report_or_stop(progress_, to_, "writing tileset.json");
    // Invalid UTF-8 in any string is replaced rather than making the dump throw.
    write_whole_file(dir_ / "tileset.json", tileset.dump(-1, ' ', false, json::error_handler_t::replace));
    // Materials and images are counted once each over the whole set, though every tile that uses
    // them writes its own copy.
    counts_.written.materials = materials_used_.size();
    counts_.written.textures = textures_used_.size();
    counts_.written.meshes = instances_.size();
    return counts_;
  }

 private:
  void collect() {
    const aiScene& scene = *scene_.scene;
    const auto world = world_affines(scene);
    for (const auto& [node, matrix] : world) {
      for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const aiMesh& mesh = *scene.mMeshes[node->mMeshes[i]];
        // Meshes with no triangles are skipped; meshes mixing triangles with other faces are kept,
        // and only their three-index faces are used below.
        if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
        instances_.push_back({node->mMeshes[i], pose(*node, mesh, matrix, world)});
      }
    }
    // Coordinates far from the origin are written relative to a point of the
    // model, which the tile set's transform adds back.
    for (size_t i = 0; i < instances_.size(); ++i) {
      const aiMesh& mesh = *scene.mMeshes[instances_[i].mesh];
      // The offset is chosen from the first corner of the first triangle of the first instance
      // that has one, in world coordinates after posing.
      const aiFace* first = std::find_if(mesh.mFaces, mesh.mFaces + mesh.mNumFaces,
                                         [](const aiFace& face) { return face.mNumIndices == 3; });
      if (first == mesh.mFaces + mesh.mNumFaces) continue;
      double corner[3];
      instances_[i].pose.position(first->mIndices[0], corner);
      // Whatever recentring_offset answers is kept, and the search ends at the first triangle
      // found.
      origin_ = recentring_offset(corner);
      break;
    }
    if (origin_) {
      // Every instance is moved before any centre is taken, so centres, tile boxes and written
      // positions share one frame.
      for (Instance& instance : instances_) instance.pose.move_origin(*origin_);
    }
    for (uint32_t instance = 0; instance < instances_.size(); ++instance) {
      const aiMesh& mesh = *scene.mMeshes[instances_[instance].mesh];
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices != 3) continue;
        double c[3] = {0, 0, 0};
        for (unsigned k = 0; k < 3; ++k) {
          double at[3];
          instances_[instance].pose.position(face.mIndices[k], at);
          for (int a = 0; a < 3; ++a) c[a] += at[a] / 3;
        }
        refs_.push_back({instance, f, {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])}});
      }
    }
    // Reached when every node's meshes had no three-index face.
    if (refs_.empty()) throw EngineError("no node of the input shows a triangle mesh");
  }

  // A glTF skin moves its mesh by its joints, and ignores the transform of
  // the node that holds it; a glTF mesh shows its default morph weights,
  // which the node may replace.
  MeshPose pose(const aiNode& node, const aiMesh& mesh, const Affine& matrix,
                const std::map<const aiNode*, Affine>& world) const {
    const GltfSceneFacts& facts = scene_.gltf;
    std::vector<float> weights;
    // Morph weights are set only for glTF inputs: the node's own weights when it has some,
    // otherwise each target's weight from the mesh.
    if (facts.present) {
      if (auto it = facts.morph_weights.find(&node); it != facts.morph_weights.end()) {
        weights = it->second;
      } else {
        for (unsigned t = 0; t < mesh.mNumAnimMeshes; ++t) weights.push_back(mesh.mAnimMeshes[t]->mWeight);
      }
    }
    const auto joints = facts.joints.find(&node);
    // The skin is used only when the node's joint list matches the mesh's bones one for one;
    // otherwise the node's world matrix places the mesh.
    if (joints == facts.joints.end() || joints->second.size() != mesh.mNumBones) {
      return MeshPose(mesh, matrix, std::move(weights));
    }
    std::vector<Affine> bones;
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      // Each bone's matrix is its joint's world matrix times the bone's offset matrix, in the
      // mesh's bone order.
      bones.push_back(world.at(joints->second[b]) * Affine::from(mesh.mBones[b]->mOffsetMatrix));
    }
    return MeshPose(mesh, std::move(bones), matrix, std::move(weights));
  }

  // One tile over refs_[begin, end): a content tile when small enough, else
  // a tile without content over two halves split at the median centre.
  json build(size_t begin, size_t end, const std::string& name, unsigned depth, Box& box) {
    // The range becomes a leaf when it fits the limit or the depth cap is reached.
    if (end - begin <= options_.max_triangles_per_tile || depth >= kMaxDepth) return leaf(begin, end, name, box);
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    float hi[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
    for (size_t i = begin; i < end; ++i) {
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], refs_[i].centre[a]);
        hi[a] = std::max(hi[a], refs_[i].centre[a]);
      }
    }
    // The axis with the widest spread of centres is split; ties keep the earlier axis.
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    }
    // For example 7 refs from 0 give mid 3: nth_element leaves 3 refs not above the median centre
    // on the left and 4 on the right.
    const size_t mid = begin + (end - begin) / 2;
    std::nth_element(refs_.begin() + static_cast<std::ptrdiff_t>(begin), refs_.begin() + static_cast<std::ptrdiff_t>(mid),
                     refs_.begin() + static_cast<std::ptrdiff_t>(end),
                     [axis](const TriangleRef& a, const TriangleRef& b) { return a.centre[axis] < b.centre[axis]; });
    Box left_box, right_box;
    // The braced list builds the left half first, so tiles are written and progress advances in
    // that order.
    json children = json::array({build(begin, mid, name + "_0", depth + 1, left_box),
                                 build(mid, end, name + "_1", depth + 1, right_box)});
    // The parent's box joins the children's boxes, which come from placed vertices rather than
    // centres.
    box = left_box;
    box.add(right_box);
    // A tile without content is refined as soon as it is in view: its error
    // is the size of what it stands for.
    return {{"boundingVolume", {{"box", box.volume()}}},
            {"geometricError", std::max(box.diagonal(), 1e-6)},
            {"children", std::move(children)}};
  }

  json leaf(size_t begin, size_t end, const std::string& name, Box& box) {
    // Groups the range by instance so each instance becomes one primitive, keeping the faces'
    // order within it.
    std::stable_sort(refs_.begin() + static_cast<std::ptrdiff_t>(begin), refs_.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const TriangleRef& a, const TriangleRef& b) { return a.instance < b.instance; });
    GltfBuilder builder;
    // A writer per leaf, so each glb holds only the materials and images its own primitives use.
    MaterialWriter materials(scene_, builder);
    json primitives = json::array();
    std::vector<unsigned> faces;
    for (size_t i = begin; i < end;) {
      const uint32_t instance = refs_[i].instance;
      faces.clear();
      // Advances i past every ref of this instance; the outer loop has no step of its own.
      for (; i < end && refs_[i].instance == instance; ++i) faces.push_back(refs_[i].face);
      const aiMesh& mesh = *scene_.scene->mMeshes[instances_[instance].mesh];
      const auto uv = scene_.textures.uv_transforms.find(mesh.mMaterialIndex);
      Primitive p = primitive_from_mesh(mesh, &instances_[instance].pose, &faces,
                                        uv == scene_.textures.uv_transforms.end() ? nullptr : &uv->second);
      // The tile's box grows by each written position, taken in the tile frame.
      for (size_t v = 0; v + 2 < p.positions.size(); v += 3) {
        // glTF is y up, the tile frame z up: (x, y, z) shows as (x, -z, y).
        const double at[3] = {p.positions[v], -static_cast<double>(p.positions[v + 2]), p.positions[v + 1]};
        for (int a = 0; a < 3; ++a) {
          box.lo[a] = std::min(box.lo[a], at[a]);
          box.hi[a] = std::max(box.hi[a], at[a]);
        }
      }
      p.material = materials.material(mesh.mMaterialIndex);
      materials_used_.insert(mesh.mMaterialIndex);
      // Every scene image sampled by this material counts as used, whichever texture slot holds
      // it.
      for (const auto& [key, texture] : scene_.textures.by_material) {
        if (key.first == mesh.mMaterialIndex) textures_used_.insert(texture.image);
      }
      // Triangles and vertices are counted as written per tile, so a vertex shared across tiles
      // counts once in each.
      counts_.written.triangles += p.indices.size() / 3;
      counts_.written.vertices += p.positions.size() / 3;
      ++counts_.written.primitives;
      primitives.push_back(builder.add_primitive(p));
    }
    builder.add_mesh(std::move(primitives));
    // Each glb holds one node showing mesh 0, in one scene.
    builder.doc()["nodes"] = json::array({{{"mesh", 0}}});
    builder.doc()["scenes"] = json::array({{{"nodes", {0}}}});
    builder.doc()["scene"] = 0;
    const std::string uri = "tiles/" + name + ".glb";
    builder.write(dir_ / uri, true);
    ++counts_.tiles;
    ++counts_.written.nodes;
    // Progress runs from from_ to to_ by the share of triangles written so far.
    done_ += end - begin;
    report_or_stop(progress_, from_ + (to_ - from_) * static_cast<double>(done_) / static_cast<double>(refs_.size()),
                   "writing tiles");
    // A leaf's error is 0: nothing finer lies beneath it.
    return {{"boundingVolume", {{"box", box.volume()}}}, {"geometricError", 0}, {"content", {{"uri", uri}}}};
  }

  const ImportedScene& scene_;
  fs::path dir_;
  TilesetOptions options_;
  ProgressFn progress_;
  double from_;
  double to_;
  std::vector<Instance> instances_;
  std::optional<std::array<double, 3>> origin_;  // what the contents' positions are relative to
  std::vector<TriangleRef> refs_;
  std::set<unsigned> materials_used_;
  std::set<size_t> textures_used_;  // scene images
  TilesetCounts counts_;
  size_t done_ = 0;
};

}  // namespace

// Uses the WGS 84 axis and flattening; n is the prime vertical radius. For example longitude 0,
// latitude 0, height 0 gives position (a, 0, 0), east (0, 1, 0), north (0, 0, 1) and up (1, 0, 0).
std::array<double, 16> east_north_up_to_ecef(const Anchor& anchor) {
  constexpr double a = 6378137.0;
  constexpr double f = 1.0 / 298.257223563;
  constexpr double e2 = f * (2 - f);
  const double lon = anchor.longitude * kPi / 180;
  const double lat = anchor.latitude * kPi / 180;
  const double sl = std::sin(lon), cl = std::cos(lon), sp = std::sin(lat), cp = std::cos(lat);
  const double n = a / std::sqrt(1 - e2 * sp * sp);
  const double x = (n + anchor.height) * cp * cl;
  const double y = (n + anchor.height) * cp * sl;
  const double z = (n * (1 - e2) + anchor.height) * sp;
  // Columns: east, north, up, position.
  return {-sl, cl, 0, 0, -sp * cl, -sp * sl, cp, 0, cp * cl, cp * sl, sp, 0, x, y, z, 1};
}

TilesetCounts write_scene_tileset(const ImportedScene& scene, const fs::path& output_dir, const TilesetOptions& options,
                                  const ProgressFn& progress, double from, double to) {
  TilesetBuilder builder(scene, output_dir, options, progress, from, to);
  return builder.run();
}

}  // namespace yelt::engine::mesh
