/*
 * Checks a parsed glTF document in two passes, each throwing EngineError at the first problem,
 * with messages naming elements as "accessor 3". check_gltf_structure runs Checker, which first
 * makes sure each of the top-level arrays it knows holds only objects. It then checks each kind in
 * an order where later checks lean on earlier ones: views are measured against buffers, accessors
 * against views, meshes read accessors' types and counts, and scenes read the parent table built
 * while checking nodes. check_gltf_indices then reads the binary data to check sparse indices and
 * mesh indices against vertex counts. It indexes the document without re-checking, so the
 * structure check must pass first.
 */
#include "mesh/gltf_validation.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_accessors.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

// Every check ends here, so each message starts the same way.
[[noreturn]] void invalid(const std::string& problem) {
  throw EngineError("the glTF document is not valid: " + problem);
}

// The name of one element of a top-level array in messages: "bufferViews" 3 is "bufferView 3".
std::string element_name(const std::string& array, size_t i) {
  std::string singular = array;
  // Dropping the "s" of "meshes" would give "meshe", so it is spelled out; ("accessors", 2) gives
  // "accessor 2".
  if (singular == "meshes") {
    singular = "mesh";
  } else if (!singular.empty() && singular.back() == 's') {
    singular.pop_back();
  }
  return singular + " " + std::to_string(i);
}

class Checker {
 public:
  explicit Checker(const ordered_json& doc) : doc_(doc) {}

