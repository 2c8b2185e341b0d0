/*
 * Routes each request by its road in the method table, with pairing and session state kept behind
 * the state's pairing lock. Session methods and the input probe check protocol version and session
 * under that lock, release it, then run their handler; hello, session open, resume and close, and
 * capabilities run with the lock held for the whole call. Every session that ends, by expiry or by
 * close, is pushed onto the pairing's ended list, and route_agent_request then withdraws those
 * sessions' waiting plans and hides known full paths in every answer, in success results and in
 * error details alike.
 */
#include "agent_api/methods/protocol/router.h"

#include <algorithm>
#include <string_view>

#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/session_methods/input_probe.h"
#include "agent_api/methods/session_methods/path_filter.h"
#include "agent_api/methods/protocol/method_table.h"
#include "agent_api/methods/access/ended_sessions.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/protocol/request_validation.h"
#include "agent_api/methods/protocol/session_dispatch.h"

namespace yelt {
namespace {

AgentError protocol_error(std::string_view code) { return make_agent_error("protocol_incompatible", code, false); }
AgentError peer_error(std::string_view code) { return make_agent_error("peer_untrusted", code, false); }
AgentError session_error(std::string_view code) { return make_agent_error("session_expired", code, false); }
// The one retryable error here: the pairing lock failed, not the request.
AgentError session_state_unavailable() {
  return make_agent_error("session_expired", "agent.session.state_unavailable", true);
}

// The member `name` of `params` when it is a text.
const std::string* text_member(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return nullptr;
  // Points into params, so it stays usable only while params lives unchanged.
  return &it->get_ref<const std::string&>();
}

bool version_is_supported(const json& params) {
  const std::string* version = text_member(params, "protocol_version");
  // Only the exact version text passes; a number or a list fails.
  return version && *version == kAgentProtocolVersion;
}

const std::string* client_product_id(const json& params) {
  const auto client = params.find("client");
  // A missing or wrongly typed client or product_id gives null, which callers treat as not
  // trusted.
  if (client == params.end() || !client->is_object()) return nullptr;
  return text_member(*client, "product_id");
}

bool product_is_trusted(const json& params) {
  const std::string* product = client_product_id(params);
  return product && *product == kTrustedAgentProductId;
}

json server_identity() { return json{{"product_id", kServerProductId}}; }

AgentResult<JsonRpcResponse> system_hello(const JsonRpcRequest& request) {
  const json& params = *request.params;
  const auto versions = params.find("protocol_versions");
  if (versions == params.end() || !versions->is_array()) return protocol_error("agent.protocol.version_missing");
  // One matching text entry is enough; other entries, of any type, are ignored.
  const bool offers = std::any_of(versions->begin(), versions->end(), [](const json& v) {
    return v.is_string() && v.get_ref<const std::string&>() == kAgentProtocolVersion;
  });
  if (!offers) return protocol_error("agent.protocol.version_unsupported");
  const std::string* product = client_product_id(params);
  // A missing identity and a wrong one get different codes here, while open and resume use
  // not_allowed for both.
  if (!product) return peer_error("agent.peer.identity_missing");
  if (*product != kTrustedAgentProductId) return peer_error("agent.peer.not_allowed");
  return make_response(request, json{{"protocol_version", kAgentProtocolVersion},
                               {"server", server_identity()},
                               {"authentication", {{"session_required", true}, {"pairing_required", true}}},
                               {"limits", {{"max_frame_bytes", kMaxFrameBytes}}}});
}

AgentResult<JsonRpcResponse> session_resume(const JsonRpcRequest& request, PairingSessionState& pairing,
                                            int64_t now) {
  const json& params = *request.params;
  // Checks run in a fixed order, version, product, session id, token, and the first that fails
  // names the error.
  if (!version_is_supported(params)) return protocol_error("agent.protocol.version_unsupported");
  if (!product_is_trusted(params)) return peer_error("agent.peer.not_allowed");
  const std::string* session_id = text_member(params, "session_id");
  if (!session_id) return session_error("agent.session.missing");
  const std::string* token = text_member(params, "resume_token");
  if (!token) return peer_error("agent.session.resume_missing");
  auto expires_at = resume_session(pairing, *session_id, *token, now);
  if (!expires_at) return expires_at.error();
  return make_response(request, json{{"protocol_version", kAgentProtocolVersion},
                               {"session_id", *session_id},
                               {"expires_at", *expires_at}});
}

AgentResult<JsonRpcResponse> session_close(const JsonRpcRequest& request, PairingSessionState& pairing,
                                           int64_t now) {
  // Close checks only the session id, not the version or the product.
  const std::string* session_id = text_member(*request.params, "session_id");
  if (!session_id) return session_error("agent.session.missing");
  // Expired sessions are purged first, so closing one that already expired answers expired and
  // records it as expired, not closed.
  purge_expired_sessions(pairing, now);
  // erase gives 0 both for an unknown id and for one just purged.
  if (pairing.sessions.erase(*session_id) == 0) return session_error("agent.session.expired");
  // Queued so route_agent_request withdraws this session's waiting plans.
  pairing.ended.push_back({*session_id, kSessionClosed});
  return make_response(request, json{{"closed", true}});
}

AgentResult<JsonRpcResponse> capabilities_get(const AgentState& state, const JsonRpcRequest& request,
                                              PairingSessionState& pairing, int64_t now) {
  // The manifest is sent only after the version and the session pass.
  if (auto checked = check_protocol_and_session(*request.params, pairing, now); !checked) return checked.error();
  return make_response(request, json{{"protocol_version", kAgentProtocolVersion},
                               {"server", server_identity()},
                               {"manifest", state.context.manifest}});
}

}  // namespace

void purge_expired_sessions(PairingSessionState& pairing, int64_t now) {
  // Removed sessions are pushed onto ended as they go. A session whose expires_at equals now is
  // still live: expiry 100 stays at now 100 and is purged at now 101.
  std::erase_if(pairing.sessions, [&](const auto& entry) {
    if (entry.second.expires_at >= now) return false;
    pairing.ended.push_back({entry.first, kSessionExpired});
    return true;
  });
}

bool session_exists(PairingSessionState& pairing, const std::string& session_id, int64_t now) {
  // Purging before the lookup means an expired id is reported as missing, never found.
  purge_expired_sessions(pairing, now);
  return pairing.sessions.contains(session_id);
}

AgentStatus check_protocol_and_session(const json& params, PairingSessionState& pairing, int64_t now) {
  if (!version_is_supported(params)) return protocol_error("agent.protocol.version_unsupported");
  const std::string* session_id = text_member(params, "session_id");
  if (!session_id) return session_error("agent.session.missing");
  if (!session_exists(pairing, *session_id, now)) return session_error("agent.session.expired");
  return {};
}

AgentResult<OpenedSession> verify_pairing_challenge(PairingSessionState& pairing, const std::string& challenge_id,
                                                    const std::string& response, int64_t now) {
  const auto found = pairing.pairings.find(challenge_id);
  if (found == pairing.pairings.end()) return peer_error("agent.pairing.challenge_unknown");
  // Every challenge allows exactly one attempt, good or bad.
  const PairingRequest request = std::move(found->second);
  pairing.pairings.erase(found);
  // An expired challenge and a wrong code give the same error; the pairing file is deleted only on
  // success.
  if (request.expires_at < now || response != request.code) return peer_error("agent.pairing.challenge_invalid");
  delete_pairing_file(challenge_id);
  // The session id is built from the challenge id; the resume token is newly made.
  OpenedSession opened{"ses-" + challenge_id, make_agent_id("resume"), now + kSessionLifetimeSeconds};
  // Assignment, so an existing entry under that id is replaced.
  pairing.sessions[opened.session_id] = AgentSession{opened.resume_token, opened.expires_at};
  return opened;
}

AgentResult<int64_t> resume_session(PairingSessionState& pairing, const std::string& session_id,
                                    const std::string& resume_token, int64_t now) {
  purge_expired_sessions(pairing, now);
  const auto found = pairing.sessions.find(session_id);
  if (found == pairing.sessions.end()) return session_error("agent.session.expired");
  // A wrong token leaves the session and its expiry as they were.
  if (found->second.resume_token != resume_token) return peer_error("agent.session.resume_invalid");
  // A good token extends the lifetime from now, not from the old expiry.
  found->second.expires_at = now + kSessionLifetimeSeconds;
  return found->second.expires_at;
}

AgentResult<JsonRpcResponse> open_session(const JsonRpcRequest& request, PairingSessionState& pairing, int64_t now) {
  const json& params = *request.params;
  if (!version_is_supported(params)) return protocol_error("agent.protocol.version_unsupported");
  if (!product_is_trusted(params)) return peer_error("agent.peer.not_allowed");
  // Challenge id and response are checked only after version and product pass, each with its own
  // missing code.
  const std::string* challenge_id = text_member(params, "challenge_id");
  if (!challenge_id) return peer_error("agent.pairing.challenge_missing");
  const std::string* challenge_response = text_member(params, "challenge_response");
  if (!challenge_response) return peer_error("agent.pairing.response_missing");
  auto opened = verify_pairing_challenge(pairing, *challenge_id, *challenge_response, now);
  if (!opened) return opened.error();
  return make_response(request, json{{"protocol_version", kAgentProtocolVersion},
                               {"session_id", opened->session_id},
                               {"expires_at", opened->expires_at},
                               {"resume_token", opened->resume_token}});
}

namespace {

// Answers before any path hiding; route_agent_request wraps it.
AgentResult<JsonRpcResponse> route_request(AgentState& state, const JsonRpcRequest& request, int64_t now) {
  // Every validation failure gives one code; the specific rule is not sent.
  if (validate_rpc_request(request)) return protocol_error("agent.protocol.invalid_request");
  // Validation found the method's row.
  const AgentMethod& method = *find_agent_method(request.method);

  switch (method.road) {
    case MethodRoad::kSession: {
      std::string session_id;
      {
        // Held only for the session check; the block ends before dispatch, so handlers run without
        // the pairing lock.
        auto pairing = state.pairing_sessions.lock();
        if (!pairing) return session_state_unavailable();
        const json& params = *request.params;
        // The same checks as check_protocol_and_session, inlined so the session id can be kept.
        if (!version_is_supported(params)) return protocol_error("agent.protocol.version_unsupported");
        const std::string* id = text_member(params, "session_id");
        if (!id) return session_error("agent.session.missing");
        if (!session_exists(**pairing, *id, now)) return session_error("agent.session.expired");
        session_id = *id;
      }
      return dispatch_session_method(state, request, session_id, now);
    }
    case MethodRoad::kInputProbe: {
      {
        auto pairing = state.pairing_sessions.lock();
        if (!pairing) return session_state_unavailable();
        if (auto checked = check_protocol_and_session(*request.params, **pairing, now); !checked) {
          return checked.error();
        }
      }
      // The scope is looked up after the pairing lock is released.
      auto scope = find_scope(state, request, now);
      if (!scope) return scope.error();
      return probe_input(state, request, *scope);
    }
    case MethodRoad::kHello:
    case MethodRoad::kSessionOpen:
    case MethodRoad::kSessionResume:
    case MethodRoad::kSessionClose:
    case MethodRoad::kCapabilities:
      // These roads fall to the second switch, which runs each under one pairing lock.
      break;
  }

  auto pairing = state.pairing_sessions.lock();
  if (!pairing) return session_state_unavailable();
  switch (method.road) {
    case MethodRoad::kHello:
      return system_hello(request);
    case MethodRoad::kSessionOpen:
      return open_session(request, **pairing, now);
    case MethodRoad::kSessionResume:
      return session_resume(request, **pairing, now);
    case MethodRoad::kSessionClose:
      return session_close(request, **pairing, now);
    case MethodRoad::kCapabilities:
      return capabilities_get(state, request, **pairing, now);
    case MethodRoad::kSession:
    case MethodRoad::kInputProbe:
      break;
  }
  // Each listed road returns above; this answers a road neither switch handles.
  return method_unavailable_error();
}

}  // namespace

// Every answer, whatever its road or outcome, passes through the withdrawal and the path hiding
// below.
AgentResult<JsonRpcResponse> route_agent_request(AgentState& state, const JsonRpcRequest& request, int64_t now) {
  auto answer = route_request(state, request, now);
  // A session this request closed, or found expired, leaves no plan waiting for the person.
  withdraw_plans_of_ended_sessions(state, now);
  // No full path reaches an agent, whatever the engine or a host wrote.
  if (answer) {
    // The result is cleaned against every path the program knows, whichever road produced it.
    answer->result = hide_paths_in(std::move(answer->result), paths_known_to_program(state));
    return answer;
  }
  // The error is moved out of the result so its details can be rewritten.
  AgentError error = std::move(answer).take_error();
  if (error.details) {
    // Details are held as JSON text, so they are parsed, cleaned the same way as a result, and
    // written back as text.
    if (auto details = parse_json(*error.details)) {
      error.details = to_json_text(hide_paths_in(std::move(*details), paths_known_to_program(state)));
    }
  }
  return error;
}

}  // namespace yelt
