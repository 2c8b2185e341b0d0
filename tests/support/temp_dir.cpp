/*
 * Creates a uniquely named directory for each TempDir and deletes it recursively on destruction;
 * free helpers write, read and check the permissions of files within it.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace yelt::testing {

namespace {

std::filesystem::path scratch_base() {
  const char* base = std::getenv("YELT_TEST_SCRATCH");
  // An unset or empty variable falls back to /tmp.
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(scratch_base()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "t.XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated copy
  // rather than the string's buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + path.string());
  return st.st_mode & 07777;
}

}  // namespace yelt::testing
