/*
 * Describes a glTF or glb input for the probe, reading a checked and gathered document. Triangle,
 * vertex and primitive counts come from accessor counts, once per mesh primitive. The bounding box
 * comes from walking the chosen scene's node tree and composing each node's transform onto its
 * parent's. Prober then places each triangle primitive's positions into one shared Box. Positions
 * are read through AccessorReader a run at a time, or taken from the accessor's declared min and
 * max when the bytes are Draco-compressed or were not gathered.
 */
#include "mesh/gltf_probe.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <limits>

#include "engine_error.h"
#include "engine_formats.h"
#include "input_folder.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_container.h"

namespace yelt::engine::mesh {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Elements read at a time for the bounding box.
constexpr uint64_t kRun = 65536;

using Matrix = std::array<double, 16>;  // column after column

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Returns a × b, column-major as Matrix is: entry (row r, column c) is row r of `a` dotted with
// column c of `b`, so multiply(parent, local) applies local first.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = sum;
    }
  }
  return out;
}

// The fallback stands in when `array` is not an array, is too short, or holds a non-number at `i`.
double number_at(const ordered_json& array, size_t i, double fallback) {
  return array.is_array() && i < array.size() && array[i].is_number() ? array[i].get<double>() : fallback;
}

// A node's own transform: its matrix, or translation × rotation × scale.
Matrix local_transform(const ordered_json& node) {
  // A matrix is taken as is, column after column; any missing or non-numeric entry becomes 0.
  if (node.contains("matrix")) {
    Matrix m{};
    for (size_t i = 0; i < 16; ++i) m[i] = number_at(node["matrix"], i, 0);
    return m;
  }
  const ordered_json none = ordered_json::array();
  const ordered_json& t = node.contains("translation") ? node["translation"] : none;
  const ordered_json& r = node.contains("rotation") ? node["rotation"] : none;
  const ordered_json& s = node.contains("scale") ? node["scale"] : none;
  // A missing rotation is the identity quaternion (0,0,0,1) and a missing scale is 1, so a node
  // with none of the three members gets the identity.
  const double x = number_at(r, 0, 0), y = number_at(r, 1, 0), z = number_at(r, 2, 0), w = number_at(r, 3, 1);
  const double sx = number_at(s, 0, 1), sy = number_at(s, 1, 1), sz = number_at(s, 2, 1);
  // Columns are the rotation's axes scaled by sx, sy and sz, then the translation, which is T × R
  // × S in one step; e.g. scale (2,1,1) alone gives first column (2,0,0,0).
  return {(1 - 2 * (y * y + z * z)) * sx, 2 * (x * y + z * w) * sx,       2 * (x * z - y * w) * sx,       0,
          2 * (x * y - z * w) * sy,       (1 - 2 * (x * x + z * z)) * sy, 2 * (y * z + x * w) * sy,       0,
          2 * (x * z + y * w) * sz,       2 * (y * z - x * w) * sz,       (1 - 2 * (x * x + y * y)) * sz, 0,
          number_at(t, 0, 0),             number_at(t, 1, 0),             number_at(t, 2, 0),             1};
}

bool is_triangles(const ordered_json& primitive) {
  // A missing mode counts as triangles; strips and fans count too, but only with a POSITION
  // attribute to read.
  const uint64_t mode = primitive.value("mode", kTriangles);
  return (mode == kTriangles || mode == kTriangleStrip || mode == kTriangleFan) && primitive.contains("attributes") &&
         primitive["attributes"].contains("POSITION");
}

class Box {
 public:
  // Places the point (x,y,z,1) by `m`: axis a is row a of the matrix dotted with it, and widens
  // that axis of the box.
  void add(const Matrix& m, double x, double y, double z) {
    for (int a = 0; a < 3; ++a) {
      const double v = m[a] * x + m[4 + a] * y + m[8 + a] * z + m[12 + a];
      lo_[a] = std::min(lo_[a], v);
      hi_[a] = std::max(hi_[a], v);
    }
  }
  // lo starts at the largest double and hi at the lowest, so lo > hi holds exactly until the first
  // add.
  bool empty() const { return lo_[0] > hi_[0]; }
  json to_json() const { return {{"min", {lo_[0], lo_[1], lo_[2]}}, {"max", {hi_[0], hi_[1], hi_[2]}}}; }

 private:
  double lo_[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::max()};
  double hi_[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::lowest()};
};

class Prober {
 public:
  Prober(const ordered_json& doc, const std::string& bin) : doc_(doc), reader_(doc, bin) {}

