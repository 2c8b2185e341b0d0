/*
 * Keeps each connection's session and request state under its own mutex, and the slot list under
 * the list's mutex. The accept thread calls admit, which may pick a connection to give way. The
 * client thread brackets each request with begin_request and end_request. give_way and
 * begin_request take the same lock, so a chosen connection either finishes a request it already
 * began or refuses the next one.
 */
#include "agent_api/server/agent_clients.h"

#include <sys/socket.h>

#include <algorithm>

#include "agent_api/methods/protocol/router.h"

namespace yelt {

void ConnectionSession::set(std::optional<std::string> session_id) {
  std::lock_guard lock(mutex_);
  session_id_ = std::move(session_id);
}

std::optional<std::string> ConnectionSession::get() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

bool ConnectionSession::live(AgentState& state, int64_t now) const {
  const std::optional<std::string> id = get();
  if (!id) return false;
  auto pairing = state.pairing_sessions.lock();
  // A poisoned lock cannot tell: the connection keeps its session.
  if (!pairing) return true;
  return session_exists(**pairing, *id, now);
}

bool ConnectionSession::begin_request() {
  std::lock_guard lock(mutex_);
  if (giving_way_) return false;
  serving_ = true;
  return true;
}

void ConnectionSession::end_request() {
  std::lock_guard lock(mutex_);
  serving_ = false;
}

bool ConnectionSession::give_way() {
  std::lock_guard lock(mutex_);
  giving_way_ = true;
  return serving_;
}

std::shared_ptr<AgentClients::Client> AgentClients::admit(int fd, AgentState* state, int64_t now) {
  std::lock_guard lock(mutex_);
  if (held_locked() >= kMaxAgentClients) {
    const auto gives_way = std::find_if(clients_.begin(), clients_.end(), [&](const std::shared_ptr<Client>& c) {
      // A candidate is not already giving way and has no live session; with no state, every such
      // connection qualifies. The list is oldest first, so the oldest candidate is chosen.
      return !c->giving_way && !(state && c->session.live(*state, now));
    });
    if (gives_way == clients_.end()) return nullptr;
    (*gives_way)->giving_way = true;
    // Its thread sees the end of the stream and closes the socket itself. One
    // carrying out a request still writes its answer: only its reading ends.
    const bool serving = (*gives_way)->session.give_way();
    ::shutdown((*gives_way)->fd, serving ? SHUT_RD : SHUT_RDWR);
  }
  clients_.push_back(std::make_shared<Client>(fd));
  return clients_.back();
}

void AgentClients::leave(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  clients_.remove(client);
}

// A holder counts as gone as soon as admit marks it, before its thread calls leave. The list may
// therefore briefly hold more than kMaxAgentClients entries.
unsigned AgentClients::held_locked() const {
  return static_cast<unsigned>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->giving_way; }));
}

}  // namespace yelt
