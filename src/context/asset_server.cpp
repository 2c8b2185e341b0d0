/*
 * Serves the embedded frontend files to the window. A request path is expanded into candidate
 * paths, and each is looked up in the embedded assets in turn. The first one that decodes is
 * answered, with a content type taken from its extension. An HTML page also has each style nonce
 * placeholder replaced by a fresh random number. It then gets a Content-Security-Policy header:
 * the context's policy with those nonces added to style-src and the page's script sources added to
 * script-src. The helpers share no state; only serve_embedded_asset reads the context and the
 * random source.
 */
#include "context/asset_server.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/system_random.h"

namespace yelt {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits on ';' and trims spaces (not tabs) from both ends, dropping pieces that are empty or all
// spaces. The loop runs while start <= size so the piece after the last ';' is read; "a; b;" gives
// "a", "b", and the final empty piece is dropped.
std::vector<std::string> split_directives(const std::string& policy) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string d = policy.substr(start, end - start);
    const size_t first = d.find_first_not_of(' ');
    const size_t last = d.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(d.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}

// The name is everything up to the first space. With nonce N, "style-src https:" becomes
// "style-src 'self' https: 'nonce-N'". An empty source list leaves the directive untouched, so
// 'self' is only added when something is appended.
void extend_directive(std::string& directive, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  const size_t name_end = directive.find(' ');
  const std::string name = directive.substr(0, name_end);
  std::string values = name_end == std::string::npos ? "" : directive.substr(name_end + 1);
  // Padding with spaces makes 'self' count only as a whole space-separated token, not as part of a
  // longer value.
  if ((" " + values + " ").find(" 'self' ") == std::string::npos) values = values.empty() ? "'self'" : "'self' " + values;
  for (const std::string& s : sources) values += " " + s;
  directive = name + " " + values;
}

}  // namespace

// Strips one trailing and one leading slash, then falls back to index.html when nothing is left.
// "/docs/" gives "/docs", "/docs.html", "/docs/index.html", "/index.html".
std::vector<std::string> asset_lookup_order(std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

// Matching is case-sensitive, so "LOGO.PNG" falls through to application/octet-stream. No
// extension here is a suffix of another, so table order does not change any answer.
std::string content_type_for_asset(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// Directives other than style-src and script-src pass through unchanged. If the policy lacks one
// of those two, its nonces or hashes are dropped rather than added as a new directive. Rejoining
// with "; " normalises the spacing between directives.
std::string page_security_policy(const std::string& policy, const std::vector<std::string>& style_nonces,
                                 const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives = split_directives(policy);
  for (std::string& d : directives) {
    const std::string name = d.substr(0, d.find(' '));
    if (name == "style-src") {
      std::vector<std::string> sources;
      for (const std::string& n : style_nonces) sources.push_back("'nonce-" + n + "'");
      extend_directive(d, sources);
    } else if (name == "script-src") {
      extend_directive(d, script_hashes);
    }
  }
  std::string out;
  for (const std::string& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

// A candidate that is missing or fails to decompress is skipped, and the next one is tried.
Result<std::optional<AssetResponse>> serve_embedded_asset(const AppContext& context, std::string_view request_path) {
  for (const std::string& candidate : asset_lookup_order(request_path)) {
    auto bytes = context.assets->lookup_asset(candidate);
    if (!bytes) continue;
    AssetResponse response{candidate, content_type_for_asset(candidate), {}, std::move(*bytes)};
    if (ends_with(candidate, ".html")) {
      std::vector<std::string> nonces;
      const std::string placeholder = kStyleNoncePlaceholder;
      size_t pos = 0;
      // Each placeholder gets its own nonce, the decimal text of 64 random bits. pos moves past
      // the inserted text so the search never matches inside a nonce.
      while ((pos = response.body.find(placeholder, pos)) != std::string::npos) {
        uint64_t value = 0;
        std::array<uint8_t, sizeof value> raw{};
        // A random-source failure fails the whole request; no nonce-less page is served.
        if (auto ok = fill_random(raw); !ok) return fail("style nonce: " + ok.error());
        std::memcpy(&value, raw.data(), sizeof value);
        nonces.push_back(std::to_string(value));
        response.body.replace(pos, placeholder.size(), nonces.back());
        pos += nonces.back().size();
      }
      std::vector<std::string> script_sources;
      // The context's sources for this page come first, then the page's inline-script hashes, then
      // the global script hashes.
      if (auto own = context.page_script_sources.find(candidate); own != context.page_script_sources.end()) {
        script_sources = own->second;
      }
      const std::vector<std::string> hashes = context.assets->page_script_hashes(candidate);
      script_sources.insert(script_sources.end(), hashes.begin(), hashes.end());
      response.headers.emplace_back("Content-Security-Policy",
                                    page_security_policy(context.security_policy, nonces, script_sources));
    }
    return std::optional<AssetResponse>(std::move(response));
  }
  // Reached only when no candidate decodes, including the final "/index.html".
  return std::optional<AssetResponse>();
}

}  // namespace yelt
