#include "mesh/gltf_instancing.h"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_accessors.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

constexpr const char* kGpuInstancing = "EXT_mesh_gpu_instancing";

struct InstanceAttribute {
  const char* semantic;
  const char* type;
  size_t width;
};
constexpr std::array<InstanceAttribute, 3> kAttributes = {
    {{"TRANSLATION", "VEC3", 3}, {"ROTATION", "VEC4", 4}, {"SCALE", "VEC3", 3}}};

[[noreturn]] void refuse(size_t node, const std::string& what) {
  throw EngineError("the glTF document is not valid: node " + std::to_string(node) + "'s " + kGpuInstancing + " " +
                    what);
}

void drop_extension_name(ordered_json& doc, const char* list) {
  const auto names = doc.find(list);
  if (names == doc.end() || !names->is_array()) return;
  ordered_json kept = ordered_json::array();
  for (const auto& name : *names) {
    if (name != kGpuInstancing) kept.push_back(name);
  }
  if (kept.empty()) {
    doc.erase(list);
  } else {
    *names = std::move(kept);
  }
}

// The instances of node `n` as child nodes; none when it has no such extension.
void expand_node(ordered_json& doc, const AccessorReader& reader, size_t n) {
  ordered_json& node = doc["nodes"][n];
  const auto extensions = node.find("extensions");
  if (extensions == node.end() || !extensions->is_object() || !extensions->contains(kGpuInstancing)) return;
  const ordered_json extension = (*extensions)[kGpuInstancing];
  extensions->erase(kGpuInstancing);
  if (extensions->empty()) node.erase("extensions");
  if (!node.contains("mesh")) return;

  const ordered_json attributes = extension.is_object() ? extension.value("attributes", ordered_json()) : ordered_json();
  if (!attributes.is_object()) refuse(n, "has no attributes object");
  std::array<std::vector<double>, kAttributes.size()> values;
  std::optional<uint64_t> count;
  for (size_t a = 0; a < kAttributes.size(); ++a) {
    const InstanceAttribute& attribute = kAttributes[a];
    const auto index = attributes.find(attribute.semantic);
    if (index == attributes.end()) continue;
    if (!index->is_number_unsigned() || index->get<uint64_t>() >= doc.value("accessors", ordered_json::array()).size()) {
      refuse(n, std::string(attribute.semantic) + " names no accessor");
    }
    const ordered_json& accessor = doc["accessors"][index->get<size_t>()];
    if (accessor["type"] != attribute.type) refuse(n, std::string(attribute.semantic) + " is not a " + attribute.type);
    const uint64_t elements = accessor["count"].get<uint64_t>();
    if (count && *count != elements) refuse(n, "attributes have unequal counts");
    count = elements;
    values[a] = reader.values(index->get<uint64_t>());
  }
  if (!count) refuse(n, "names no attribute");

  // Each instance stands in the node's own frame, as a child would. Adding
  // nodes moves the node: what the children share is copied first.
  ordered_json shared = ordered_json::object();
  for (const char* member : {"mesh", "skin", "weights"}) {
    if (node.contains(member)) shared[member] = node[member];
  }
  std::vector<size_t> children;
  for (uint64_t i = 0; i < *count; ++i) {
    ordered_json child = shared;
    if (!values[0].empty()) child["translation"] = {values[0][i * 3], values[0][i * 3 + 1], values[0][i * 3 + 2]};
    if (!values[1].empty()) {
      std::array<double, 4> q = {values[1][i * 4], values[1][i * 4 + 1], values[1][i * 4 + 2], values[1][i * 4 + 3]};
      // Normalized integers stand for a unit quaternion only roughly.
      const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (length > 0) {
        for (double& c : q) c /= length;
      }
      child["rotation"] = q;
    }
    if (!values[2].empty()) child["scale"] = {values[2][i * 3], values[2][i * 3 + 1], values[2][i * 3 + 2]};
    doc["nodes"].push_back(std::move(child));
    children.push_back(doc["nodes"].size() - 1);
  }
  ordered_json& placed = doc["nodes"][n];
  for (const char* member : {"mesh", "skin", "weights"}) placed.erase(member);
  if (!placed.contains("children")) placed["children"] = ordered_json::array();
  for (const size_t child : children) placed["children"].push_back(child);
}

}  // namespace

void expand_gpu_instances(ordered_json& doc, const std::string& bin) {
  const auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return;
  const AccessorReader reader(doc, bin);
  const size_t count = nodes->size();
  for (size_t n = 0; n < count; ++n) expand_node(doc, reader, n);
  drop_extension_name(doc, "extensionsUsed");
  drop_extension_name(doc, "extensionsRequired");
}

}  // namespace yelt::engine::mesh