  // Every point of the primitive's positions placed by `m`.
  void add_positions(const ordered_json& primitive, const Matrix& m, Box& box) const {
    const uint64_t index = primitive["attributes"]["POSITION"].get<uint64_t>();
    const ordered_json& accessor = doc_["accessors"][index];
    const bool draco = primitive.contains("extensions") && primitive["extensions"].is_object() &&
                       primitive["extensions"].contains(kDracoCompression);
    // The affine image of the min/max box is spanned by its eight transformed corners, so adding
    // them bounds every position without reading any.
    if (draco || !accessor_bytes_gathered(doc_, index)) {
      // Compressed: its declared extent, which glTF requires of positions,
      // written as the components are (normalized integers as integers).
      if (!accessor.contains("min") || !accessor.contains("max")) return;
      const ordered_json& lo = accessor["min"];
      const ordered_json& hi = accessor["max"];
      const uint64_t type = accessor.value("componentType", uint64_t{kFloat});
      const bool normalized = accessor.value("normalized", false);
      const auto at = [&](const ordered_json& bound, size_t axis) {
        const double v = number_at(bound, axis, 0);
        return normalized ? normalized_fraction(v, type) : v;
      };
      for (int corner = 0; corner < 8; ++corner) {
        // Bit 0 of `corner` picks x from max, bit 1 picks y, bit 2 picks z; e.g. corner 5 is (max
        // x, min y, max z).
        box.add(m, at(corner & 1 ? hi : lo, 0), at(corner & 2 ? hi : lo, 1), at(corner & 4 ? hi : lo, 2));
      }
      return;
    }
    const uint64_t count = accessor["count"].get<uint64_t>();
    std::vector<uint64_t> substituted;
    // Sparse values are added first, three numbers per element; their indices are skipped in the
    // dense pass below, matched in ascending order as glTF requires sparse indices to be.
    if (accessor.contains("sparse")) {
      substituted = reader_.sparse_indices(index);
      const std::vector<double> values = reader_.sparse_values(index);
      for (size_t i = 0; i < substituted.size(); ++i) box.add(m, values[i * 3], values[i * 3 + 1], values[i * 3 + 2]);
    }
    if (!accessor.contains("bufferView")) {
      // Every element not substituted is the origin.
      if (substituted.size() < count) box.add(m, 0, 0, 0);
      return;
    }
    std::vector<double> run;
    size_t next_substituted = 0;
    // Reads at most kRun elements at a time; e.g. a count of 150000 reads 65536, 65536, then
    // 18928.
    for (uint64_t first = 0; first < count; first += kRun) {
      const uint64_t n = std::min(kRun, count - first);
      reader_.dense_values(index, first, n, run);
      for (uint64_t e = 0; e < n; ++e) {
        if (next_substituted < substituted.size() && substituted[next_substituted] == first + e) {
          ++next_substituted;
          continue;
        }
        box.add(m, run[e * 3], run[e * 3 + 1], run[e * 3 + 2]);
      }
    }
  }

 private:
  const ordered_json& doc_;
  AccessorReader reader_;
};

// A missing key yields one shared empty array; a present key is returned as it is, array or not.
const ordered_json& array_of(const ordered_json& doc, const char* key) {
  static const ordered_json kEmpty = ordered_json::array();
  const auto it = doc.find(key);
  return it != doc.end() ? *it : kEmpty;
}

// Throws rather than wrapping when the running total would overflow uint64_t.
uint64_t add_counted(uint64_t total, uint64_t more) {
  const auto sum = checked_sum(total, more);
  if (!sum) throw EngineError("the glTF document's accessors claim more elements than can be counted");
  return *sum;
}

// The images the probe lists: base colour and normal textures of the materials.
json texture_list(const ordered_json& doc) {
  json out = json::array();
  const auto add = [&](const ordered_json& info) {
    if (!info.is_object() || !info.contains("index")) return;
    // The texture and image indices are used unchecked, relying on the document having been
    // checked.
    const ordered_json& texture = array_of(doc, "textures")[info["index"].get<size_t>()];
    if (!texture.contains("source")) return;  // its image was left out, with a warning
    const uint64_t image = texture["source"].get<uint64_t>();
    const ordered_json& found = array_of(doc, "images")[image];
    const std::string name =
        found.contains("name") && found["name"].is_string() ? found["name"].get<std::string>() : "image " + std::to_string(image);
    json entry = {{"name", name}, {"embedded", true}, {"found", true}};
    // An entry already listed is not added again, so a texture shared by several materials appears
    // once.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  };
  for (const auto& material : array_of(doc, "materials")) {
    if (material.contains("pbrMetallicRoughness")) add(material["pbrMetallicRoughness"].value("baseColorTexture", ordered_json()));
    add(material.value("normalTexture", ordered_json()));
  }
  return out;
}

}  // namespace

