// One program per data folder: an exclusive lock on the folder itself, held
// while the lock object lives and dropped by the system when the process ends,
// however it ends. It guards the folder even where no session bus tells a
// second launch that the program already runs.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

class DataFolderLock {
 public:
  // Opens the data folder as open_data_folder does (creating it when it is
  // missing). Fails when it is refused or another process holds it.
  static Result<DataFolderLock> acquire(const std::string& folder);

  DataFolderLock() = default;

 private:
  UniqueFd fd_;
};

}  // namespace yelt
