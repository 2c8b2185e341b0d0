#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errno_text.h"
#include "platform/app_data_dir.h"
#include "platform/private_dir.h"

namespace yelt {

Result<DataFolderLock> DataFolderLock::acquire(const std::string& folder) {
  // Checked as the job store checks it: the lock is taken on the folder that
  // passed, never on whatever another user can put at its name.
  auto data = open_data_folder(folder, folder, kAppIdentifier);
  if (!data) return fail("check data folder: " + data.error());
  DataFolderLock lock;
  lock.fd_ = std::move(*data);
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