std::optional<json> probe_gltf(const std::filesystem::path& input, const std::string& format) {
  auto gathered = read_gathered_gltf(input, format, nullptr, 0, 0);
  if (!gathered) return std::nullopt;
  const ordered_json& doc = gathered->doc;
  const ordered_json& accessors = array_of(doc, "accessors");
  const ordered_json& scenes = array_of(doc, "scenes");
  // Without a "scene" member the first scene is used.
  const uint64_t scene = doc.value("scene", uint64_t{0});
  if (scene >= scenes.size()) throw EngineError("the " + format + " input holds no scene, so no triangle mesh to write");

  uint64_t meshes = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  for (const auto& mesh : array_of(doc, "meshes")) {
    for (const auto& primitive : mesh["primitives"]) {
      if (!is_triangles(primitive)) continue;
      // The vertex count is the POSITION accessor's count; the drawn count is the index accessor's
      // count when there is one.
      const uint64_t points = accessors[primitive["attributes"]["POSITION"].get<size_t>()]["count"].get<uint64_t>();
      const uint64_t drawn =
          primitive.contains("indices") ? accessors[primitive["indices"].get<size_t>()]["count"].get<uint64_t>() : points;
      const uint64_t mode = primitive.value("mode", kTriangles);
      // A list makes one triangle per three drawn vertices, while a strip or fan makes drawn − 2;
      // e.g. 10 drawn gives 3 for a list and 8 for a strip.
      const uint64_t made = mode == kTriangles ? drawn / 3 : (drawn >= 3 ? drawn - 2 : 0);
      if (made == 0) continue;
      // The count goes up once per primitive that makes triangles, and each mesh counts once
      // however many nodes draw it.
      ++meshes;
      triangles = add_counted(triangles, made);
      vertices = add_counted(vertices, points);
    }
  }
  if (triangles == 0) throw EngineError("the " + format + " input holds no triangle mesh");

  // The scene's nodes, each placed by its ancestors; the node depth has been checked.
  const Prober prober(doc, gathered->bin);
  Box box;
  uint64_t nodes = 0;
  const ordered_json& all_nodes = array_of(doc, "nodes");
  // A std::function lets the lambda call itself; each node visited counts once per visit, reached
  // through its parent's world matrix.
  const std::function<void(uint64_t, const Matrix&)> walk = [&](uint64_t index, const Matrix& parent) {
    ++nodes;
    const ordered_json& node = all_nodes[index];
    // The parent's matrix is applied after the node's own, so a child's points go through every
    // ancestor's transform.
    const Matrix world = multiply(parent, local_transform(node));
    if (node.contains("mesh")) {
      for (const auto& primitive : array_of(doc, "meshes")[node["mesh"].get<size_t>()]["primitives"]) {
        if (is_triangles(primitive)) prober.add_positions(primitive, world, box);
      }
    }
    for (const auto& child : array_of(node, "children")) walk(child.get<uint64_t>(), world);
  };
  const ordered_json& roots = array_of(scenes[scene], "nodes");
  for (const auto& root : roots) walk(root.get<uint64_t>(), identity());
  // A reader gathers several roots under one of its own.
  if (roots.size() != 1) ++nodes;

  json info = {{keys::kFormat, format},
               {keys::kKind, "mesh"},
               {keys::kSizeBytes, open_input_file(input).size},
               {keys::kMeshCount, meshes},
               {keys::kTriangleCount, triangles},
               {keys::kVertexCount, vertices},
               {keys::kNodeCount, nodes},
               {keys::kMaterialCount, array_of(doc, "materials").size()},
               {"animation_count", array_of(doc, "animations").size()},
               {"textures", texture_list(doc)},
               // Mesh files carry no geographic reference: coordinates are the model's own.
               {keys::kCrs, nullptr}};
  // The bounding box is written only when some point was added, since an unplaced box still holds
  // its starting extremes.
  if (!box.empty()) info[keys::kBoundingBox] = box.to_json();
  std::vector<std::string> warnings = std::move(gathered->warnings);
  // Animations are counted above but only warned about here.
  if (!array_of(doc, "animations").empty()) warnings.push_back("animations are not carried over");
  info[keys::kWarnings] = warnings;
  return info;
}

}  // namespace yelt::engine::mesh
