#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/errno_text.h"

namespace yelt {

Result<DataFolderLock> DataFolderLock::acquire(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create data folder " + folder + ": " + ec.message());
  DataFolderLock lock;
  lock.fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.fd_) return fail("open data folder " + folder + ": " + errno_text(errno));
  int rc;
  do {
    rc = ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return fail("another DIRUVazavodur already uses the data folder " + folder);
    return fail("lock data folder " + folder + ": " + errno_text(errno));
  }
  return lock;
}

}  // namespace yelt
