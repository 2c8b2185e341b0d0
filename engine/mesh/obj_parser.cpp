/*
 * Turns OBJ statements into an ObjModel, one logical line at a time. read takes lines from
 * TextLines, and statement dispatches on each line's first word. Vertex data go straight into the
 * model's arrays, while faces are appended to the current mesh. object, group and usemtl
 * statements switch that mesh or create a new one. The current object, mesh and material indices
 * and the object-by-name map are the state these calls share. create_object always makes a mesh as
 * well, and use_material starts a new mesh only when the current one already holds faces. Errors
 * go through fail, which throws with the file name and the line being read.
 */
#include "mesh/obj_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/mesh_pose.h"
#include "mesh/mtl_parser.h"

namespace yelt::engine::mesh {

namespace {

// Where faces land before the model names an object or a material.
constexpr const char* kDefaultObject = "defaultobject";

}  // namespace

// The default material is made first, so it takes index 0, which a mesh without a material falls
// back to when the scene is built.
ObjModel::ObjModel() { material("DefaultMaterial"); }

size_t ObjModel::material(const std::string& name) {
  // emplace leaves an existing entry alone, so a repeated name returns its first index; a new name
  // gets materials.size(), the index of the entry pushed just below.
  const auto [it, added] = material_index.emplace(name, materials.size());
  if (added) {
    materials.emplace_back();
    materials.back().name = name;
  }
  return it->second;
}

ObjParser::ObjParser(std::string file, std::string fallback_library, LoadLibrary load)
    : file_(std::move(file)), fallback_library_(std::move(fallback_library)), load_(std::move(load)) {}

void ObjParser::read(TextLines& lines, const std::function<void(uint64_t)>& progress) {
  std::string_view line;
  for (size_t count = 1; lines.next(line); ++count) {
    // Set before the statement runs, so fail reports the first physical line of a joined line.
    line_ = lines.line_number();
    statement(line);
    // Every 65536 logical lines the bytes consumed so far are reported.
    if (progress && count % 65536 == 0) progress(lines.bytes_read());
  }
}

void ObjParser::fail(const std::string& reason) const { fail_at_line(file_, line_, reason); }

void ObjParser::statement(std::string_view line) {
  std::string_view rest = line;
  const std::string_view keyword = next_word(rest);
  if (in_free_form_) {
    // Curves and surfaces have no place in a mesh: skipped up to their end.
    in_free_form_ = keyword != "end";
    return;
  }
  // Blank lines and comment lines.
  if (keyword.empty() || keyword[0] == '#') return;
  if (keyword == "v") {
    vertex(rest);
  } else if (keyword == "vt") {
    uv(rest);
  } else if (keyword == "vn") {
    normal(rest);
  } else if (keyword == "f" || keyword == "fo") {
    face(rest, ObjFaceKind::kPolygon);
  } else if (keyword == "l") {
    face(rest, ObjFaceKind::kLine);
  } else if (keyword == "p") {
    face(rest, ObjFaceKind::kPoint);
  } else if (keyword == "o") {
    object(rest);
  } else if (keyword == "g") {
    group(rest);
  } else if (keyword == "usemtl") {
    use_material(rest);
  } else if (keyword == "mtllib") {
    material_library(rest);
  } else if (keyword == "cstype") {
    // Starts free-form skipping; every following line up to and including "end" is ignored.
    in_free_form_ = true;
  }
  // Anything else (smoothing groups, merging groups, parameter vertices) does not change the mesh.
}

void ObjParser::vertex(std::string_view rest) {
  double v[6];
  const size_t n = numbers(rest, v, 6, "vertex");
  auto& colors = model_.colors;
  if (n == 3) {
    add_position(v[0], v[1], v[2]);
  } else if (n == 4) {
    if (v[3] == 0) fail("a vertex has the weight 0");
    // Four numbers carry a homogeneous weight: "v 2 4 6 2" becomes (1, 2, 3).
    add_position(v[0] / v[3], v[1] / v[3], v[2] / v[3]);
  } else if (n == 6) {
    // Vertices before the first coloured one are black.
    colors.resize(model_.positions.size(), aiVector3D(0, 0, 0));
    add_position(v[0], v[1], v[2]);
    colors.emplace_back(static_cast<float>(v[3]), static_cast<float>(v[4]), static_cast<float>(v[5]));
  } else {
    fail("a vertex needs 3, 4 or 6 numbers, not " + std::to_string(n));
  }
  // Once any vertex has a colour, every later uncoloured vertex gets black, so colors stays
  // exactly one per position.
  if (!colors.empty()) colors.resize(model_.positions.size(), aiVector3D(0, 0, 0));
}

void ObjParser::add_position(double x, double y, double z) {
  // The first vertex lies in the model: the others are kept relative to it
  // when it is far from the origin.
  if (!origin_chosen_) {
    origin_chosen_ = true;
    const double first[3] = {x, y, z};
    // The origin stays at zero unless recentring_offset gives an offset for the first vertex;
    // later vertices never move it.
    if (const auto offset = recentring_offset(first)) {
      model_.origin = aiVector3D(static_cast<float>((*offset)[0]), static_cast<float>((*offset)[1]),
                                 static_cast<float>((*offset)[2]));
    }
  }
  const auto single = [](double value) {
    // Beyond a float's range: infinite, which the reader then refuses by name.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
      return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
  };
  // The subtraction is done in double before narrowing, so far coordinates keep their detail
  // relative to the origin.
  model_.positions.emplace_back(single(x - model_.origin.x), single(y - model_.origin.y), single(z - model_.origin.z));
}

void ObjParser::uv(std::string_view rest) {
  float v[3] = {0, 0, 0};
  const size_t n = numbers(rest, v, 3, "texture coordinate");
  if (n == 0) fail("a texture coordinate has no numbers");
  // Missing components stay 0, and infinite or NaN values become 0.
  for (float& value : v) value = std::isfinite(value) ? value : 0.0f;
  model_.uvs.emplace_back(v[0], v[1], v[2]);
  // The widest statement so far, at least 2: "vt 0.5" counts as 2, "vt 0.5 0.5 1" as 3.
  model_.uv_components = std::max<unsigned>(model_.uv_components, n < 2 ? 2 : static_cast<unsigned>(n));
}

void ObjParser::normal(std::string_view rest) {
  float v[3];
  const size_t n = numbers(rest, v, 3, "normal");
  if (n != 3) fail("a normal needs 3 numbers, not " + std::to_string(n));
  model_.normals.emplace_back(v[0], v[1], v[2]);
}

template <typename T>
size_t ObjParser::numbers(std::string_view rest, T* out, size_t most, const char* what) {
  size_t n = 0;
  for (std::string_view word = next_word(rest); !word.empty() && word[0] != '#'; word = next_word(rest)) {
    // Checked before writing, so `out` never receives more than `most` values; a seventh number on
    // a "v" line fails here.
    if (n == most) fail(std::string("a ") + what + " has more than " + std::to_string(most) + " numbers");
    // Positions are parsed in double for the recentring above; everything else in float.
    if constexpr (std::is_same_v<T, double>) {
      out[n++] = parse_double(word, file_, line_);
    } else {
      out[n++] = parse_number(word, file_, line_);
    }
  }
  return n;
}

// Turns a 1-based or negative OBJ index into a 0-based one. A negative index counts back from the
// `count` elements read so far: -1 with 10 normals gives 9, and -11 fails. Positive indices are
// not range-checked here; the scene builder checks them.
uint32_t ObjParser::index(std::string_view word, size_t count, const char* what) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) {
    fail("\"" + std::string(word.substr(0, 40)) + "\" is not a " + what + " index");
  }
  if (value == 0) fail(std::string(what) + " index 0: indices count from 1");
  if (value > 0) {
    // Keeps the result at most UINT32_MAX - 2, so it can never equal ObjCorner::kNone.
    if (value > int64_t{UINT32_MAX} - 1) fail(std::string(what) + " index " + std::to_string(value) + " is too large");
    // Checked against the whole file once it is read: a face may come before its vertices.
    return static_cast<uint32_t>(value - 1);
  }
  if (-value > static_cast<int64_t>(count)) {
    fail(std::string(what) + " index " + std::to_string(value) + " reaches before the first of " +
         std::to_string(count));
  }
  return static_cast<uint32_t>(static_cast<int64_t>(count) + value);
}

