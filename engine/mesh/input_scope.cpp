/*
 * Confines assimp's file access to the input's folder tree. InputScope keeps that folder twice, as
 * given (absolute and normalized) and with links resolved. It turns each path a reader names into
 * a path relative to one of them, then lets ConfinedFolder open it; a path beneath neither is
 * refused unopened. ConfinedIOSystem routes assimp's Exists and Open through the scope and records
 * each refusal there once. It can serve one file from bytes in memory, and wraps each opened
 * descriptor in a read-only stream.
 */
#include "mesh/input_scope.h"

#include <assimp/IOStream.hpp>
#include <assimp/MemoryIOWrapper.h>

#include <algorithm>
#include <cstdio>

namespace yelt::engine::mesh {
namespace fs = std::filesystem;

namespace {

// A bare file name has no parent, so its folder is the current one: "model.obj" gives ".",
// "dir/model.obj" gives "dir".
fs::path folder_of(const fs::path& input) { return input.has_parent_path() ? input.parent_path() : fs::path("."); }

// The error code is not looked at: on failure fs::absolute gives an empty path, which stays empty
// when normalized.
fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  return fs::absolute(path, ec).lexically_normal();
}

// A file opened beneath the folder, read by assimp.
class ConfinedStream : public Assimp::IOStream {
 public:
  ConfinedStream(FILE* file, uint64_t size) : file_(file), size_(static_cast<size_t>(size)) {}
  ~ConfinedStream() override { std::fclose(file_); }
  ConfinedStream(const ConfinedStream&) = delete;
  ConfinedStream& operator=(const ConfinedStream&) = delete;

  size_t Read(void* buffer, size_t size, size_t count) override {
    return size == 0 || count == 0 ? 0 : std::fread(buffer, size, count, file_);
  }
  // Writing always reports zero items written, so nothing written through this stream reaches the
  // file.
  size_t Write(const void*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    const int whence = origin == aiOrigin_CUR ? SEEK_CUR : origin == aiOrigin_END ? SEEK_END : SEEK_SET;
    // The offset is cast to the long that fseek takes; any origin other than current or end maps
    // to SEEK_SET.
    return std::fseek(file_, static_cast<long>(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
  }
  size_t Tell() const override { return static_cast<size_t>(std::ftell(file_)); }
  size_t FileSize() const override { return size_; }
  void Flush() override {}

 private:
  FILE* file_;
  size_t size_;
};

bool is_refused(ConfinedOpen status) {
  return status == ConfinedOpen::kOutside || status == ConfinedOpen::kProgramFile;
}

}  // namespace

// folder_ opens the folder as given. When canonical fails, resolved_ is left empty, and beneath
// then skips it.
InputScope::InputScope(const fs::path& input)
    : given_(absolute_normal(folder_of(input))), folder_(folder_of(input)) {
  std::error_code ec;
  resolved_ = fs::canonical(given_, ec);
}

std::optional<fs::path> InputScope::beneath(const fs::path& path) const {
  // Readers join the model's folder and a name; either spelling of the folder is accepted.
  const fs::path full = absolute_normal(path);
  for (const fs::path* base : {&given_, &resolved_}) {
    if (base->empty()) continue;
    fs::path relative = full.lexically_relative(*base);
    // lexically_relative is empty when no relation exists, and starts with ".." when the path
    // climbs out: against "/m", "/m/tex/a.png" gives "tex/a.png" and "/etc/x" gives "../../etc/x".
    if (!relative.empty() && *relative.begin() != "..") return relative;
  }
  return std::nullopt;
}

ConfinedFile InputScope::open(const fs::path& path) const {
  const auto relative = beneath(path);
  if (!relative) {
    ConfinedFile outside;
    outside.status = ConfinedOpen::kOutside;
    return outside;
  }
  // The kernel refuses any step (a link, "..") that leaves the folder.
  return folder_.open(relative->string());
}

std::string InputScope::shown(const fs::path& path) const {
  const auto relative = beneath(path);
  // For a path outside the tree only the file's name is shown, not where it lies.
  return relative ? relative->generic_string() : path.filename().string();
}

void InputScope::refuse(const fs::path& path, ConfinedOpen why) {
  // As the input wrote it: relative to the model's folder.
  std::string text = absolute_normal(path).lexically_proximate(given_).generic_string();
  // A linear search keeps each path once; the reason first recorded for it stays.
  const bool known = std::any_of(refused_.begin(), refused_.end(), [&](const Refused& r) { return r.path == text; });
  if (!known) refused_.push_back(Refused{std::move(text), why});
}

std::string refusal_text(ConfinedOpen why) {
  // Any status other than kProgramFile, kOutside included, reads as lying outside.
  if (why == ConfinedOpen::kProgramFile) return "is one of this program's own files";
  return "lies outside the input's folder";
}

// Only one file is replaced at a time, and a later call drops the earlier one. Only the pointer is
// kept, so the string must outlive every stream Open makes from it.
void ConfinedIOSystem::replace(const fs::path& file, const std::string* bytes) {
  replaced_ = absolute_normal(file);
  replacement_ = bytes;
}

bool ConfinedIOSystem::is_replaced(const char* file) const {
  // Both sides go through the same absolute normalization, so "./x/../m.gltf" matches an absolute
  // spelling of the same file.
  return replacement_ != nullptr && absolute_normal(file) == replaced_;
}

bool ConfinedIOSystem::Exists(const char* file) const {
  if (file == nullptr) return false;
  if (is_replaced(file)) return true;
  const ConfinedFile opened = scope_.open(file);
  // Refusals are recorded even on an existence probe. Any other status that is not kOpened just
  // reads as absent.
  if (is_refused(opened.status)) scope_.refuse(file, opened.status);
  return opened.status == ConfinedOpen::kOpened;
}

Assimp::IOStream* ConfinedIOSystem::Open(const char* file, const char* mode) {
  if (file == nullptr) return nullptr;
  // Readers only read; nothing of theirs may write beside the input either.
  if (std::string_view(mode).find_first_of("wa+") != std::string_view::npos) {
    scope_.refuse(file);
    return nullptr;
  }
  if (is_replaced(file)) {
    // The memory stream reads the replacement's bytes in place, so the string must stay alive and
    // unchanged while assimp reads.
    return new Assimp::MemoryIOStream(reinterpret_cast<const uint8_t*>(replacement_->data()), replacement_->size());
  }
  ConfinedFile opened = scope_.open(file);
  if (is_refused(opened.status)) scope_.refuse(file, opened.status);
  if (opened.status != ConfinedOpen::kOpened) return nullptr;
  // If fdopen fails, opened.fd still holds the descriptor; it is released only once the stream
  // exists.
  FILE* stream = ::fdopen(opened.fd.get(), "rb");
  if (stream == nullptr) return nullptr;
  opened.fd.release();  // the stream closes it
  return new ConfinedStream(stream, opened.size);
}

}  // namespace yelt::engine::mesh
