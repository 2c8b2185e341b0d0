#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/ascii_text.h"
#include "platform/loopback_listener.h"

namespace yelt {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_test_trust_mutex;
std::string g_test_trust;

std::string test_trust() {
  std::lock_guard lock(g_test_trust_mutex);
  return g_test_trust;
}

struct Transfer {
  std::vector<int> sockets;  // opened for this transfer and not closed yet
  std::string body;
  bool head_done = false;
  bool informational = false;
  bool too_long = false;
  std::optional<std::string> foreign_peer;  // the loopback address of another user's socket
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > kHttpMaxBodyBytes - t->body.size()) {
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// A response head ends with an empty line; 1xx heads are followed by another.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    const auto space = line.find(' ');
    t->informational = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
  } else if (line == "\r\n" || line == "\n") {
    if (!t->informational) t->head_done = true;
  }
  return size * count;
}

bool is_loopback_ipv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

// A peer's address as said in an error: IPv4 (also when an IPv6 socket
// reached it) or [IPv6], with the port.
std::string peer_text(int fd) {
  if (const auto ends = ipv4_ends(fd)) {
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &ends->theirs.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ends->theirs.sin_port));
  }
  sockaddr_in6 theirs{};
  socklen_t len = sizeof theirs;
  char text[INET6_ADDRSTRLEN] = {0};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin6_family != AF_INET6 ||
      !::inet_ntop(AF_INET6, &theirs.sin6_addr, text, sizeof text)) {
    return "an unknown address";
  }
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(theirs.sin6_port));
}

// Whether the connection's other end is an address of this machine: a
// loopback or unspecified one, or one of its interfaces'. One that cannot be
// told counts as this machine's.
bool peer_on_this_machine(int fd) {
  std::optional<in_addr> v4;
  std::optional<in6_addr> v6;
  if (const auto ends = ipv4_ends(fd)) {
    v4 = ends->theirs.sin_addr;
    if (is_loopback_ipv4(*v4) || v4->s_addr == 0) return true;
  } else {
    sockaddr_in6 theirs{};
    socklen_t len = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin6_family != AF_INET6) {
      return true;
    }
    v6 = theirs.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&*v6) || IN6_IS_ADDR_UNSPECIFIED(&*v6)) return true;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool ours = false;
  for (const ifaddrs* a = list; a && !ours; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (v4 && a->ifa_addr->sa_family == AF_INET) {
      ours = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4->s_addr;
    } else if (v6 && a->ifa_addr->sa_family == AF_INET6) {
      ours = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &*v6, sizeof *v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return ours;
}

// The transfer's sockets pass through here, so that the connected one is
// known for what it is, not by the address it was meant to reach.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Transfer*>(user)->sockets.push_back(fd);
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  std::erase(sockets, fd);
  return ::close(fd);
}

int local_port(int fd) {
  sockaddr_storage ours{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return -1;
  if (ours.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ours).sin_port);
  if (ours.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ours).sin6_port);
  return -1;
}

// Any local user can listen on a port of this machine that a service of
// ours has let go: a request that reaches this machine is sent only to a
// socket of our own user, found as the login callback finds the browser's.
// What counts is the socket actually connected, whatever the URL called the
// host, and any address of this machine, IPv4 or IPv6, is a local socket.
int only_our_own_user(void* user, char*, char*, int, int connected_port) {
  auto* t = static_cast<Transfer*>(user);
  int fd = -1;
  for (const int candidate : t->sockets) {
    if (local_port(candidate) == connected_port) fd = candidate;
  }
  if (fd < 0) {
    t->foreign_peer = "an unknown address";
    return CURL_PREREQFUNC_ABORT;
  }
  const auto owner = connected_peer_uid(fd);
  // Another machine's socket is in no table of ours; one of this machine must be ours.
  if (owner == ::geteuid() || (!owner && !peer_on_this_machine(fd))) return CURL_PREREQFUNC_OK;
  t->foreign_peer = peer_text(fd);
  return CURL_PREREQFUNC_ABORT;
}

std::optional<std::string> url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

void add_http_trust_for_testing(const std::string& ca_file) {
  std::lock_guard lock(g_test_trust_mutex);
  g_test_trust = ca_file;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string name = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // The unspecified address reaches this machine too.
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return is_loopback_ipv4(v4) || v4.s_addr == 0;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  in_addr inner{};
  std::memcpy(&inner.s_addr, &v6.s6_addr[12], 4);
  return IN6_IS_ADDR_V4MAPPED(&v6) && (is_loopback_ipv4(inner) || inner.s_addr == 0);
}

Result<HttpResponse> http_post(const std::string& url, const std::string& content_type, const std::string& body,
                               std::chrono::milliseconds timeout) {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot create an HTTP client");
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string content_type_header = "Content-Type: " + content_type;
  curl_slist* headers = curl_slist_append(nullptr, content_type_header.c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string extra_trust = test_trust();
  if (!extra_trust.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, extra_trust.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &transfer);
  // A proxy from the environment must never see requests to this machine.
  const auto host = url_host(url);
  const bool loopback = host && is_loopback_host(*host);
  if (loopback) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Whoever may read the request must be us when it is on this machine; only
  // TLS to a named host other than this one keeps it from a local proxy.
  if (loopback || ascii_lower(url.substr(0, 8)) != "https://") {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, only_our_own_user);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  std::string error_text;
  if (transfer.foreign_peer) {
    error_text = "the service at " + *transfer.foreign_peer + " is not run by this user";
  } else if (transfer.too_long) {
    error_text = "the answer is longer than " + std::to_string(kHttpMaxBodyBytes) + " bytes";
  } else if (code != CURLE_OK) {
    error_text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    error_text += " (curl error " + std::to_string(static_cast<int>(code)) + ")";
  }
  if (!transfer.head_done || status == 0) {
    if (code == CURLE_OK) return fail("the response carried no status");
    return fail(error_text);
  }
  HttpResponse response;
  response.status = status;
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) response.body_error = "error reading the response body: " + error_text;
  return response;
}

}  // namespace yelt
