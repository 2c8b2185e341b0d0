/*
 * Keeps per-session event subscriptions in the shared subscriptions map and reads their events
 * from the job host. events_subscribe records a subscription's topics and starting sequence.
 * events_next polls the host past that sequence until it finds items of this session's jobs or its
 * wait runs out. advance_subscription then moves the stored sequence forward. Each lookup compares
 * the entry's session with the caller's, and the map lock is released before any waiting.
 */
#include "agent_api/methods/session_methods/event_subscriptions.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/protocol/session_params.h"
#include "common/monotonic_clock.h"

namespace yelt {
namespace {

constexpr size_t kMaxTopics = 16;
constexpr size_t kMaxTopicBytes = 128;
constexpr int64_t kDefaultEventLimit = 50;
constexpr int64_t kMaxEventLimit = 200;

AgentError subscription_missing() {
  return make_agent_error("protocol_incompatible", "agent.events.subscription_missing", false);
}
AgentError subscriptions_unavailable() {
  return make_agent_error("engine_unavailable", "agent.events.state_unavailable", true);
}

// Topics must be an array of 1 to 16 texts, each 1 to 128 bytes long (bytes, not code points);
// duplicates are allowed.
bool topics_are_valid(const json& topics) {
  if (!topics.is_array() || topics.empty() || topics.size() > kMaxTopics) return false;
  return std::all_of(topics.begin(), topics.end(), [](const json& t) {
    if (!t.is_string()) return false;
    const size_t n = t.get_ref<const std::string&>().size();
    return n >= 1 && n <= kMaxTopicBytes;
  });
}

// The integer test also holds for unsigned values. Unsigned values past the int64_t range are
// dropped, as are fractions and texts.
std::optional<int64_t> item_sequence(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("sequence");
  if (it == item.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

// Gives the largest sequence among the rows. Rows without one are skipped, and when no row has
// one, the previous position comes back unchanged.
int64_t newest_sequence(const std::vector<json>& items, int64_t after) {
  std::optional<int64_t> newest;
  for (const json& item : items) {
    if (auto seq = item_sequence(item)) newest = newest ? std::max(*newest, *seq) : *seq;
  }
  return newest.value_or(after);
}

const std::string* item_job_id(const json& item) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find("job_id");
  if (it == item.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The items of jobs this session submitted; the stream also carries the
// desktop user's jobs and other sessions' jobs, which it must not see.
AgentResult<std::vector<json>> owned_items(const SessionCall& call, std::vector<json> items) {
  // agent_job_owned is asked about each job id at most once per call, and the answer is cached in
  // owned or foreign. An item without a text job_id is dropped, and a failed ownership check fails
  // the whole read.
  std::set<std::string> owned;
  std::set<std::string> foreign;
  std::vector<json> out;
  for (json& item : items) {
    const std::string* job_id = item_job_id(item);
    if (!job_id || foreign.contains(*job_id)) continue;
    if (!owned.contains(*job_id)) {
      auto is_owned = agent_job_owned(call.state, call.session_id, *job_id);
      if (!is_owned) return is_owned.error();
      (*is_owned ? owned : foreign).insert(*job_id);
      if (!*is_owned) continue;
    }
    out.push_back(project_event_item(std::move(item)));
  }
  return out;
}

json next_answer(const std::string& subscription_id, std::vector<json> items, int64_t next_sequence) {
  return json{{"subscription_id", subscription_id},
              {"items", json(std::move(items))},
              {"next_sequence", next_sequence}};
}

}  // namespace

AgentResult<json> events_subscribe(const SessionCall& call) {
  const json& params = call.params();
  const auto topics = params.find("topics");
  if (topics == params.end() || !topics_are_valid(*topics)) {
    return make_agent_error("protocol_incompatible", "agent.events.topics_invalid", false);
  }
  // A missing, non-integer or negative after_sequence starts at 0.
  const int64_t after = std::max<int64_t>(integer_param(params, "after_sequence").value_or(0), 0);
  const std::string id = make_agent_id("sub");

  auto subscriptions = call.state.subscriptions.lock();
  if (!subscriptions) return subscriptions_unavailable();
  auto& map = **subscriptions;
  // The map is ordered by id, and ids begin with their creation second: the
  // first of this session's entries are its oldest.
  std::vector<std::string> own;
  for (const auto& [sub_id, sub] : map) {
    if (sub.session_id == call.session_id) own.push_back(sub_id);
  }
  // Leaves one slot for the new entry. For example, with a limit of four and five entries already,
  // keep is three and the two oldest are erased.
  const size_t keep = kMaxSubscriptionsPerSession - 1;
  for (size_t i = 0; own.size() > keep && i < own.size() - keep; ++i) map.erase(own[i]);

  EventSubscription subscription;
  subscription.session_id = call.session_id;
  subscription.topics = topics->get<std::vector<std::string>>();
  subscription.last_sequence = after;
  map[id] = std::move(subscription);
  return json{{"subscription_id", id}, {"after_sequence", after}, {"topics", *topics}};
}

AgentResult<json> events_next(const SessionCall& call) {
  const json& params = call.params();
  const std::string id = text_param(params, "subscription_id");
  if (id.empty()) return subscription_missing();
  std::vector<std::string> topics;
  int64_t stored = 0;
  {
    auto subscriptions = call.state.subscriptions.lock();
    if (!subscriptions) return subscriptions_unavailable();
    const auto found = (*subscriptions)->find(id);
    if (found == (*subscriptions)->end() || found->second.session_id != call.session_id) {
      return make_agent_error("session_expired", "agent.events.subscription_unknown", false);
    }
    topics = found->second.topics;
    stored = found->second.last_sequence;
  }
  // An explicit after_sequence overrides the stored position, even one behind it. limit is held to
  // 1..200 with 50 as the default, and wait_ms to 0..kMaxEventWaitMs. A wait of 0 means one read
  // with no sleep.
  int64_t after = std::max<int64_t>(integer_param(params, "after_sequence").value_or(stored), 0);
  const int64_t limit = std::clamp<int64_t>(integer_param(params, "limit").value_or(kDefaultEventLimit), 1,
                                            kMaxEventLimit);
  const int64_t wait_ms = std::clamp<int64_t>(integer_param(params, "wait_ms").value_or(0), 0, kMaxEventWaitMs);
  const MonotonicTime deadline = monotonic_now() + std::chrono::milliseconds(wait_ms);
  const std::shared_ptr<AgentJobHost> host = current_job_host(call.state);

  if (!host) return make_agent_error("engine_unavailable", "agent.events.read_failed", true);
  for (;;) {
    auto rows = host->host_job_events(after, topics, limit);
    if (!rows) return make_agent_error("engine_unavailable", "agent.events.read_failed", true);
    if (!rows->empty()) {
      const int64_t newest = newest_sequence(*rows, after);
      // newest is taken over all rows before filtering, so next_sequence also moves past other
      // owners' events read in the same batch.
      auto items = owned_items(call, std::move(*rows));
      if (!items) return items.error();
      if (!items->empty()) {
        advance_subscription(call.state, id, newest);
        return next_answer(id, std::move(*items), newest);
      }
      // When no row in the batch has a sequence, newest equals after. The loop then waits as it
      // does after an empty read, instead of reading the same rows again at once.
      if (newest > after) {
        // Only other owners' events: read on past them at once.
        after = newest;
        if (monotonic_now() < deadline) continue;
        break;
      }
    }
    if (monotonic_now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kEventPollIntervalMs));
  }
  // Reached when the wait ends without owned items. The stored position still moves to after, so
  // the skipped foreign events are not read again.
  advance_subscription(call.state, id, after);
  return next_answer(id, {}, after);
}

AgentResult<json> events_unsubscribe(const SessionCall& call) {
  const std::string id = text_param(call.params(), "subscription_id");
  if (id.empty()) return subscription_missing();
  auto subscriptions = call.state.subscriptions.lock();
  if (!subscriptions) return subscriptions_unavailable();
  const auto found = (*subscriptions)->find(id);
  // A subscription of another session is left in place and reported as not removed, the same
  // answer as for an unknown id.
  const bool removed = found != (*subscriptions)->end() && found->second.session_id == call.session_id;
  if (removed) (*subscriptions)->erase(found);
  return json{{"unsubscribed", removed}, {"subscription_id", id}};
}

void advance_subscription(AgentState& state, const std::string& subscription_id, int64_t sequence) {
  auto subscriptions = state.subscriptions.lock();
  if (!subscriptions) return;
  const auto found = (*subscriptions)->find(subscription_id);
  if (found == (*subscriptions)->end()) return;
  // max keeps the stored position from moving back, as when an earlier after_sequence was given. A
  // subscription removed in the meantime is silently ignored.
  found->second.last_sequence = std::max(found->second.last_sequence, sequence);
}

}  // namespace yelt
