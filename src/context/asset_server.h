// Answers the window's requests for the embedded pages and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "context/app_context.h"

namespace yelt {

struct AssetResponse {
  std::string path;  // the embedded path that answered
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request path, then with ".html", then with "/index.html", finally the
// workbench page. None only when not even that exists. A page gets fresh
// style nonces and its own "Content-Security-Policy" header; fails only when
// the system random source does.
Result<std::optional<AssetResponse>> serve_embedded_asset(const AppContext& context, std::string_view request_path);

// The candidates in lookup order, as embedded paths.
std::vector<std::string> asset_lookup_order(std::string_view request_path);

// The policy with nonces added to "style-src" and hashes to "script-src"; a
// directive that gets something and lacks 'self' gets it first.
std::string page_security_policy(const std::string& policy, const std::vector<std::string>& style_nonces,
                                 const std::vector<std::string>& script_hashes);

std::string content_type_for_asset(std::string_view path);

}  // namespace yelt
