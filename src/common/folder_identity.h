// A folder by device and inode, as seen when it was checked: the host hands
// it to the engine, which reads only from that very folder.
#pragma once

#include <cstdint>

namespace yelt {

struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

}  // namespace yelt
