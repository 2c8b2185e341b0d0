// GDAL set-up and the capture of its messages while one operation runs on this thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <cpl_error.h>

namespace yelt::engine::vector {

// Registers GDAL's drivers once per process.
void ensure_gdal_registered();

// While alive, GDAL's errors and warnings on this thread are collected here instead of printed.
// Folder prefixes given to hide() are cut from every message so that full paths stay out of them.
class GdalMessages {
 public:
  GdalMessages();
  ~GdalMessages();
  GdalMessages(const GdalMessages&) = delete;
  GdalMessages& operator=(const GdalMessages&) = delete;

  void hide(const std::filesystem::path& folder);

  // The last error GDAL reported, or an empty text.
  const std::string& last_error() const { return last_error_; }
  void clear_error() { last_error_.clear(); }
  // How many errors GDAL has reported so far; a reader that goes on after one has lost something.
  std::size_t error_count() const { return error_count_; }
  // Distinct errors and warnings, at most a few dozen, with a closing line that counts the rest.
  std::vector<std::string> warnings() const;

 private:
  static void CPL_STDCALL handle(CPLErr level, CPLErrorNum number, const char* message);
  std::string clean(std::string message) const;
  void keep(std::string text);

  std::vector<std::string> hidden_;
  std::string last_error_;
  std::size_t error_count_ = 0;
  std::vector<std::string> warnings_;
  std::size_t dropped_warnings_ = 0;
};

}  // namespace yelt::engine::vector
