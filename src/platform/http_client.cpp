#include "platform/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>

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

// Any local user can listen on a loopback port that a service of ours has
// let go: a request to this machine is sent only to a socket of our own user,
// found as the login callback finds the browser's.
int only_our_own_user(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  const auto ours = ipv4_socket_address(local_ip, local_port);
  const auto theirs = ipv4_socket_address(primary_ip, primary_port);
  if (ours && theirs && tcp_peer_uid(*ours, *theirs) == ::geteuid()) {
    return CURL_PREREQFUNC_OK;
  }
  static_cast<Transfer*>(user)->foreign_peer = std::string(primary_ip) + ":" + std::to_string(primary_port);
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
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  // 127.0.0.0/8 in dotted form
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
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
  // A proxy from the environment must never see requests to this machine.
  if (const auto host = url_host(url); host && is_loopback_host(*host)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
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
