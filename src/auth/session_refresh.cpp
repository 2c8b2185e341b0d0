#include "auth/session_refresh.h"

#include <chrono>
#include <mutex>
#include <string>

#include "auth/auth_errors.h"
#include "auth/auth_state.h"
#include "auth/login_service.h"
#include "auth/persisted_session.h"
#include "auth/session_answer.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"

namespace yelt {
namespace {

void remember_failure(AuthState& state, const std::string& text) {
  auto guard = state.refresh_failure.lock();
  if (!guard) return;
  **guard = RefreshFailure{monotonic_now(), text};
}

// The service refused the token itself: it can never renew the session, so
// it is forgotten here and in the keyring rather than sent again each minute,
// and the window is told at once. The session stays until its end. A login
// or logout since the request changed the token, and then there is nothing
// to forget.
void forget_refused_token(AuthState& state, const std::string& token, uint64_t logouts_before,
                          const std::string& refusal) {
  std::lock_guard writes(state.session_writes);
  if (state.logouts.load() != logouts_before) return;
  {
    auto held = state.refresh_token.lock();
    if (!held || **held != token) return;
    (**held).reset();
  }
  if (auto failure = state.login_failure.lock()) **failure = refusal;
  // A keyring that fails here leaves the token for the next start, which is
  // refused once more and tries again.
  (void)delete_persisted_session();
}

Status renew(AuthState& state, const std::string& token, uint64_t logouts_before) {
  const auto base = login_service_base(state);
  if (!base) return fail(base.error());
  auto response = request_session_refresh(*base, token);
  if (!response) return fail(kRefreshUnavailablePrefix + response.error());
  if (!is_success_status(response->status)) {
    const std::string refusal = kRefreshRejectedPrefix + status_with_reason(response->status) + ")";
    if (response->status == 401) forget_refused_token(state, token, logouts_before, refusal);
    return fail(refusal);
  }
  auto body = read_answer_json(*response);
  if (!body) return fail(kRefreshInvalidPrefix + body.error());
  auto answer = read_session_answer(*body, token);
  if (!answer) return fail(kRefreshMissingSubject);
  const int64_t expires_at = unix_now() + answer->expires_in;

  std::unique_lock writes(state.session_writes);
  // Signed out while the request ran: the renewed session must not come
  // back, and the token just issued for it is ended at the service too.
  if (state.logouts.load() != logouts_before) {
    writes.unlock();
    if (answer->refresh_token && *answer->refresh_token != token) {
      request_session_revoke(*base, *answer->refresh_token);
    }
    return {};
  }
  PersistedAuthSession record{answer->subject_id, expires_at,          answer->refresh_token,
                              answer->username,   answer->display_name, answer->email};
  auto saved = save_persisted_session(record);
  // The service has replaced the token whether or not the keyring took the
  // new one: the old token is dead, so memory moves on to the new session
  // either way, and the keyring's failure is still reported.
  YELT_TRY_STATUS(write_session_fields(state, SessionValues{answer->subject_id, answer->username, answer->display_name,
                                                           answer->email, expires_at, answer->refresh_token}));
  if (!saved) return fail(kCredentialStoreUnavailablePrefix + saved.error());
  clear_refresh_failure(state);
  return {};
}

// One refresh from the state as it is now: the token is read here, by the
// one caller in flight, so it is never one that an earlier refresh replaced.
Status refresh_in_flight(AuthState& state) {
  const uint64_t logouts_before = state.logouts.load();
  const auto expires_at = read_field(state.expires_at);
  if (expires_at && *expires_at > unix_now() + 60) return {};

  std::optional<std::string> token;
  {
    auto guard = state.refresh_token.lock();
    if (!guard) return fail(kAuthStateLockPoisoned);
    token = **guard;
  }
  if (!token) return {};

  if (const auto failure = read_field(state.refresh_failure)) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - failure->at);
    if (age.count() <= 59) return fail(failure->text);
  }

  auto renewed = renew(state, *token, logouts_before);
  if (!renewed) remember_failure(state, renewed.error());
  return renewed;
}

}  // namespace

Status refresh_session(AuthState& state) {
  const auto expires_at = read_field(state.expires_at);
  if (expires_at && *expires_at > unix_now() + 60) return {};

  RefreshFlight& flight = state.refresh_flight;
  std::unique_lock lock(flight.mutex);
  if (flight.running) {
    const uint64_t seen = flight.finished;
    ++flight.waiting;
    flight.landed.wait(lock, [&] { return flight.finished != seen; });
    --flight.waiting;
    return flight.outcome;
  }
  flight.running = true;
  lock.unlock();
  // Lands the flight also when the refresh ends by an exception, so that no
  // waiter waits for ever.
  struct Landing {
    RefreshFlight& flight;
    const Status& outcome;
    ~Landing() {
      std::lock_guard guard(flight.mutex);
      flight.running = false;
      ++flight.finished;
      flight.outcome = outcome;
      flight.landed.notify_all();
    }
  };
  Status outcome = fail(kRefreshUnavailablePrefix + std::string("the refresh ended unexpectedly"));
  {
    const Landing landing{flight, outcome};
    outcome = refresh_in_flight(state);
  }
  return outcome;
}

Result<std::string> require_login(AuthState& state) {
  YELT_TRY_STATUS(refresh_session(state));
  auto status = auth_status_snapshot(state);
  if (!status.authenticated || !status.subject_id) return fail(kAuthRequired);
  return std::move(*status.subject_id);
}

}  // namespace yelt