  void run() {
    // These checks come first, so every later check can treat an element of these arrays as an
    // object without asking.
    for (const char* array : {"accessors", "animations", "buffers", "bufferViews", "cameras", "images", "materials",
                              "meshes", "nodes", "samplers", "scenes", "skins", "textures"}) {
      const auto it = doc_.find(array);
      if (it == doc_.end()) continue;
      if (!it->is_array()) invalid(std::string("its ") + array + " member is not an array");
      for (size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_object()) invalid(element_name(array, i) + " is not an object");
      }
    }
    // The order matters: each check below reads members that an earlier one has already checked
    // (buffers' byteLength, views' byteLength and byteStride, accessors' componentType, type and
    // count, and parent_ from check_nodes).
    check_buffers();
    check_buffer_views();
    check_accessors();
    check_images();
    check_textures();
    check_materials();
    check_meshes();
    check_cameras();
    check_skins();
    check_nodes();
    check_scenes();
    check_animations();
  }

 private:
  const ordered_json& array(const char* key) const {
    static const ordered_json kEmpty = ordered_json::array();
    const auto it = doc_.find(key);
    // An absent array reads as empty, so an index into it always counts as missing; a present
    // non-array was already refused in run.
    return it != doc_.end() ? *it : kEmpty;
  }

  // A whole number of at least `least`, or none when absent.
  static std::optional<uint64_t> number(const ordered_json& object, const char* key, const std::string& owner,
                                        bool required, uint64_t least = 0) {
    const auto it = object.find(key);
    if (it == object.end()) {
      if (required) invalid(owner + " has no " + key);
      return std::nullopt;
    }
    // is_number_unsigned refuses negatives and numbers written with a fraction or exponent; with
    // `least` 1, a byteLength of 0 is refused.
    if (!it->is_number_unsigned() || it->get<uint64_t>() < least) {
      invalid(owner + "'s " + key + " is not a whole number" + (least > 0 ? " of at least " + std::to_string(least) : ""));
    }
    return it->get<uint64_t>();
  }

  // A reference to an element of a top-level array, or none when absent.
  std::optional<uint64_t> reference(const ordered_json& object, const char* key, const char* target,
                                    const std::string& owner, bool required) const {
    // Passes null for an absent key, so reference_value alone decides whether absence is allowed.
    return reference_value(object.contains(key) ? &object[key] : nullptr, key, target, owner, required);
  }

  std::optional<uint64_t> reference_value(const ordered_json* value, const std::string& key, const char* target,
                                          const std::string& owner, bool required) const {
    if (value == nullptr) {
      if (required) invalid(owner + " has no " + key);
      return std::nullopt;
    }
    if (!value->is_number_unsigned()) invalid(owner + "'s " + key + " is not an index");
    const uint64_t index = value->get<uint64_t>();
    // With 3 bufferViews, a bufferView of 5 gives "names bufferView 5, which does not exist".
    if (index >= array(target).size()) {
      invalid(owner + "'s " + key + " names " + element_name(target, index) + ", which does not exist");
    }
    return index;
  }

  static const ordered_json& object_member(const ordered_json& object, const char* key, const std::string& owner,
                                           bool required) {
    // An absent optional object reads as a shared empty object, so callers can look up members in
    // it without a branch.
    static const ordered_json kNone = ordered_json::object();
    const auto it = object.find(key);
    if (it == object.end()) {
      if (required) invalid(owner + " has no " + key);
      return kNone;
    }
    if (!it->is_object()) invalid(owner + "'s " + key + " is not an object");
    return *it;
  }

  static const ordered_json& array_member(const ordered_json& object, const char* key, const std::string& owner,
                                          bool required) {
    static const ordered_json kNone = ordered_json::array();
    const auto it = object.find(key);
    if (it == object.end()) {
      if (required) invalid(owner + " has no " + key);
      return kNone;
    }
    if (!it->is_array()) invalid(owner + "'s " + key + " is not an array");
    // For arrays, `required` also means not empty.
    if (required && it->empty()) invalid(owner + "'s " + key + " is empty");
    return *it;
  }

  static void numbers_member(const ordered_json& object, const char* key, size_t count, const std::string& owner) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    // Absent is allowed; present means exactly `count` numbers, such as 16 for a matrix.
    bool ok = it->is_array() && it->size() == count;
    for (size_t i = 0; ok && i < count; ++i) ok = (*it)[i].is_number();
    if (!ok) invalid(owner + "'s " + key + " is not " + std::to_string(count) + " numbers");
  }

  void check_buffers() {
    const auto& buffers = array("buffers");
    for (size_t i = 0; i < buffers.size(); ++i) {
      const std::string name = element_name("buffers", i);
      // A buffer must hold at least one byte; a uri is optional, but must be text when present.
      number(buffers[i], "byteLength", name, true, 1);
      if (buffers[i].contains("uri") && !buffers[i]["uri"].is_string()) invalid(name + "'s uri is not text");
    }
  }

  void check_buffer_views() {
    const auto& views = array("bufferViews");
    for (size_t i = 0; i < views.size(); ++i) {
      const ordered_json& view = views[i];
      const std::string name = element_name("bufferViews", i);
      const uint64_t buffer = *reference(view, "buffer", "buffers", name, true);
      const uint64_t length = *number(view, "byteLength", name, true, 1);
      const uint64_t offset = number(view, "byteOffset", name, false).value_or(0);
      // The stride must be a multiple of 4 from 4 to 252: 6 fails, 252 passes.
      if (const auto stride = number(view, "byteStride", name, false); stride && (*stride < 4 || *stride > 252 || *stride % 4 != 0)) {
        invalid(name + "'s byteStride " + std::to_string(*stride) + " is not a multiple of 4 between 4 and 252");
      }
      // The index was just proven in range, and check_buffers has already proven this byteLength
      // to be a whole number.
      const uint64_t held = array("buffers")[buffer]["byteLength"].get<uint64_t>();
      const auto end = checked_sum(offset, length);
      if (!end || *end > held) {
        // With no computed end, the message says the view reaches past any byte instead of naming
        // one.
        invalid(name + " reaches " + (end ? "byte " + std::to_string(*end) : "past any byte") + " of " +
                element_name("buffers", buffer) + ", which holds " + std::to_string(held));
      }
    }
  }

  // The bytes an accessor's view holds, checked to hold a run of `count`
  // elements `stride` apart from `offset`, the last `last` bytes long.
  void check_in_view(uint64_t view, uint64_t offset, uint64_t count, uint64_t stride, uint64_t last,
                     const std::string& owner) const {
    const uint64_t held = array("bufferViews")[view]["byteLength"].get<uint64_t>();
    const auto needed = run_length(count, stride, last);
    // If either the run or the sum cannot be computed, there is no end, and that case gets the
    // "cannot fit" message.
    const auto end = needed ? checked_sum(offset, *needed) : std::nullopt;
    if (end && *end <= held) return;
    if (!end) {
      invalid(owner + " (" + std::to_string(count) + " elements) cannot fit in " + element_name("bufferViews", view) +
              ", which holds " + std::to_string(held) + " bytes");
    }
    invalid(owner + " reaches byte " + std::to_string(*end) + " of " + element_name("bufferViews", view) +
            ", which holds " + std::to_string(held));
  }

  void check_accessors() {
    const auto& accessors = array("accessors");
    for (size_t i = 0; i < accessors.size(); ++i) {
      const ordered_json& accessor = accessors[i];
      const std::string name = element_name("accessors", i);
      // A componentType outside glTF's list gives a component size of 0, which is refused next.
      const uint64_t component = component_size(*number(accessor, "componentType", name, true));
      if (component == 0) invalid(name + "'s componentType is not one of glTF's component types");
      const uint64_t count = *number(accessor, "count", name, true, 1);
      if (!accessor.contains("type")) invalid(name + " has no type");
      const auto shape = accessor["type"].is_string() ? type_shape(accessor["type"].get<std::string>()) : std::nullopt;
      if (!shape) invalid(name + "'s type is not one of SCALAR, VEC2, VEC3, VEC4, MAT2, MAT3, MAT4");
      const uint64_t element = element_size(component, *shape);
      const uint64_t offset = number(accessor, "byteOffset", name, false).value_or(0);
      if (const auto view = reference(accessor, "bufferView", "bufferViews", name, false)) {
        // Without a byteStride the elements are packed, one element apart; the empty owner never
        // shows, since check_buffer_views has already checked this stride.
        const uint64_t stride = number(array("bufferViews")[*view], "byteStride", "", false).value_or(element);
        // A float VEC3 (12 bytes) in a view with a stride of 8 would have its elements overlap.
        if (stride < element) invalid(name + "'s elements of " + std::to_string(element) + " bytes overlap in their view");
        // The last element is measured by its own size, not by the stride.
        check_in_view(*view, offset, count, stride, last_element_size(component, *shape), name);
      }
      // An accessor with no bufferView skips the view check, but its sparse part is still checked.
      if (accessor.contains("sparse")) {
        check_sparse(object_member(accessor, "sparse", name, true), count, element, last_element_size(component, *shape),
                     name);
      }
    }
  }

  void check_sparse(const ordered_json& sparse, uint64_t accessor_count, uint64_t element, uint64_t last_element,
                    const std::string& owner) {
    const std::string name = owner + "'s sparse";
    const uint64_t count = *number(sparse, "count", name, true, 1);
    // A sparse part cannot replace more elements than the accessor has.
    if (count > accessor_count) invalid(name + " count " + std::to_string(count) + " exceeds the accessor's count");
    const ordered_json& indices = object_member(sparse, "indices", name, true);
    const uint64_t view = *reference(indices, "bufferView", "bufferViews", name + " indices", true);
    const uint64_t type = *number(indices, "componentType", name + " indices", true);
    // Sparse indices must use one of the three unsigned integer component types.
    if (type != 5121 && type != 5123 && type != 5125) invalid(name + " indices are not unsigned integers");
    // Indices are packed, so their stride and their last element both equal the component size.
    check_in_view(view, number(indices, "byteOffset", name, false).value_or(0), count, component_size(type),
                  component_size(type), name + " indices");
    const ordered_json& values = object_member(sparse, "values", name, true);
    const uint64_t values_view = *reference(values, "bufferView", "bufferViews", name + " values", true);
    // The values use the accessor's own element size, packed one element apart.
    check_in_view(values_view, number(values, "byteOffset", name, false).value_or(0), count, element, last_element,
                  name + " values");
  }

  void check_images() {
    const auto& images = array("images");
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string name = element_name("images", i);
      const bool has_uri = images[i].contains("uri");
      if (has_uri && !images[i]["uri"].is_string()) invalid(name + "'s uri is not text");
      const auto view = reference(images[i], "bufferView", "bufferViews", name, false);
      // An image must name exactly one of uri and bufferView: both, or neither, is refused.
      if (has_uri == view.has_value()) invalid(name + " must name either a uri or a bufferView");
      if (view && !(images[i].contains("mimeType") && images[i]["mimeType"].is_string())) {
        invalid(name + " has a bufferView but no mimeType");
      }
    }
  }

  void check_textures() {
    const auto& textures = array("textures");
    for (size_t i = 0; i < textures.size(); ++i) {
      const std::string name = element_name("textures", i);
      // Both references are optional, but when present they must name existing elements.
      reference(textures[i], "source", "images", name, false);
      reference(textures[i], "sampler", "samplers", name, false);
    }
  }

  void texture_info(const ordered_json& owner_object, const char* key, const std::string& owner) {
    if (!owner_object.contains(key)) return;
    // The contains check above means this call only checks that the info is an object.
    const ordered_json& info = object_member(owner_object, key, owner, false);
    reference(info, "index", "textures", owner + "'s " + key, true);
  }

  void check_materials() {
    const auto& materials = array("materials");
    for (size_t i = 0; i < materials.size(); ++i) {
      const std::string name = element_name("materials", i);
      // An absent pbrMetallicRoughness reads as an empty object, in which texture_info finds
      // nothing.
      const ordered_json& pbr = object_member(materials[i], "pbrMetallicRoughness", name, false);
      texture_info(pbr, "baseColorTexture", name);
      texture_info(pbr, "metallicRoughnessTexture", name);
      for (const char* key : {"normalTexture", "occlusionTexture", "emissiveTexture"}) texture_info(materials[i], key, name);
    }
  }

  // Only called with indices that reference has already checked.
  uint64_t accessor_count(uint64_t accessor) const { return array("accessors")[accessor]["count"].get<uint64_t>(); }

  // Every attribute of a primitive (or of one morph target) names an accessor of the same count.
  void check_attributes(const ordered_json& attributes, const std::string& owner, std::optional<uint64_t>& count) {
    for (const auto& [semantic, value] : attributes.items()) {
      // `count` is taken by reference, so the first attribute sets it and each later one must
      // match: POSITION with 100 elements and NORMAL with 99 fails.
      const uint64_t accessor = *reference_value(&value, "attribute " + semantic, "accessors", owner, true);
      if (count && accessor_count(accessor) != *count) {
        invalid(owner + "'s attribute " + semantic + " has " + std::to_string(accessor_count(accessor)) +
                " elements where the others have " + std::to_string(*count));
      }
      count = accessor_count(accessor);
    }
  }

  void check_meshes() {
    const auto& meshes = array("meshes");
    for (size_t m = 0; m < meshes.size(); ++m) {
      const std::string mesh_name = element_name("meshes", m);
      const ordered_json& primitives = array_member(meshes[m], "primitives", mesh_name, true);
      for (size_t p = 0; p < primitives.size(); ++p) {
        const std::string name = mesh_name + " primitive " + std::to_string(p);
        if (!primitives[p].is_object()) invalid(name + " is not an object");
        const ordered_json& primitive = primitives[p];
        std::optional<uint64_t> count;
        // An empty attributes object passes and leaves `count` unset, so the morph targets are
        // then only compared with one another.
        check_attributes(object_member(primitive, "attributes", name, true), name, count);
        if (const auto indices = reference(primitive, "indices", "accessors", name, false)) {
          const ordered_json& accessor = array("accessors")[*indices];
          // check_accessors has already checked this componentType and type, so they are read
          // without checks.
          const uint64_t type = accessor["componentType"].get<uint64_t>();
          if ((type != 5121 && type != 5123 && type != 5125) || accessor["type"] != "SCALAR") {
            invalid(name + "'s indices (" + element_name("accessors", *indices) +
                    ") are not unsigned integer scalars");
          }
        }
        reference(primitive, "material", "materials", name, false);
        // Modes 0 to 6 pass.
        if (const auto mode = number(primitive, "mode", name, false); mode && *mode > 6) {
          invalid(name + "'s mode " + std::to_string(*mode) + " is not a glTF primitive mode");
        }
        const ordered_json& targets = array_member(primitive, "targets", name, false);
        for (size_t t = 0; t < targets.size(); ++t) {
          const std::string target = name + " target " + std::to_string(t);
          if (!targets[t].is_object()) invalid(target + " is not an object");
          // Each target starts from the primitive's count, not from the previous target's, so
          // every target must match the primitive itself.
          std::optional<uint64_t> target_count = count;
          check_attributes(targets[t], target, target_count);
        }
      }
    }
  }

  void check_cameras() {
    const auto& cameras = array("cameras");
    for (size_t i = 0; i < cameras.size(); ++i) {
      const std::string name = element_name("cameras", i);
      const auto type = cameras[i].find("type");
      if (type == cameras[i].end()) invalid(name + " has no type");
      // A type that is not text compares unequal to both and is refused, so the get below only
      // ever sees text.
      if (*type != "perspective" && *type != "orthographic") invalid(name + "'s type is neither perspective nor orthographic");
      // The type names a member that must also be present as an object: a "perspective" camera
      // needs a perspective object.
      object_member(cameras[i], type->get<std::string>().c_str(), name, true);
    }
  }

  void check_skins() {
    const auto& skins = array("skins");
    for (size_t i = 0; i < skins.size(); ++i) {
      const std::string name = element_name("skins", i);
      // A skin must list at least one joint, and each joint must name an existing node.
      const ordered_json& joints = array_member(skins[i], "joints", name, true);
      for (const auto& joint : joints) reference_value(&joint, "joints", "nodes", name, true);
      reference(skins[i], "inverseBindMatrices", "accessors", name, false);
      reference(skins[i], "skeleton", "nodes", name, false);
    }
  }

  // The nodes form trees: no node is the child of two nodes, none its own ancestor.
  void check_nodes() {
    const auto& nodes = array("nodes");
    // parent_ is filled here and read later by check_scenes.
    parent_.assign(nodes.size(), std::nullopt);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string name = element_name("nodes", i);
      reference(nodes[i], "mesh", "meshes", name, false);
      reference(nodes[i], "camera", "cameras", name, false);
      reference(nodes[i], "skin", "skins", name, false);
      numbers_member(nodes[i], "matrix", 16, name);
      numbers_member(nodes[i], "rotation", 4, name);
      numbers_member(nodes[i], "scale", 3, name);
      numbers_member(nodes[i], "translation", 3, name);
      for (const auto& child : array_member(nodes[i], "children", name, false)) {
        const uint64_t c = *reference_value(&child, "children", "nodes", name, true);
        if (c == i) invalid(name + " is its own child");
        // Recording the first parent means a second parent is found as soon as it appears.
        if (parent_[c]) {
          invalid(element_name("nodes", c) + " is a child of both " + element_name("nodes", *parent_[c]) + " and " +
                  name);
        }
        parent_[c] = i;
      }
    }
    // With one parent each, a node that never reaches a root by its parents lies on a loop.
    std::vector<char> state(nodes.size(), 0);  // 0 not seen, 1 on the current walk, 2 reaches a root
    for (size_t start = 0; start < nodes.size(); ++start) {
      size_t node = start;
      // Walks up from start, marking each node 1, until it reaches a root or a node already seen
      // on this walk or an earlier one.
      while (state[node] == 0) {
        state[node] = 1;
        if (!parent_[node]) break;
        node = *parent_[node];
      }
      // Stopping on a node marked 1 that still has a parent means the walk came back round: with 0
      // the child of 1 and 1 the child of 0, the walk from 0 goes 0, 1, 0.
      if (state[node] == 1 && parent_[node]) {
        invalid(element_name("nodes", node) + " is its own ancestor: the children of the nodes form a loop");
      }
      // Marks this walk's nodes 2, so later walks stop on them, and each node is climbed by only
      // one walk.
      for (node = start; state[node] == 1; node = *parent_[node]) {
        state[node] = 2;
        if (!parent_[node]) break;
      }
    }
  }

  void check_scenes() {
    const auto& scenes = array("scenes");
    for (size_t i = 0; i < scenes.size(); ++i) {
      const std::string name = element_name("scenes", i);
      for (const auto& root : array_member(scenes[i], "nodes", name, false)) {
        const uint64_t node = *reference_value(&root, "nodes", "nodes", name, true);
        // A root must have no parent, or the scene would hold its subtree twice.
        if (parent_[node]) {
          invalid(name + " names " + element_name("nodes", node) + " as a root, but it is a child of " +
                  element_name("nodes", *parent_[node]));
        }
      }
    }
    // The document's scene is optional, but must name an existing scene when present.
    reference(doc_, "scene", "scenes", "the document", false);
  }

  void check_animations() {
    const auto& animations = array("animations");
    for (size_t a = 0; a < animations.size(); ++a) {
      const std::string name = element_name("animations", a);
      // An animation needs at least one sampler and at least one channel.
      const ordered_json& samplers = array_member(animations[a], "samplers", name, true);
      for (size_t s = 0; s < samplers.size(); ++s) {
        const std::string sampler = name + " sampler " + std::to_string(s);
        if (!samplers[s].is_object()) invalid(sampler + " is not an object");
        reference(samplers[s], "input", "accessors", sampler, true);
        reference(samplers[s], "output", "accessors", sampler, true);
      }
      const ordered_json& channels = array_member(animations[a], "channels", name, true);
      for (size_t c = 0; c < channels.size(); ++c) {
        const std::string channel = name + " channel " + std::to_string(c);
        if (!channels[c].is_object()) invalid(channel + " is not an object");
        // A channel's sampler indexes this animation's own samplers, not a top-level array, so it
        // is read as a number and compared by hand.
        const uint64_t sampler = *number(channels[c], "sampler", channel, true);
        if (sampler >= samplers.size()) invalid(channel + "'s sampler names a sampler that does not exist");
        const ordered_json& target = object_member(channels[c], "target", channel, true);
        // The target node is optional; the path must be text.
        reference(target, "node", "nodes", channel + "'s target", false);
        if (!target.contains("path") || !target["path"].is_string()) invalid(channel + "'s target has no path");
      }
    }
  }

  // Only a reference is held, so a Checker must not outlive the document; check_gltf_structure
  // uses a temporary.
  const ordered_json& doc_;
  std::vector<std::optional<size_t>> parent_;
};

}  // namespace