void ObjParser::face(std::string_view rest, ObjFaceKind kind) {
  std::vector<ObjCorner>& corners = pending_;
  corners.clear();
  bool any_uv = false;
  bool any_normal = false;
  for (std::string_view word = next_word(rest); !word.empty() && word[0] != '#'; word = next_word(rest)) {
    std::string_view parts[3];
    size_t n = 0;
    // n counts the slashes: "7" gives n 0, "7/2" n 1, "7/2/3" and "7//3" n 2 (an empty middle
    // part). A third slash fails.
    for (std::string_view left = word;; ++n) {
      if (n == 3) fail("the face corner \"" + std::string(word.substr(0, 40)) + "\" has more than three indices");
      const size_t slash = left.find('/');
      parts[n] = left.substr(0, slash);
      if (slash == std::string_view::npos) break;
      left.remove_prefix(slash + 1);
    }
    if (parts[0].empty()) fail("the face corner \"" + std::string(word.substr(0, 40)) + "\" has no vertex index");
    ObjCorner corner;
    corner.position = index(parts[0], model_.positions.size(), "vertex");
    // "v/n" where the file has normals but no texture coordinates means a normal.
    if (n == 1 && model_.uvs.empty() && !model_.normals.empty()) std::swap(parts[1], parts[2]);
    if (!parts[1].empty()) {
      const uint32_t uv = index(parts[1], model_.uvs.size(), "texture coordinate");
      // The index is still parsed, so malformed text fails, but it is dropped when no texture
      // coordinate has been read yet; the same holds for normals below.
      if (!model_.uvs.empty()) corner.uv = uv, any_uv = true;
    }
    if (!parts[2].empty()) {
      const uint32_t normal = index(parts[2], model_.normals.size(), "normal");
      if (!model_.normals.empty()) corner.normal = normal, any_normal = true;
    }
    corners.push_back(corner);
  }
  // A face of one or two corners is a point or a line.
  if (kind == ObjFaceKind::kPolygon && corners.size() < 3)
    kind = corners.size() == 2 ? ObjFaceKind::kLine : ObjFaceKind::kPoint;
  // A face with no corners is dropped, and so is an "l" with a single corner.
  if (corners.empty() || (kind == ObjFaceKind::kLine && corners.size() < 2)) return;
  // Faces before any o, g or usemtl land in a default object and mesh.
  if (!object_) create_object(kDefaultObject);
  if (!mesh_) create_mesh(kDefaultObject);
  ObjMesh& mesh = model_.meshes[*mesh_];
  mesh.face_sizes.push_back(static_cast<uint32_t>(corners.size()));
  mesh.face_kinds.push_back(kind);
  mesh.corners.insert(mesh.corners.end(), corners.begin(), corners.end());
  // A mesh has texture coordinates or normals when any of its faces had them; corners without one
  // keep kNone.
  mesh.has_uvs = mesh.has_uvs || any_uv;
  mesh.has_normals = mesh.has_normals || any_normal;
}

