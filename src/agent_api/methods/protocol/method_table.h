// The one list of agent methods. Each row gives the params that validation
// accepts, the road the router sends the method on and, for a session
// method, the handler the dispatcher runs; nothing else names the methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "common/json_io.h"

namespace yelt {

// One session method call, after the router has checked its session.
struct SessionCall {
  AgentState& state;
  const JsonRpcRequest& request;
  const std::string& session_id;
  int64_t now;  // the request's Unix seconds

  // Validation has made sure the params are an object.
  const json& params() const { return *request.params; }
};

// Answers the result object or the method's error.
using SessionHandler = AgentResult<json> (*)(const SessionCall& call);

enum class MethodRoad {
  kHello,
  kSessionOpen,
  kSessionResume,
  kSessionClose,
  kCapabilities,
  kInputProbe,
  kSession,  // checked by the router, run by the dispatcher
};

struct AgentMethod {
  const char* method;
  std::vector<const char*> required;
  std::vector<const char*> optional;
  MethodRoad road;
  SessionHandler handler = nullptr;  // set exactly for the session road
};

inline constexpr size_t kAgentMethodCount = 24;
inline constexpr size_t kSessionMethodCount = 18;

const std::vector<AgentMethod>& agent_method_table();
// The row of that exact name, or null.
const AgentMethod* find_agent_method(std::string_view name);

// The answer of a method whose handler this build does not have yet.
AgentError method_unavailable_error();

}  // namespace yelt
