#include "mesh/node_depth.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "engine_error.h"
#include "engine_formats.h"
#include "input_folder.h"
#include "common/unique_fd.h"
#include "mesh/fbx_hierarchy.h"
#include "mesh/glb_container.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& counted) {
  throw EngineError("the node hierarchy is nested " + counted + " levels deep; at most " +
                    std::to_string(kMaxNodeDepth) + " are read");
}

// Collects "nodes"[i]["children"] of a glTF document and nothing else.
class NodeChildren : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::vector<uint64_t>> children;  // per node

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return v < 0 || number(static_cast<uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (++depth_ > kMaxJsonDepth) refuse_json_depth();
    if (depth_ == 3 && in_nodes_) children.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) top_key_ = k;
    if (depth_ == 3) node_key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (++depth_ > kMaxJsonDepth) refuse_json_depth();
    if (depth_ == 2) in_nodes_ = top_key_ == "nodes";
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) in_nodes_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool number(uint64_t v) {
    if (in_nodes_ && depth_ == 4 && node_key_ == "children" && !children.empty()) children.back().push_back(v);
    return true;
  }
  unsigned depth_ = 0;
  bool in_nodes_ = false;
  std::string top_key_;
  std::string node_key_;
};

// The deepest level below the nodes no other node names as a child; each node
// is entered once, so a malformed graph (a cycle, a node with two parents)
// cannot keep it going.
uint64_t graph_depth(const std::vector<std::vector<uint64_t>>& children) {
  const size_t n = children.size();
  std::vector<bool> is_child(n, false);
  for (const auto& list : children) {
    for (uint64_t c : list) {
      if (c < n) is_child[c] = true;
    }
  }
  std::vector<bool> seen(n, false);
  uint64_t deepest = 0;
  std::vector<std::pair<uint64_t, uint64_t>> stack;  // node, level
  for (uint64_t root = 0; root < n; ++root) {
    if (is_child[root]) continue;
    stack.push_back({root, 1});
    while (!stack.empty()) {
      const auto [node, level] = stack.back();
      stack.pop_back();
      if (seen[node]) continue;
      seen[node] = true;
      deepest = std::max(deepest, level);
      for (uint64_t c : children[node]) {
        if (c < n && !seen[c]) stack.push_back({c, level + 1});
      }
    }
  }
  return deepest;
}

// The FBX reader recurses once per level of its records and of its models.
void check_fbx_depth(const fs::path& input) {
  const ConfinedFile file = open_input_file(input);
  if (file.size == 0) return;  // the reader reports it
  const size_t size = static_cast<size_t>(file.size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd.get(), 0);
  if (mapped == MAP_FAILED) return;
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  const FbxHierarchy hierarchy = read_fbx_hierarchy(std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  if (hierarchy.record_depth > kMaxNodeDepth) {
    throw EngineError("the FBX file nests its records " + std::to_string(hierarchy.record_depth) +
                      " levels deep; at most " + std::to_string(kMaxNodeDepth) + " are read");
  }
  const uint64_t depth = graph_depth(hierarchy.children);
  if (depth > kMaxNodeDepth) refuse(std::to_string(depth));
}

}  // namespace

void refuse_json_depth() {
  throw EngineError("the glTF document nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

void check_document_node_depth(const fs::path& input, const std::string& format) {
  if (format == kFbx) return check_fbx_depth(input);
  if (format != kGltf && format != kGlb) return;
  NodeChildren handler;
  if (format == kGlb) {
    // The glb's chunk table was checked before: its JSON chunk fits the file.
    const GlbFile file(input);
    nlohmann::json::sax_parse(file.read(file.layout().json), &handler, nlohmann::json::input_format_t::json, false);
  } else {
    nlohmann::json::sax_parse(read_input_file(input), &handler, nlohmann::json::input_format_t::json, false);
  }
  // A document that does not parse is the reader's to report.
  const uint64_t depth = graph_depth(handler.children);
  if (depth > kMaxNodeDepth) refuse(std::to_string(depth));
}

void check_scene_node_depth(const aiScene& scene) {
  std::vector<std::pair<const aiNode*, unsigned>> stack;
  if (scene.mRootNode) stack.push_back({scene.mRootNode, 1});
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    // The count stops at the limit: the walk itself must not go on for ever.
    if (level > kMaxNodeDepth) refuse("more than " + std::to_string(kMaxNodeDepth));
    for (unsigned c = 0; c < node->mNumChildren; ++c) stack.push_back({node->mChildren[c], level + 1});
  }
}

}  // namespace yelt::engine::mesh
