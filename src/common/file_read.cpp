#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace yelt {
namespace {

constexpr const char* kNotRegular = "not a regular file";

class ReadableFile {
 public:
  // Looked at before it is opened, so a device is never opened at all, and
  // again once open, in case it was swapped in between. Non-blocking, so a
  // FIFO swapped in even then cannot stall the open.
  static Result<ReadableFile> open(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
    ReadableFile file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)));
    if (!file.fd_) return fail(errno_text(errno));
    if (::fstat(file.fd_.get(), &file.stat_) != 0) return fail(errno_text(errno));
    if (!S_ISREG(file.stat_.st_mode)) return fail(kNotRegular);
    return file;
  }
  uint64_t size() const { return static_cast<uint64_t>(stat_.st_size); }

  // Appends what is there from `offset` on, at most `limit` bytes.
  Status read_at(uint64_t offset, size_t limit, std::string& out) const {
    char buf[65536];
    while (limit > 0) {
      const ssize_t n = ::pread(fd_.get(), buf, limit < sizeof buf ? limit : sizeof buf, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
      limit -= static_cast<size_t>(n);
    }
    return {};
  }

 private:
  explicit ReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  struct stat stat_ {};
};

}  // namespace

Result<std::string> read_whole_file_or_error(const std::filesystem::path& path) {
  YELT_TRY(const auto file, ReadableFile::open(path));
  std::string out;
  // A regular file ends; it may still grow while it is read.
  YELT_TRY_STATUS(file.read_at(0, static_cast<size_t>(-1), out));
  return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = read_whole_file_or_error(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_file_up_to(const std::filesystem::path& path, size_t limit) {
  auto file = ReadableFile::open(path);
  if (!file || file->size() > limit) return std::nullopt;
  std::string out;
  // One byte more than allowed tells a file that grew past the limit.
  if (!file->read_at(0, limit + 1, out) || out.size() > limit) return std::nullopt;
  return out;
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, size_t limit) {
  auto file = ReadableFile::open(path);
  if (!file) return std::nullopt;
  const uint64_t start = file->size() > limit ? file->size() - limit : 0;
  FileTail tail;
  tail.cut = start > 0;
  if (!file->read_at(start, limit, tail.bytes)) return std::nullopt;
  return tail;
}

Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  Status written = write_all(fd.get(), text);
  if (fd.close() != 0 && written) return fail(errno_text(errno));
  return written;
}

}  // namespace yelt
