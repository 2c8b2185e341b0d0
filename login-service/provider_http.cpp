/*
 * Splits an address with one regex into scheme, host, origin and target, and refuses plain http
 * unless the host is loopback. Each request function checks the address this way before it builds
 * a client, so a refused address is never connected to. A request goes through an httplib client
 * with fixed timeouts and certificate verification. Only a 2xx answer whose body is a JSON object
 * counts as success.
 */
#include "provider_http.h"

#include <httplib.h>

#include <regex>

#include "auth/browser_login.h"
#include "platform/http_client.h"

namespace yelt::login_service {
namespace {

constexpr time_t kConnectSeconds = 10;
constexpr time_t kReadSeconds = 30;

struct SplitUrl {
  std::string scheme;
  std::string host;    // as written, an IPv6 address in brackets
  std::string origin;  // scheme://host[:port]
  std::string target;  // path and query
};

// `regex_match` must cover the whole string, and the target excludes '#', so an address with a
// fragment is refused. The host excludes ':', which leaves the port in its own group.
Result<SplitUrl> split_url(const std::string& url) {
  // No user part: "http://127.0.0.1@elsewhere/" is not a loopback address.
  static const std::regex kUrl("((https?)://(\\[[0-9A-Fa-f:.]+\\]|[^/?#@:\\[\\]]+)(:[0-9]+)?)([/?][^#]*)?");
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return fail("not an http(s) address: " + url);
  return SplitUrl{m[2], m[3], m[1], m[5].length() ? m[5].str() : "/"};
}

Result<SplitUrl> split_provider_url(const std::string& url) {
  YELT_TRY(SplitUrl split, split_url(url));
  // Only the scheme and host are checked here. For IPv6 the host is passed with its brackets.
  if (split.scheme != "https" && !is_loopback_host(split.host)) {
    return fail("the provider's address must be https (plain http only to this machine's loopback address): " + url);
  }
  return split;
}

std::unique_ptr<httplib::Client> client_for(const std::string& origin) {
  auto client = std::make_unique<httplib::Client>(origin);
  client->set_connection_timeout(kConnectSeconds);
  client->set_read_timeout(kReadSeconds);
  client->set_write_timeout(kReadSeconds);
  client->enable_server_certificate_verification(true);
  return client;
}

Result<json> json_answer(const httplib::Result& res, const std::string& what) {
  if (!res) return fail(what + ": " + httplib::to_string(res.error()));
  // Any status outside 200–299, redirects included, is an error that names only the method, the
  // address and the code.
  if (res->status < 200 || res->status > 299) return fail(what + ": status " + std::to_string(res->status));
  auto body = parse_json(res->body);
  // A body that fails to parse and one that parses to an array or a scalar both fail here.
  if (!body || !body->is_object()) return fail(what + ": the answer is not a JSON object");
  return std::move(*body);
}

}  // namespace

Status check_provider_address(const std::string& url) {
  if (auto split = split_provider_url(url); !split) return std::move(split).take_error();
  return {};
}

// Any address that `split_url` refuses gives an empty string rather than an error.
std::string url_scheme(const std::string& url) {
  auto split = split_url(url);
  return split ? split->scheme : std::string();
}

Result<json> provider_get_json(const std::string& url) {
  YELT_TRY(const SplitUrl split, split_provider_url(url));
  auto client = client_for(split.origin);
  return json_answer(client->Get(split.target), "GET " + url);
}

Result<json> provider_post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                                const std::optional<BasicCredentials>& credentials) {
  YELT_TRY(const SplitUrl split, split_provider_url(url));
  auto client = client_for(split.origin);
  if (credentials) {
    // RFC 6749, section 2.3.1: both parts form-encoded before the Basic encoding.
    client->set_basic_auth(percent_encode_strict(credentials->user), percent_encode_strict(credentials->password));
  }
  std::string body;
  for (const auto& [name, value] : form) {
    // Pairs are joined with '&' only between them, so {("a","1"),("b","2")} becomes "a=1&b=2" with
    // no trailing separator.
    if (!body.empty()) body += '&';
    body += percent_encode_strict(name) + "=" + percent_encode_strict(value);
  }
  return json_answer(client->Post(split.target, body, "application/x-www-form-urlencoded"), "POST " + url);
}

}  // namespace yelt::login_service
