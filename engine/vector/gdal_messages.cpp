/*
 * Collects GDAL's errors and warnings in a GdalMessages object for as long as it lives. The
 * constructor pushes a handler whose user data is the object. handle() reads that object back,
 * trims each message with clean() and stores it through keep(). warnings() later returns what was
 * kept, plus a line counting any that were dropped.
 */
#include "gdal_messages.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <gdal.h>

#include "confined_input.h"

namespace yelt::engine::vector {

namespace {
// keep() stores at most 20 distinct texts; each new one after that only raises the count that
// warnings() reports.
constexpr std::size_t kMaxWarnings = 20;
}

void ensure_gdal_registered() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

GdalMessages::GdalMessages() {
  hide(kConfinedPrefix);
  CPLErrorReset();
  // GDAL's handlers form a stack, and the destructor pops whatever is on top, so objects made one
  // inside another must be destroyed in reverse order.
  CPLPushErrorHandlerEx(&GdalMessages::handle, this);
}

GdalMessages::~GdalMessages() { CPLPopErrorHandler(); }

void GdalMessages::hide(const std::filesystem::path& folder) {
  std::string text = folder.string();
  if (text.empty()) return;
  if (text.back() != '/') text += '/';
  hidden_.push_back(text);
}

std::string GdalMessages::clean(std::string message) const {
  for (const auto& prefix : hidden_) {
    for (auto at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at)) {
      message.erase(at, prefix.size());
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  // The KML reader's parse failures read "ERROR parsing kml FILE :REASON", the reason at times empty.
  constexpr std::string_view kKmlParse = "ERROR parsing kml ";
  // rfind at 0 tests for a prefix. For example, "ERROR parsing kml roads.kml :not well-formed"
  // becomes "not valid KML: not well-formed".
  if (message.rfind(kKmlParse, 0) == 0) {
    const auto colon = message.rfind(" :");
    std::string reason = colon == std::string::npos ? std::string() : message.substr(colon + 2);
    while (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
    message = reason.empty() ? "the KML reader could not parse it and gave no reason" : "not valid KML: " + reason;
  }
  while (!message.empty() && (message.back() == ':' || message.back() == ' ')) message.pop_back();
  return message;
}

void CPL_STDCALL GdalMessages::handle(CPLErr level, CPLErrorNum, const char* message) {
  // The handler is static, so the object comes from the user data pushed with it. Levels other
  // than warning, failure and fatal, such as debug output, are ignored.
  auto* self = static_cast<GdalMessages*>(CPLGetErrorHandlerUserData());
  if (self == nullptr || message == nullptr) return;
  if (level == CE_Failure || level == CE_Fatal) {
    ++self->error_count_;
    self->last_error_ = self->clean(message);
    // A run that goes on after an error succeeds with less than it read: say what went wrong.
    self->keep(self->last_error_);
  } else if (level == CE_Warning) {
    self->keep(self->clean(message));
  }
}

void GdalMessages::keep(std::string text) {
  if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end()) return;
  if (warnings_.size() < kMaxWarnings) {
    warnings_.push_back(std::move(text));
  } else {
    ++dropped_warnings_;
  }
}

std::vector<std::string> GdalMessages::warnings() const {
  std::vector<std::string> out = warnings_;
  if (dropped_warnings_ > 0) out.push_back(std::to_string(dropped_warnings_) + " more warnings not shown");
  return out;
}

}  // namespace yelt::engine::vector
