/*
 * Drives the agent API's Unix socket server end to end, each test through AgentTestClient
 * connections as an outside agent would see them. Every TEST_F gets a fresh AgentServerFixture,
 * and pairing goes through its state() so sessions can be opened with pair_pair_and_open and then
 * changed behind the server's back, under the pairing_sessions lock, to expire or vanish. The
 * tests cover where the socket lives and its modes, the peer user check, the client slot limit and
 * which connection gives way, idle closing, framing and JSON validation, exact response bytes,
 * per-method parameter checks, the pairing and session lifecycle, and socket creation when a file
 * or a live server is already there.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/protocol/request_validation.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_api/server/agent_server.h"
#include "agent_test_client.h"
#include "common/clock.h"
#include "common/operational_log.h"
#include "support/thread_names.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
using testing::AgentTestClient;
using testing::client_identity;
using testing::hello_params;
namespace fs = std::filesystem;

// The tail of the exact hello answer, from "result" to the closing braces. ExactResponseBytes puts
// the id and jsonrpc members in front of it, so the expected text pins members in alphabetical
// order at every level.
constexpr const char* kHelloResult =
    R"("result":{"authentication":{"pairing_required":true,"session_required":true},)"
    R"("limits":{"max_frame_bytes":1048576},"protocol_version":"1.0","server":{"product_id":"com.yelt.converter"}}})";

// A JSON-RPC error is identified here by its "message" string, not by its numeric code, which is
// -32000 for every error shown in this file. Anything that is not an object carrying "error"
// counts as "no error".
std::string error_code_of(const json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return "no error";
  return answer["error"]["message"].get<std::string>();
}

// A hello frame padded (inside the client object) to exactly `size` bytes with its newline.
std::string hello_frame_of_size(size_t size, bool newline = true) {
  // The frame is serialized once with an empty pad to measure it. Each 'a' then adds exactly one
  // byte, because the pad's quotes are already counted. For example, a bare frame of 200 bytes and
  // a size of 1048576 with a newline give a pad of 1048576 - 200 - 1 = 1048375.
  json params = hello_params();
  params["client"]["pad"] = "";
  const std::string bare = to_json_text(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.hello"}, {"params", params}});
  const size_t pad = size - bare.size() - (newline ? 1 : 0);
  params["client"]["pad"] = std::string(pad, 'a');
  std::string frame = to_json_text(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.hello"}, {"params", params}});
  if (newline) frame += "\n";
  // Checks the arithmetic, so a frame-limit test cannot pass on a frame of the wrong length.
  EXPECT_EQ(frame.size(), size);
  return frame;
}

// Each test gets its own server, so slot counts, sessions and pairing files start empty every
// time.
class AgentServerTest : public ::testing::Test {
 protected:
  testing::AgentServerFixture server_;
};

TEST_F(AgentServerTest, SocketIsPrivateAndDescribed) {
  AgentTestClient client = server_.connect();
  // The hello comes first so the server has surely made its socket before the path and modes are
  // checked.
  EXPECT_EQ(error_code_of(client.call("system.hello", hello_params())), "no error");
  const fs::path socket = server_.socket_path();
  EXPECT_EQ(socket, fs::path(std::getenv("XDG_RUNTIME_DIR")) / "diruvazavodur" / "diruvazavodur-agent-v1");
  struct stat st {};
  // lstat looks at the path itself and does not follow a symbolic link, so S_ISSOCK proves the
  // path is a real socket.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect: the socket is 0600 and its folder 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(describe_agent_connection()["socket_path"], socket.string());

  EXPECT_GE(testing::threads_named("yelt-agent-api"), 1);
  EXPECT_GE(testing::threads_named("yelt-agent-client"), 1);  // cut to the 15 bytes Linux keeps
}

TEST_F(AgentServerTest, ClientOfAnotherUserIsClosedUnanswered) {
  // Changing to another uid and gid needs root, so the test skips without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Let another user reach the socket at all, so only the peer check stands in the way.
  const fs::path socket = server_.socket_path();
  server_.connect();  // the socket exists once a connection is accepted
  // 0711 lets the other user pass through the folder without listing it, and 0666 lets it connect.
  // That leaves the server's peer check as the only thing that can refuse the connection.
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":)" +
                              to_json_text(hello_params()) + "}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // From inside the folder, so the private folders above need not be opened up.
    if (::chdir(socket.parent_path().c_str()) != 0) ::_exit(4);
    // The group is dropped before the user, because once the uid is no longer root setgid would
    // fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is relative to the current folder here. The sizeof of the literal includes its
    // terminating NUL.
    std::memcpy(addr.sun_path, "diruvazavodur-agent-v1", sizeof "diruvazavodur-agent-v1");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 1);
  }
  // The modes are put back before the status assertions, so a failed assertion still leaves the
  // socket private for the checks that follow.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(socket.parent_path().c_str(), 0700);
  ::chmod(socket.c_str(), 0600);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not change user, 4: no folder";
  // Our own clients are still served.
  AgentTestClient own = server_.connect();
  EXPECT_TRUE(own.call("system.hello", hello_params()).contains("result"));
}

TEST_F(AgentServerTest, SixteenClientsAtATimeAndAFreedSlotIsReused) {
  // The log is captured before the limit is reached, so the refusal message can be looked up
  // afterwards.
  CapturedLogForTesting log;
  std::vector<AgentTestClient> clients;
  // Sixteen connections, each holding a live session, fill every slot. None of them is allowed to
  // give way.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(server_.connect());
    ASSERT_TRUE(testing::pair_and_open(server_.state(), clients.back())) << i;
  }
  // Every slot holds a live session: nobody gives way.
  AgentTestClient refused = server_.connect();
  refused.send_call("system.hello", hello_params());
  EXPECT_TRUE(refused.closed_without_data());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DIRUVazavodur agent API is at its client limit; refusing a connection"),
            lines.end());

  // The served ones go on.
  EXPECT_EQ(error_code_of(clients[15].call("system.hello", hello_params())), "no error");

  // Destroying the fourth client closes its connection. The server may notice this only later, so
  // the loop below keeps reconnecting with 2s reads until one newcomer is answered or 10s pass.
  clients.erase(clients.begin() + 3);
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    AgentTestClient next = server_.connect();
    next.send_call("system.hello", hello_params(), "again");
    if (auto answer = next.read_json(2s)) served = (*answer)["id"] == "again" && answer->contains("result");
  }
  EXPECT_TRUE(served);
}

// With every slot taken, a new connection is served and the oldest one
// without a live session gives way: one that never had a session, one whose
// session expired or was closed elsewhere, one whose calls were refused.
// Connections in a live session are never the ones to go.
TEST_F(AgentServerTest, AConnectionWithoutALiveSessionGivesWayWhenEverySlotIsTaken) {
  std::vector<AgentTestClient> paired;
  std::vector<std::string> sessions;
  // All slots but one are filled with live sessions. The ids are kept so that later cases can
  // name, expire or close these sessions.
  for (unsigned i = 0; i + 1 < kMaxAgentClients; ++i) {
    paired.push_back(server_.connect());
    const auto opened = testing::pair_and_open(server_.state(), paired.back());
    ASSERT_TRUE(opened) << i;
    sessions.push_back(opened->session_id);
  }
  // Moving expires_at one second into the past makes the session dead at once, without waiting for
  // real time to pass.
  const auto expire = [&](const std::string& session_id) {
    auto pairing = server_.state().pairing_sessions.lock();
    ASSERT_TRUE(pairing);
    (*pairing)->sessions.at(session_id).expires_at = unix_now() - 1;
  };
  // As session.close on another connection does; every slot is taken here.
  const auto close_elsewhere = [&](const std::string& session_id) {
    auto pairing = server_.state().pairing_sessions.lock();
    ASSERT_TRUE(pairing);
    // The erase must remove exactly one entry, which proves the session existed before it was
    // closed.
    EXPECT_EQ((*pairing)->sessions.erase(session_id), 1u);
  };
  // The sixteenth slot, taken in turn by each kind of connection without a live session.
  struct Case {
    const char* name;
    std::function<void(AgentTestClient&)> behave;
  };
  const std::vector<Case> cases = {
      {"hello only", [](AgentTestClient& c) { EXPECT_TRUE(c.call("system.hello", hello_params()).contains("result")); }},
      {"resume refused on a live session",
       [&](AgentTestClient& c) {
         // A refused resume that names another connection's live session does not give this
         // connection that session.
         EXPECT_EQ(error_code_of(c.call("session.resume", {{"protocol_version", "1.0"},
                                                           {"session_id", sessions[1]},
                                                           {"resume_token", "resume-wrong"},
                                                           {"client", client_identity()}})),
                   "agent.session.resume_invalid");
       }},
      {"a session call refused on a live session",
       [&](AgentTestClient& c) {
         // Protocol version 2.0 is refused, so naming a live session in a refused call does not
         // tie it to this connection either.
         EXPECT_EQ(error_code_of(c.call("converter.job.get", {{"protocol_version", "2.0"}, {"session_id", sessions[1]},
                                                               {"job_id", "job-1"}})),
                   "agent.protocol.version_unsupported");
       }},
      {"session closed elsewhere",
       [&](AgentTestClient& c) {
         const auto opened = testing::pair_and_open(server_.state(), c);
         ASSERT_TRUE(opened);
         close_elsewhere(opened->session_id);
       }},
      {"session expired",
       [&](AgentTestClient& c) {
         const auto opened = testing::pair_and_open(server_.state(), c);
         ASSERT_TRUE(opened);
         expire(opened->session_id);
       }},
      {"session closed on the connection itself",
       [&](AgentTestClient& c) {
         const auto opened = testing::pair_and_open(server_.state(), c);
         ASSERT_TRUE(opened);
         EXPECT_TRUE(
             c.call("session.close", {{"protocol_version", "1.0"}, {"session_id", opened->session_id}}).contains("result"));
       }},
  };
  // The newcomer of one round becomes the connection in the last slot in the next round. The slots
  // therefore stay full across rounds, and the newcomer can only be served if the case's
  // connection gives way.
  std::optional<AgentTestClient> newcomer;
  for (const Case& c : cases) {
    // After the move the optional is reset, so it never holds a moved-from client when the next
    // newcomer is made.
    AgentTestClient last = newcomer ? std::move(*newcomer) : server_.connect();
    newcomer.reset();
    c.behave(last);
    newcomer = server_.connect();
    EXPECT_TRUE(newcomer->call("system.hello", hello_params(), "newcomer").contains("result")) << c.name;
    // The connection from the case is dropped without an answer. The connections in live sessions
    // were not chosen.
    EXPECT_TRUE(last.closed_without_data()) << c.name;
  }
  // Every connection in a live session has survived all six rounds.
  for (size_t i = 0; i < paired.size(); ++i) {
    EXPECT_TRUE(paired[i].call("system.hello", hello_params()).contains("result")) << i;
  }

  // A paired agent whose session expired is older than the newcomer, so it goes first.
  expire(sessions[0]);
  AgentTestClient after = server_.connect();
  EXPECT_TRUE(after.call("system.hello", hello_params(), "after").contains("result"));
  EXPECT_TRUE(paired[0].closed_without_data());
  EXPECT_TRUE(newcomer->call("system.hello", hello_params()).contains("result"));
}

// Taken together, the blocks show that kMaxFrameBytes counts the newline. A frame of exactly the
// limit including its newline passes, and one byte more is refused.
TEST_F(AgentServerTest, FrameLimitAtAndAroundTheBoundary) {
  {
    AgentTestClient c = server_.connect();
    ASSERT_TRUE(c.send_raw(hello_frame_of_size(kMaxFrameBytes)));
    auto answer = c.read_json();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("result"));
    EXPECT_EQ(error_code_of(c.call("system.hello", hello_params())), "no error");  // and it goes on
  }
  {
    AgentTestClient c = server_.connect();
    // When a frame is too large the answer's id is null, its data marks it not retryable, and the
    // connection is closed after the answer.
    c.send_raw(hello_frame_of_size(kMaxFrameBytes + 1));
    auto line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              R"({"error":{"code":-32000,"data":{"error_code":"protocol_incompatible","message_key":)"
              R"("agent.protocol.frame_too_large","retryable":false},"message":"agent.protocol.frame_too_large"},)"
              R"("id":null,"jsonrpc":"2.0"})");
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    // Past the limit without a newline: answered at once, before any newline.
    AgentTestClient c = server_.connect();
    // The spaces never reach a newline. The server refuses them as soon as the buffer passes the
    // limit instead of waiting for a line end.
    c.send_raw(std::string(kMaxFrameBytes + 1, ' '));
    auto answer = c.read_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_code_of(*answer), "agent.protocol.frame_too_large");
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    // Exactly at the limit without a newline, then the stream ends: still answered.
    AgentTestClient c = server_.connect();
    // If the stream ends without a newline, the buffered bytes still count as the last frame, and
    // a frame of exactly the limit is accepted.
    c.send_raw(hello_frame_of_size(kMaxFrameBytes, false));
    c.shutdown_write();
    auto answer = c.read_json();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("result"));
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    // At the limit without a newline, then the newline makes it one byte too long.
    AgentTestClient c = server_.connect();
    // The newline arrives in a second write but is counted with the buffered bytes, making limit +
    // 1 bytes.
    c.send_raw(hello_frame_of_size(kMaxFrameBytes, false));
    c.send_raw("\n");
    auto answer = c.read_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_code_of(*answer), "agent.protocol.frame_too_large");
    EXPECT_TRUE(c.closed_without_data());
  }
}

TEST_F(AgentServerTest, InvalidFramesAreAnsweredAndTheConnectionGoesOn) {
  // The outer object plus 127 nested arrays make 128 levels of nesting, and that depth is refused.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":)";
  deep += std::string(127, '[') + std::string(127, ']') + "}";
  // Each of these is answered with invalid_json and a null id. The list includes a duplicate
  // member, an unknown member, a notification without id, a batch, a non-string version, a
  // non-breaking space before the brace, and two values on one line. Since the same connection is
  // used, each answer also shows the connection survived the frame before.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"empty line", ""},
      {"spaces", "   "},
      {"not json", "{oops"},
      {"notification", R"({"jsonrpc":"2.0","method":"system.hello","params":{}})"},
      {"extra member", R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{},"x":1})"},
      {"jsonrpc twice", R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"system.hello"})"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"system.hello","params":{}}])"},
      {"jsonrpc number", R"({"jsonrpc":2,"id":1,"method":"system.hello"})"},
      {"nbsp before brace", "\xC2\xA0{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"system.hello\"}"},
      {"128 levels", deep},
      {"two values", R"({"jsonrpc":"2.0","id":1,"method":"m"}{"jsonrpc":"2.0","id":2,"method":"m"})"},
  };
  AgentTestClient c = server_.connect();
  for (const auto& [name, frame] : invalid) {
    ASSERT_TRUE(c.send_raw(frame + "\n")) << name;
    auto answer = c.read_json();
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(error_code_of(*answer), "agent.protocol.invalid_json") << name;
    EXPECT_TRUE((*answer)["id"].is_null()) << name;
  }
  // Well-formed but not acceptable: the validation error with the id as sent.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"-1", "-1"}, {"1.5", "1.5"}, {"{\"a\":1}", "{\"a\":1}"}, {"null", "null"}, {"\"\"", "\"\""}};
  for (const auto& [id, echoed] : refused) {
    c.send_raw(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"system.hello","params":{}})" + "\n");
    auto line = c.read_line();
    ASSERT_TRUE(line) << id;
    EXPECT_NE(line->find("\"message\":\"agent.protocol.invalid_request\"},\"id\":" + echoed + ",\"jsonrpc\""),
              std::string::npos)
        << *line;
  }
  // Trailing white space of every kind is allowed.
  c.send_raw(R"({"jsonrpc":"2.0","id":5,"method":"system.hello","params":)" + to_json_text(hello_params()) +
             "} \t\xC2\xA0\r\n");
  auto answer = c.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 5);
  EXPECT_TRUE(answer->contains("result"));
}

TEST_F(AgentServerTest, PipelinedAndByteByByteRequests) {
  AgentTestClient c = server_.connect();
  const std::string hello = to_json_text(hello_params());
  std::string three;
  for (const char* id : {"\"a\"", "2", "\"c\""}) {
    three += std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"system.hello","params":)" + hello + "}\n";
  }
  // Three requests arrive in one write and must be answered in the order they were sent.
  ASSERT_TRUE(c.send_raw(three));
  for (const json& id : {json("a"), json(2), json("c")}) {
    auto answer = c.read_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_TRUE(answer->contains("result"));
  }

  // One byte per write, with a character whose bytes arrive apart.
  const std::string split = R"({"jsonrpc":"2.0","id":"中文","method":"system.hello","params":)" + hello + "}\n";
  // The multi-byte characters arrive split across writes. The server has to buffer raw bytes until
  // the newline instead of decoding each read on its own.
  for (const char byte : split) ASSERT_TRUE(c.send_raw(std::string(1, byte)));
  auto answer = c.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], "中文");
  EXPECT_TRUE(answer->contains("result"));

  // A request, an invalid line and the start of a third in one write; the rest later.
  const std::string third = R"({"jsonrpc":"2.0","id":9,"method":"system.hello","params":)" + hello + "}\n";
  // The empty line between the two requests is an invalid frame of its own, answered in turn. The
  // third request is completed only by the next write.
  c.send_raw(R"({"jsonrpc":"2.0","id":8,"method":"system.hello","params":)" + hello + "}\n\n" + third.substr(0, 20));
  c.send_raw(third.substr(20));
  EXPECT_EQ((*c.read_json())["id"], 8);
  EXPECT_EQ(error_code_of(*c.read_json()), "agent.protocol.invalid_json");
  EXPECT_EQ((*c.read_json())["id"], 9);

  // The last request of a stream that ends without its newline is answered.
  c.send_raw(third.substr(0, third.size() - 1));
  c.shutdown_write();
  EXPECT_EQ((*c.read_json())["id"], 9);
  EXPECT_TRUE(c.closed_without_data());
}

TEST_F(AgentServerTest, ExactResponseBytes) {
  AgentTestClient c = server_.connect();
  // The members are sent in scrambled order, yet the answer lists id, jsonrpc and result sorted.
  // In the echoed id the slash stays unescaped and the quote stays escaped.
  c.send_raw(R"({"params":)" + to_json_text(hello_params()) + R"(,"method":"system.hello","id":"x/\"y","jsonrpc":"2.0"})" + "\n");
  EXPECT_EQ(c.read_line(), std::string(R"({"id":"x/\"y","jsonrpc":"2.0",)") + kHelloResult);

  // Control characters escaped, DEL and non-ASCII as they are, an invalid byte replaced.
  c.send_raw("{\"jsonrpc\":\"2.0\",\"id\":\"\\u0001\\t\x7f\xC3\xA9\xFF\",\"method\":\"system.hello\","
             "\"params\":{\"protocol_versions\":[\"1.0\"],\"client\":{}}}\n");
  EXPECT_EQ(c.read_line(),
            std::string("{\"error\":{\"code\":-32000,\"data\":{\"error_code\":\"peer_untrusted\",\"message_key\":"
                        "\"agent.peer.identity_missing\",\"retryable\":false},\"message\":"
                        "\"agent.peer.identity_missing\"},\"id\":\"\\u0001\\t\x7f\xC3\xA9\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\"}"));
}

TEST_F(AgentServerTest, EveryMethodRefusesBadParamsOverTheSocket) {
  AgentTestClient c = server_.connect();
  int id = 100;
  // Every required name is filled with "x" only to build a baseline. Each bad variant then differs
  // from it by one change: params absent, an array, one required name missing, or one unknown
  // member.
  for (const auto& m : agent_method_table()) {
    json full = json::object();
    for (const char* r : m.required) full[r] = "x";
    std::vector<std::pair<std::string, json>> bad = {{"params absent", nullptr}, {"params array", json::array()}};
    for (const char* r : m.required) {
      json missing = full;
      missing.erase(r);
      bad.emplace_back(std::string("without ") + r, missing);
    }
    json unknown = full;
    unknown["surplus"] = true;
    bad.emplace_back("unknown param", unknown);
    for (const auto& [name, params] : bad) {
      json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", m.method}};
      if (!params.is_null()) request["params"] = params;
      c.send_raw(to_json_text(request) + "\n");
      auto answer = c.read_json();
      ASSERT_TRUE(answer) << m.method << " " << name;
      EXPECT_EQ(error_code_of(*answer), "agent.protocol.invalid_request") << m.method << " " << name;
      EXPECT_EQ((*answer)["error"]["data"]["error_code"], "protocol_incompatible");
      // Ids count up from 101, so each answer can be matched to its own request.
      EXPECT_EQ((*answer)["id"], id);
    }
  }
}

TEST_F(AgentServerTest, PairResumeCloseAcrossConnections) {
  AgentTestClient first = server_.connect();
  auto session = testing::pair_and_open(server_.state(), first);
  ASSERT_TRUE(session);
  // The request file is gone once its session is open.
  for (const auto& e : fs::directory_iterator(pairing_request_dir())) ADD_FAILURE() << "left: " << e.path();
  // Assigning a new client drops the old connection. The session then has to work from a different
  // connection.
  first = AgentTestClient(server_.connect());  // drops the first connection

  AgentTestClient second = server_.connect();
  // A session call works on a new connection with the session id alone, without a resume first.
  const json caps = second.call("converter.capabilities.get", {{"protocol_version", "1.0"}, {"session_id", session->session_id}});
  EXPECT_EQ(caps["result"]["manifest"], (json{{"available", false}, {"engine_id", "yelt-cli"}}));
  const json resumed = second.call("session.resume", {{"protocol_version", "1.0"},
                                                      {"session_id", session->session_id},
                                                      {"resume_token", session->resume_token},
                                                      {"client", client_identity()}});
  ASSERT_TRUE(resumed.contains("result")) << resumed;
  EXPECT_EQ(resumed["result"]["session_id"], session->session_id);
  // A resume with the right token may move the expiry later, but never earlier.
  EXPECT_GE(resumed["result"]["expires_at"].get<int64_t>(), session->expires_at);
  EXPECT_EQ(second.call("session.close", {{"protocol_version", "1.0"}, {"session_id", session->session_id}})["result"],
            (json{{"closed", true}}));
  // Once closed, the session is unknown, and a second close reports it as expired.
  EXPECT_EQ(error_code_of(second.call("session.close", {{"protocol_version", "1.0"}, {"session_id", session->session_id}})),
            "agent.session.expired");
}

TEST_F(AgentServerTest, ChallengeAllowsOneAttemptAndExpires) {
  AgentTestClient c = server_.connect();
  auto read_request = [](const PairingTicket& t) {
    return *parse_json(testing::read_file(fs::path(pairing_request_dir()) / (t.request_id + ".json")));
  };
  auto open = [&](const json& file, const std::string& response) {
    return c.call("session.open", {{"protocol_version", "1.0"},
                                   {"challenge_id", file["challenge_id"]},
                                   {"challenge_response", response},
                                   {"client", client_identity()}});
  };

  auto ticket = start_pairing(server_.state(), unix_now());
  ASSERT_TRUE(ticket.ok());
  const json file = read_request(*ticket);
  const std::string code = file["code"];
  // The wrong code is picked so that it always differs from the real one, whatever the real code
  // is.
  const std::string wrong = code == "123456" ? "654321" : "123456";
  EXPECT_EQ(error_code_of(open(file, wrong)), "agent.pairing.challenge_invalid");
  // The failed attempt used up the challenge, so even the right code now finds no challenge.
  EXPECT_EQ(error_code_of(open(file, code)), "agent.pairing.challenge_unknown");

  // A code sent without its leading zeros, or with a blank, is not the code.
  auto second = start_pairing(server_.state(), unix_now());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(error_code_of(open(read_request(*second), " " + second->code)), "agent.pairing.challenge_invalid");

  // The expiry check relies on unix_now following this fixed clock, so advancing it 61s ages the
  // challenge without any waiting.
  FixedClockForTesting clock(unix_now());
  auto expiring = start_pairing(server_.state(), unix_now());
  ASSERT_TRUE(expiring.ok());
  const json expiring_file = read_request(*expiring);
  clock.advance(61s);
  EXPECT_EQ(error_code_of(open(expiring_file, expiring_file["code"])), "agent.pairing.challenge_invalid");
  // A failed attempt leaves the file for a later start to remove once expired.
  EXPECT_TRUE(fs::exists(fs::path(pairing_request_dir()) / (expiring->request_id + ".json")));
  ASSERT_TRUE(start_pairing(server_.state(), unix_now()).ok());
  EXPECT_FALSE(fs::exists(fs::path(pairing_request_dir()) / (expiring->request_id + ".json")));
}

TEST(AgentSocket, StaleSocketIsReplacedAndALiveServerIsNot) {
  testing::PrivateRuntime runtime;
  auto dir = PrivateDir::open_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = agent_socket_path();
  {
    // A socket file left by a run that is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-initialised and at most size - 1 bytes are copied, so sun_path always stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // create_agent_socket replaces the stale file, since no server answers on it.
  auto live = create_agent_socket(path);
  ASSERT_TRUE(live.ok()) << live.error();

  // With a live listener on the path, a second server is refused instead of taking over.
  auto second = create_agent_socket(path);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("another server answers"), std::string::npos) << second.error();
  // The live one still takes connections.
  EXPECT_TRUE(AgentTestClient::connect(path, 1s));
  // Resetting the listener closes the live socket before the path is reused below.
  live->reset();

  ASSERT_TRUE(fs::remove(path));
  // A regular file at the path is not a socket, so it is neither replaced nor changed.
  testing::write_file(path, "not a socket");
  auto over_file = create_agent_socket(path);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(testing::read_file(path), "not a socket");
}

TEST(AgentSocket, ServerRetriesWhileTheSocketCannotBeMade) {
  testing::PrivateRuntime runtime;
  const fs::path agent_dir = runtime.temp() / "diruvazavodur";
  fs::create_directories(agent_dir);
  ::chmod(agent_dir.c_str(), 0755);  // not private: refused until fixed
  CapturedLogForTesting log;
  auto state = open_agent_state("/nonexistent", ".", (runtime.temp() / "jobs.sqlite3").string(),
                                std::make_shared<testing::NullJobHost>());
  ASSERT_TRUE(state.ok());
  // Start-up itself succeeds even though no socket exists yet. The failure only shows in the log.
  auto started = start_agent_pipe_server(*state);
  ASSERT_TRUE(started.ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].rfind("DIRUVazavodur agent named pipe could not be created (", 0), 0u) << log.lines()[0];
  // The first log line reports the failure and ends with the number of attempts so far. "
  // attempts)" is exactly 10 characters.
  EXPECT_EQ(log.lines()[0].substr(log.lines()[0].size() - 10), " attempts)");
  ::chmod(agent_dir.c_str(), 0700);
  // Once the folder is back at 0700, a later retry makes the socket and a client connects within
  // 10s.
  auto client = AgentTestClient::connect(*started, 10s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->call("system.hello", hello_params()).contains("result"));
}

}  // namespace
}  // namespace yelt

namespace yelt {
namespace {

// Idle clients must not hold the sixteen slots for good: a connection that
// has no session is closed once the limit has passed since it connected,
// whatever it sent meanwhile; one with a session is kept.
TEST(AgentIdleConnections, ConnectionsWithoutASessionAreClosedAndFreeTheirSlots) {
  // A 2s limit for connections without a session, so the test does not wait long.
  testing::AgentServerFixture server(2s);
  AgentTestClient in_session = server.connect();
  ASSERT_TRUE(testing::pair_and_open(server.state(), in_session));

  struct Case {
    const char* name;
    std::function<void(AgentTestClient&)> behave;
  };
  const std::vector<Case> cases = {
      {"silent", [](AgentTestClient&) {}},
      {"half a frame", [](AgentTestClient& c) { EXPECT_TRUE(c.send_raw(R"({"jsonrpc":"2.0","id":1,)")); }},
      {"hello only", [](AgentTestClient& c) { EXPECT_TRUE(c.call("system.hello", hello_params()).contains("result")); }},
  };
  // Together with the one in a session these take every slot.
  std::vector<std::pair<const Case*, AgentTestClient>> idle;
  // Fifteen connections rotate through the three behaviours, five of each. With the session
  // connection they fill all sixteen slots.
  for (unsigned i = 0; i + 1 < kMaxAgentClients; ++i) {
    const Case& c = cases[i % cases.size()];
    idle.emplace_back(&c, server.connect());
    c.behave(idle.back().second);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& [c, client] : idle) {
    // All waits share one 60s deadline. std::max keeps the timeout at no less than 1ms once the
    // deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(client.closed_without_data(std::max(left, std::chrono::milliseconds(1)))) << c->name;
  }

  // A new agent is served again, and the connection in a session is still open.
  bool served = false;
  // Freed slots may be noticed late, so the loop reconnects until one newcomer is answered.
  while (!served && std::chrono::steady_clock::now() < deadline) {
    AgentTestClient next = server.connect();
    next.send_call("system.hello", hello_params(), "again");
    if (auto answer = next.read_json(2s)) served = (*answer)["id"] == "again" && answer->contains("result");
  }
  EXPECT_TRUE(served);
  // The connection with a session has outlived the limit and is still served.
  EXPECT_TRUE(in_session.call("system.hello", hello_params()).contains("result"));
}


// A connection's session is the session itself: once it is closed elsewhere,
// expires, or was only named by a call that was refused, the connection
// counts as one without a session and is closed when the limit has passed.
TEST(AgentIdleConnections, ASessionThatEndedOrWasRefusedNoLongerKeepsTheConnection) {
  // A 2s limit, as above. keeper's live session must keep its connection open throughout.
  testing::AgentServerFixture server(2s);
  AgentTestClient keeper = server.connect();
  const auto kept = testing::pair_and_open(server.state(), keeper);
  ASSERT_TRUE(kept);

  struct Case {
    const char* name;
    std::function<void(AgentTestClient&)> behave;
  };
  const std::vector<Case> cases = {
      {"closed elsewhere",
       [&](AgentTestClient& c) {
         const auto opened = testing::pair_and_open(server.state(), c);
         ASSERT_TRUE(opened);
         // The session is closed from a second connection, so only the server's session table
         // changes, not the first connection itself.
         AgentTestClient other = server.connect();
         EXPECT_TRUE(other.call("session.close", {{"protocol_version", "1.0"}, {"session_id", opened->session_id}})
                         .contains("result"));
       }},
      {"expired",
       [&](AgentTestClient& c) {
         const auto opened = testing::pair_and_open(server.state(), c);
         ASSERT_TRUE(opened);
         auto pairing = server.state().pairing_sessions.lock();
         ASSERT_TRUE(pairing);
         (*pairing)->sessions.at(opened->session_id).expires_at = unix_now() - 1;
       }},
      {"refused resume of a live session",
       [&](AgentTestClient& c) {
         // The resume names keeper's live session with a wrong token, so this connection never
         // holds a session at all.
         EXPECT_EQ(error_code_of(c.call("session.resume", {{"protocol_version", "1.0"},
                                                           {"session_id", kept->session_id},
                                                           {"resume_token", "resume-wrong"},
                                                           {"client", client_identity()}})),
                   "agent.session.resume_invalid");
       }},
  };
  std::vector<std::pair<const Case*, AgentTestClient>> ended;
  for (const Case& c : cases) {
    ended.emplace_back(&c, server.connect());
    c.behave(ended.back().second);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& [c, client] : ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(client.closed_without_data(std::max(left, std::chrono::milliseconds(1)))) << c->name;
  }
  // The refused resume that named keeper's session did not hurt it: keeper is still open and
  // served.
  EXPECT_TRUE(keeper.call("system.hello", hello_params()).contains("result"));
}

}  // namespace
}  // namespace yelt
