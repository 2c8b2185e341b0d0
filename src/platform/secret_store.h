// One secret of the user's Secret Service keyring (libsecret), addressed by a
// service and a user name. Every keyring call is bounded by a watchdog: a
// keyring that would prompt or hang is cancelled and reported as a failure.
// There is no fallback to a file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr std::chrono::milliseconds kKeyringCallLimit{5000};

class SecretEntry {
 public:
  // Connects to the Secret Service and checks that the default keyring
  // exists and is unlocked; the error is the library's reason.
  static Result<SecretEntry> open(std::string service, std::string user,
                                  std::chrono::milliseconds call_limit = kKeyringCallLimit);

  SecretEntry(SecretEntry&&) noexcept;
  SecretEntry& operator=(SecretEntry&&) noexcept;
  ~SecretEntry();

  // The secret's bytes; empty optional when there is no such entry.
  Result<std::optional<std::string>> read() const;
  // Replaces the entry's secret, creating the entry when needed.
  Status write(const std::string& secret) const;
  // True when an entry was removed, false when there was none.
  Result<bool> remove() const;

 private:
  struct Impl;
  explicit SecretEntry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yelt
