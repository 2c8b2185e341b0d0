// The one account state of the process: the login-service address, the
// session fields (each under a lock of its own), the browser login in
// progress and the last failed refresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/local_login_service.h"
#include "auth/persisted_session.h"
#include "common/monotonic_clock.h"
#include "common/poison_lock.h"
#include "common/result.h"

namespace yelt {

struct PendingLogin {
  std::string state;
  std::string code_verifier;
  int64_t expires_at = 0;
};

struct RefreshFailure {
  MonotonicTime at;
  std::string text;
};

// The one refresh request in flight: a caller that comes while it runs waits
// for its outcome instead of sending the same token again, which the service
// would take for a stolen token and end the whole session with.
struct RefreshFlight {
  std::mutex mutex;
  std::condition_variable landed;
  bool running = false;
  size_t waiting = 0;     // callers waiting for the one in flight
  uint64_t finished = 0;  // refreshes that ran to their end
  Status outcome;         // the last one's
};

struct AuthState {
  explicit AuthState(std::string broker, std::shared_ptr<LocalLoginService> local = nullptr)
      : broker_url(std::move(broker)), local_service(std::move(local)) {}
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // The login service's address as given; empty when none was given, and
  // the service installed beside the program (if any) is used instead.
  const std::string broker_url;
  const std::shared_ptr<LocalLoginService> local_service;
  PoisonLock<std::optional<std::string>> subject_id;
  PoisonLock<std::optional<std::string>> username;
  PoisonLock<std::optional<std::string>> display_name;
  PoisonLock<std::optional<std::string>> email;
  PoisonLock<std::optional<int64_t>> expires_at;
  PoisonLock<std::optional<std::string>> refresh_token;
  PoisonLock<std::optional<PendingLogin>> pending_login;
  PoisonLock<std::optional<RefreshFailure>> refresh_failure;
  // Why the last browser login failed once the browser had it, or why the
  // service refused to renew the session, for the window; the next login
  // start clears it.
  PoisonLock<std::optional<std::string>> login_failure;
  RefreshFlight refresh_flight;

  // Writers of the whole session (login, refresh, logout, restore) take turns
  // here, so that a logout cannot be undone by a write that started before it.
  // Readers never take it.
  std::mutex session_writes;
  // Logouts so far; a refresh or restore drops its result when this changed
  // since it began. Changed only under `session_writes`.
  std::atomic<uint64_t> logouts{0};
};

// The six session values as one login or refresh writes them.
struct SessionValues {
  std::optional<std::string> subject_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<int64_t> expires_at;
  std::optional<std::string> refresh_token;
};

// A new signed-out state on the configured login service: the one
// YELT_AUTH_BROKER_URL names, else the one installed beside the program.
std::shared_ptr<AuthState> create_auth_state();

// The base URL requests to the login service go to; starts the service
// installed beside the program when that is the one. Fails at once when
// there is none.
Result<std::string> login_service_base(AuthState& state);

// Starts the detached thread that restores the stored session.
void spawn_session_restore(std::shared_ptr<AuthState> state);

// The restore itself: fills the session from the credential store unless a
// subject is already present. Reports nothing, but for an unexpected failure.
void restore_persisted_session(const std::shared_ptr<AuthState>& state) noexcept;

// The restore's two steps, apart so that tests can put a logout between them.
struct StoredSession {
  std::optional<PersistedAuthSession> record;
  uint64_t logouts_before = 0;
};
StoredSession read_stored_session(AuthState& state);
// Drops the record when a logout came after the read.
void apply_stored_session(AuthState& state, const StoredSession& stored);

// Forgets the remembered refresh failure; a poisoned lock is left alone.
void clear_refresh_failure(AuthState& state);

// Writes the six fields one at a time in their order; stops with
// "auth state lock poisoned" at a poisoned lock, earlier fields keeping their new values.
Status write_session_fields(AuthState& state, const SessionValues& values);

// Copies a field; a poisoned lock reads as absent.
template <class T>
std::optional<T> read_field(PoisonLock<std::optional<T>>& field) {
  auto guard = field.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace yelt
