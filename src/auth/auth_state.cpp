/*
 * Builds the shared auth state and restores a stored session into it on a detached thread. The
 * restore reads the logout count before loading the record. It applies the record under
 * session_writes only if no logout happened since and no subject is set yet, so a later logout or
 * an earlier login wins. Session fields are written one lock at a time, and a poisoned lock stops
 * the write.
 */
#include "auth/auth_state.h"

#include <system_error>
#include <thread>

#include "auth/auth_errors.h"
#include "auth/auth_settings.h"
#include "auth/persisted_session.h"
#include "common/operational_log.h"
#include "platform/thread_name.h"

namespace yelt {
namespace {

// Returns false when the field's lock is poisoned, leaving the value unchanged.
template <class T>
bool set_field(PoisonLock<std::optional<T>>& field, const std::optional<T>& value) {
  auto guard = field.lock();
  if (!guard) return false;
  **guard = value;
  return true;
}

constexpr const char* kRestoreFailedPrefix = "DIRUVazavodur cannot restore the persisted session: ";

}  // namespace

// A non-empty broker URL setting takes precedence. Otherwise a login service found beside the
// program is used, or none, in which case login_service_base fails.
std::shared_ptr<AuthState> create_auth_state() {
  std::string given = broker_url_setting();
  if (!given.empty()) return std::make_shared<AuthState>(std::move(given));
  const auto installed = login_service_beside_program();
  return std::make_shared<AuthState>(std::string(),
                                     installed ? std::make_shared<LocalLoginService>(*installed) : nullptr);
}

Result<std::string> login_service_base(AuthState& state) {
  if (!state.broker_url.empty()) return state.broker_url;
  if (state.local_service) return state.local_service->base_url();
  return fail(kSignInNotSetUp);
}

// If the thread cannot be created, the failure is logged and the state is left as it is.
void spawn_session_restore(std::shared_ptr<AuthState> state) {
  try {
    std::thread([state = std::move(state)] {
      set_current_thread_name("yelt-auth-restore");
      restore_persisted_session(state);
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string(kRestoreFailedPrefix) + e.code().message());
  }
}

void restore_persisted_session(const std::shared_ptr<AuthState>& state) noexcept {
  // Nothing may end the program from this thread: an unexpected failure
  // (memory) is reported and the state stays as it is.
  try {
    apply_stored_session(*state, read_stored_session(*state));
  } catch (const std::exception& e) {
    log_line(std::string(kRestoreFailedPrefix) + e.what());
  } catch (...) {
    log_line(std::string(kRestoreFailedPrefix) + "unknown failure");
  }
}

StoredSession read_stored_session(AuthState& state) {
  StoredSession stored;
  // Read before loading the record so that a logout during the load is seen by
  // apply_stored_session.
  stored.logouts_before = state.logouts.load();
  stored.record = load_persisted_session();
  return stored;
}

void apply_stored_session(AuthState& state, const StoredSession& stored) {
  if (!stored.record) return;
  const PersistedAuthSession& record = *stored.record;
  // Held across the logout check and all writes so a logout cannot come between them.
  std::lock_guard writes(state.session_writes);
  // A logout since the read means the record we hold was deleted.
  if (state.logouts.load() != stored.logouts_before) return;
  {
    auto subject = state.subject_id.lock();
    // A poisoned subject lock drops the restore.
    if (!subject) return;
    if ((**subject).has_value()) return;  // a login finished first
    **subject = record.subject_id;
  }
  // Each remaining field is set on its own; one whose lock is poisoned keeps its old value while
  // the subject is already set.
  set_field(state.username, record.username);
  set_field(state.display_name, record.display_name);
  set_field(state.email, record.email);
  set_field(state.expires_at, std::optional<int64_t>(record.expires_at));
  set_field(state.refresh_token, record.refresh_token);
}

void clear_refresh_failure(AuthState& state) {
  auto guard = state.refresh_failure.lock();
  if (guard) (**guard).reset();
}

Status write_session_fields(AuthState& state, const SessionValues& values) {
  if (!set_field(state.subject_id, values.subject_id)) return fail(kAuthStateLockPoisoned);
  if (!set_field(state.username, values.username)) return fail(kAuthStateLockPoisoned);
  if (!set_field(state.display_name, values.display_name)) return fail(kAuthStateLockPoisoned);
  if (!set_field(state.email, values.email)) return fail(kAuthStateLockPoisoned);
  if (!set_field(state.expires_at, values.expires_at)) return fail(kAuthStateLockPoisoned);
  if (!set_field(state.refresh_token, values.refresh_token)) return fail(kAuthStateLockPoisoned);
  return {};
}

}  // namespace yelt
