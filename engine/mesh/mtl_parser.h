// Material libraries (MTL) of an OBJ model: colours, opacity and the texture
// maps of each material, with the options before a map's file name: its
// scale, offset and clamping kept, the others kept as text to name.
#pragma once

#include <string>
#include <string_view>

#include "mesh/obj_model.h"

namespace yelt::engine::mesh {

// Adds the materials `text` defines to `model`, a name seen before taking
// the new values. Throws std::runtime_error naming `file` and the line for a
// malformed statement.
void parse_mtl(std::string_view text, const std::string& file, ObjModel& model);

}  // namespace yelt::engine::mesh