void ObjParser::use_material(std::string_view rest) {
  const std::string name(trim_blanks(rest));
  if (name.empty()) return;
  // Naming the current material again changes nothing and keeps the mesh.
  if (material_ && model_.materials[*material_].name == name) return;
  const size_t material = model_.material(name);
  material_ = material;
  // A mesh has one material: faces after a change of material go to a new one.
  const ObjMesh* mesh = mesh_ ? &model_.meshes[*mesh_] : nullptr;
  // With no mesh yet, or a mesh already holding faces of another material, a new mesh named after
  // the material is made under the current object. An empty mesh, or one without a material, is
  // reused and given the material.
  if (!mesh || (mesh->material && *mesh->material != material && !mesh->face_sizes.empty())) create_mesh(name);
  model_.meshes[*mesh_].material = material;
}

void ObjParser::material_library(std::string_view rest) {
  const std::string whole(trim_blanks(rest));
  if (whole.empty()) return;
  std::vector<std::pair<std::string, std::string>> libraries;  // name, text
  // The whole line is tried first, so a library name containing spaces loads as one file; only
  // when that fails is it split on blanks.
  if (auto text = load_(whole)) {
    libraries.emplace_back(whole, std::move(*text));
  } else {
    // Several libraries on one line.
    std::string_view names = whole;
    for (std::string_view name = next_word(names); !name.empty(); name = next_word(names)) {
      // A single-word line was already tried as the whole name.
      if (name == whole) break;
      if (auto part = load_(std::string(name))) libraries.emplace_back(std::string(name), std::move(*part));
    }
  }
  // The fallback is tried only when nothing was found and it differs from the name already tried.
  if (libraries.empty() && fallback_library_ != whole) {
    if (auto text = load_(fallback_library_)) libraries.emplace_back(fallback_library_, std::move(*text));
    if (!libraries.empty()) {
      warnings_.push_back("material library " + whole + " named by " + file_ + " was not found; " +
                          fallback_library_ + " beside it was read instead");
    }
  }
  if (libraries.empty()) {
    warnings_.push_back("material library " + whole + " named by " + file_ +
                        " was not found; its materials have default colours and no textures");
  }
  // Every library found is parsed into the model, in the order named.
  for (const auto& [name, text] : libraries) parse_mtl(text, name, model_);
}

void ObjParser::object(std::string_view rest) {
  // An object takes only the first word as its name, while a group takes the whole trimmed line.
  const std::string name(next_word(rest));
  if (name.empty()) return;
  // Naming an object again goes back to it.
  if (const auto it = object_by_name_.find(name); it != object_by_name_.end()) {
    object_ = it->second;
  } else {
    create_object(name);
  }
}

void ObjParser::group(std::string_view rest) {
  const std::string name(trim_blanks(rest));
  // group_ starts empty, so a bare "g" before any named group does nothing. A group name differing
  // from the last one always makes a new object, even when seen before.
  if (name == group_) return;
  create_object(name);
  group_ = name;
}

void ObjParser::create_object(const std::string& name) {
  object_ = model_.objects.size();
  model_.objects.push_back(ObjObject{name, {}});
  // emplace keeps the first index for a repeated name, so "o X" after two groups named X returns
  // to the first.
  object_by_name_.emplace(name, *object_);
  create_mesh(name);
  // The new mesh carries on the material in force, so faces after "g" keep their usemtl.
  if (material_) model_.meshes[*mesh_].material = *material_;
}

void ObjParser::create_mesh(const std::string& name) {
  mesh_ = model_.meshes.size();
  model_.meshes.emplace_back().name = name;
  // A mesh joins the current object's list only when there is a current object.
  if (object_) model_.objects[*object_].meshes.push_back(*mesh_);
}

}  // namespace yelt::engine::mesh
