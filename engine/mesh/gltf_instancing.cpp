/*
 * Turns EXT_mesh_gpu_instancing nodes into plain child nodes. instances_of checks a node's
 * extension and finds its TRANSLATION, ROTATION and SCALE accessors, and gpu_instance_accessors
 * collects those accessors across the document. expand_gpu_instances passes every node to
 * expand_node, which reads the accessors through one AccessorReader. expand_node appends one child
 * per instance carrying the node's mesh, skin and weights, then strips those three members from
 * the node.
 */
#include "mesh/gltf_instancing.h"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_tiles_extensions.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

constexpr const char* kGpuInstancing = "EXT_mesh_gpu_instancing";

struct InstanceAttribute {
  const char* semantic;
  const char* type;
};
// Each entry's position here is also its position in Instances::accessors and in expand_node's
// values: 0 is translation, 1 rotation, 2 scale.
constexpr std::array<InstanceAttribute, 3> kAttributes = {
    {{"TRANSLATION", "VEC3"}, {"ROTATION", "VEC4"}, {"SCALE", "VEC3"}}};

// Where node `n`'s instances are read from: one accessor or none per attribute.
struct Instances {
  std::array<std::optional<uint64_t>, kAttributes.size()> accessors;
  // One count shared by all present attributes; at least one attribute must be present.
  uint64_t count = 0;
};

[[noreturn]] void refuse(size_t node, const std::string& what) {
  throw EngineError("the glTF document is not valid: node " + std::to_string(node) + "'s " + kGpuInstancing + " " +
                    what);
}

const ordered_json* instancing_of(const ordered_json& node) {
  const auto extensions = node.find("extensions");
  if (extensions == node.end() || !extensions->is_object()) return nullptr;
  const auto extension = extensions->find(kGpuInstancing);
  return extension == extensions->end() ? nullptr : &*extension;
}

// None for a node without the extension or without a mesh to draw.
std::optional<Instances> instances_of(const ordered_json& doc, size_t n) {
  const ordered_json& node = doc["nodes"][n];
  const ordered_json* extension = instancing_of(node);
  // A node with the extension but no mesh gets no further checks here; expand_node still removes
  // its extension.
  if (extension == nullptr || !node.contains("mesh")) return std::nullopt;
  const auto attributes = extension->is_object() ? extension->find("attributes") : extension->end();
  if (!extension->is_object() || attributes == extension->end() || !attributes->is_object()) {
    refuse(n, "has no attributes object");
  }
  const size_t accessors = doc.value("accessors", ordered_json::array()).size();
  Instances out;
  std::optional<uint64_t> count;
  for (size_t a = 0; a < kAttributes.size(); ++a) {
    const auto index = attributes->find(kAttributes[a].semantic);
    if (index == attributes->end()) continue;
    // Absent semantics are skipped; a present one must be an unsigned index within the accessors
    // array and have the matching type.
    if (!index->is_number_unsigned() || index->get<uint64_t>() >= accessors) {
      refuse(n, std::string(kAttributes[a].semantic) + " names no accessor");
    }
    const ordered_json& accessor = doc["accessors"][index->get<size_t>()];
    if (accessor["type"] != kAttributes[a].type) {
      refuse(n, std::string(kAttributes[a].semantic) + " is not a " + kAttributes[a].type);
    }
    const uint64_t elements = accessor["count"].get<uint64_t>();
    // The first present attribute sets the count. Example: TRANSLATION counting 5 with SCALE
    // counting 4 is refused.
    if (count && *count != elements) refuse(n, "attributes have unequal counts");
    count = elements;
    out.accessors[a] = index->get<uint64_t>();
  }
  if (!count) refuse(n, "names no attribute");
  out.count = *count;
  return out;
}

// Node `n`'s instances as child nodes, standing in its own frame as a child would.
void expand_node(ordered_json& doc, const AccessorReader& reader, size_t n) {
  // Read before the extension is erased, since instances_of finds the extension through the node.
  const std::optional<Instances> instances = instances_of(doc, n);
  ordered_json& node = doc["nodes"][n];
  if (instancing_of(node) != nullptr) {
    node["extensions"].erase(kGpuInstancing);
    if (node["extensions"].empty()) node.erase("extensions");
  }
  if (!instances) return;
  std::array<std::vector<double>, kAttributes.size()> values;
  for (size_t a = 0; a < kAttributes.size(); ++a) {
    if (instances->accessors[a]) values[a] = reader.values(*instances->accessors[a]);
  }
  // Adding nodes moves the node: what the children share is copied first.
  ordered_json shared = ordered_json::object();
  for (const char* member : {"mesh", "skin", "weights"}) {
    if (node.contains(member)) shared[member] = node[member];
  }
  std::vector<size_t> children;
  for (uint64_t i = 0; i < instances->count; ++i) {
    ordered_json child = shared;
    // Each value list is flat, so instance i reads its three or four components starting at i
    // times the width.
    if (!values[0].empty()) child["translation"] = {values[0][i * 3], values[0][i * 3 + 1], values[0][i * 3 + 2]};
    if (!values[1].empty()) {
      std::array<double, 4> q = {values[1][i * 4], values[1][i * 4 + 1], values[1][i * 4 + 2], values[1][i * 4 + 3]};
      // Normalized integers stand for a unit quaternion only roughly.
      const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      // Example: (0, 0, 0, 2) has length 2 and becomes (0, 0, 0, 1); an all-zero quaternion is
      // kept as it is.
      if (length > 0) {
        for (double& c : q) c /= length;
      }
      child["rotation"] = q;
    }
    if (!values[2].empty()) child["scale"] = {values[2][i * 3], values[2][i * 3 + 1], values[2][i * 3 + 2]};
    doc["nodes"].push_back(std::move(child));
    children.push_back(doc["nodes"].size() - 1);
  }
  // Looked up again after the push_back calls. The node keeps its own transform, so each child's
  // transform applies in the node's frame.
  ordered_json& placed = doc["nodes"][n];
  for (const char* member : {"mesh", "skin", "weights"}) placed.erase(member);
  // Existing children are kept, and the new ones are appended after them.
  if (!placed.contains("children")) placed["children"] = ordered_json::array();
  for (const size_t child : children) placed["children"].push_back(child);
}

}  // namespace

// Throws at the first malformed extension, the same as expansion would.
std::set<uint64_t> gpu_instance_accessors(const ordered_json& doc) {
  std::set<uint64_t> out;
  const size_t nodes = doc.value("nodes", ordered_json::array()).size();
  for (size_t n = 0; n < nodes; ++n) {
    if (const auto instances = instances_of(doc, n)) {
      for (const auto& accessor : instances->accessors) {
        if (accessor) out.insert(*accessor);
      }
    }
  }
  return out;
}

void expand_gpu_instances(ordered_json& doc, const std::string& bin) {
  const auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return;
  const AccessorReader reader(doc, bin);
  // The count is taken before expanding, so the children appended during the loop are not visited.
  const size_t count = nodes->size();
  for (size_t n = 0; n < count; ++n) expand_node(doc, reader, n);
  drop_extension_name(doc, kGpuInstancing);
}

}  // namespace yelt::engine::mesh
