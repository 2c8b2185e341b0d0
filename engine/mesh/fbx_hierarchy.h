// The node hierarchy of an FBX file, read from the file itself before any
// reader walks it: the FBX reader recurses once per level of the hierarchy
// and of the file's own record nesting, so a deep enough file would exhaust
// its stack.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace yelt::engine::mesh {

struct FbxHierarchy {
  // Per model, the models connected to it as its children.
  std::vector<std::vector<uint64_t>> children;
  // How deeply the file's records nest in one another.
  uint64_t record_depth = 0;
};

// From the bytes of a binary or ASCII FBX file. What does not parse is left
// for the reader to report: the answer then holds what was read up to there.
FbxHierarchy read_fbx_hierarchy(std::string_view bytes);

}  // namespace yelt::engine::mesh