// Throws at the first problem and returns nothing when the document passes.
void check_gltf_structure(const ordered_json& doc) { Checker(doc).run(); }

void check_gltf_indices(const ordered_json& doc, const std::string& bin) {
  const auto find_array = [&](const char* key) -> const ordered_json* {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? &*it : nullptr;
  };
  const ordered_json* meshes = find_array("meshes");
  const ordered_json* accessors = find_array("accessors");
  const ordered_json* views = find_array("bufferViews");
  // Without accessors there are no sparse parts and no indices to check.
  if (accessors == nullptr) return;
  const AccessorReader reader(doc, bin);
  // A sparse substitution names elements of its accessor, each once, in increasing order.
  for (size_t a = 0; a < accessors->size(); ++a) {
    if (!(*accessors)[a].contains("sparse") || !accessor_bytes_gathered(doc, a)) continue;
    const uint64_t count = (*accessors)[a]["count"].get<uint64_t>();
    const std::vector<uint64_t> at = reader.sparse_indices(a);
    // With a count of 10, sparse indices [2, 5, 5] fail at index 2 for not increasing, and [3, 12]
    // fail at index 1 for reaching past the elements.
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] >= count) {
        invalid("accessor " + std::to_string(a) + "'s sparse index " + std::to_string(i) + " is " +
                std::to_string(at[i]) + ", but the accessor has " + std::to_string(count) + " elements");
      }
      if (i > 0 && at[i] <= at[i - 1]) {
        invalid("accessor " + std::to_string(a) + "'s sparse indices do not increase at index " + std::to_string(i));
      }
    }
  }
  if (meshes == nullptr) return;
  for (size_t m = 0; m < meshes->size(); ++m) {
    // Read without checks, since the structure check required every mesh to have primitives.
    const ordered_json& primitives = (*meshes)[m]["primitives"];
    for (size_t p = 0; p < primitives.size(); ++p) {
      const ordered_json& primitive = primitives[p];
      if (!primitive.contains("indices") || primitive["attributes"].empty()) continue;
      const ordered_json& first_attribute = primitive["attributes"].begin().value();
      // check_attributes made every attribute of the primitive the same length, so the first one
      // gives the vertex count.
      const uint64_t vertices = (*accessors)[first_attribute.get<size_t>()]["count"].get<uint64_t>();
      const uint64_t index_accessor = primitive["indices"].get<uint64_t>();
      const ordered_json& accessor = (*accessors)[index_accessor];
      // Compressed indices are the decoder's to check.
      if (!accessor_bytes_gathered(doc, index_accessor)) continue;
      // Each index value must name an existing vertex: with 100 vertices, a value of 100 fails.
      const auto past = [&](uint64_t i, uint64_t value) {
        if (value < vertices) return;
        invalid("mesh " + std::to_string(m) + " primitive " + std::to_string(p) + "'s index " + std::to_string(i) +
                " is " + std::to_string(value) + ", but the primitive has " + std::to_string(vertices) + " vertices");
      };
      // Substituted elements are checked as substituted and skipped below;
      // their indices increase (checked above). Nothing is spread out whole.
      std::vector<uint64_t> substituted;
      if (accessor.contains("sparse")) {
        // The sparse values arrive as doubles and are cast to whole numbers before being compared.
        substituted = reader.sparse_indices(index_accessor);
        const std::vector<double> values = reader.sparse_values(index_accessor);
        for (size_t i = 0; i < substituted.size(); ++i) past(substituted[i], static_cast<uint64_t>(values[i]));
      }
      // Without a view every index is zero.
      if (!accessor.contains("bufferView") || views == nullptr) continue;
      const ordered_json& view = (*views)[accessor["bufferView"].get<size_t>()];
      const uint64_t size = component_size(accessor["componentType"].get<uint64_t>());
      // Without a byteStride, the indices are packed one component apart.
      const uint64_t stride = view.value("byteStride", size);
      const auto start = checked_sum(view.value("byteOffset", uint64_t{0}), accessor.value("byteOffset", uint64_t{0}));
      const uint64_t count = accessor["count"].get<uint64_t>();
      const auto length = run_length(count, stride, size);
      // The structure check has measured every accessor against its view.
      if (!start || !length || *start > bin.size() || *length > bin.size() - *start) {
        invalid("accessor " + std::to_string(index_accessor) + " reaches past its buffer");
      }
      size_t next_substituted = 0;
      for (uint64_t i = 0; i < count; ++i) {
        // Substituted positions increase, so one cursor is enough to skip them in this single
        // forward pass.
        if (next_substituted < substituted.size() && substituted[next_substituted] == i) {
          ++next_substituted;
          continue;
        }
        uint32_t value = 0;
        // The length check above keeps every element inside `bin`.
        const char* at = bin.data() + *start + i * stride;
        if (size == 1) {
          value = static_cast<uint8_t>(*at);
        } else if (size == 2) {
          uint16_t v16 = 0;
          // memcpy reads from a position that may not be aligned for a uint16_t.
          std::memcpy(&v16, at, sizeof v16);
          value = v16;
        } else {
          // Any size other than 1 or 2 is read as four bytes.
          std::memcpy(&value, at, sizeof value);
        }
        past(i, value);
      }
    }
  }
}

}  // namespace yelt::engine::mesh
