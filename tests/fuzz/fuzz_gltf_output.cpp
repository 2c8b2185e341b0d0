// A glTF document as the engine may leave it: the output check with its
// buffer paths, and the buffer rename of an export.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json_io.h"
#include "common/unique_fd.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/exports/export_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using yelt::testing::read_file;
using yelt::testing::write_file;

namespace {

const yelt::testing::TempDir& folder() {
  static yelt::testing::TempDir dir;
  static bool made = [] {
    // Buffers a document may name, beside it and below it.
    write_file(dir / "artifact.bin", "BIN!");
    write_file(dir / "sub/data.bin", "data");
    write_file(dir / "sub/with space.bin", "data");
    fs::create_directories(dir / "empty");
    return true;
  }();
  (void)made;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = folder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path document = dir / "artifact.gltf";
  write_file(document, text);
  (void)yelt::output_is_valid(document.string(), "gltf");

  const fs::path copy = dir / "model.gltf";
  write_file(copy, text);
  const yelt::UniqueFd folder_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!yelt::rewrite_gltf_document(folder_fd.get(), copy.filename().string(), copy, document)) return 0;
  // A rewritten document is JSON again.
  const std::string after = read_file(copy);
  if (after != text && !yelt::parse_json(after)) std::abort();
  return 0;
}
