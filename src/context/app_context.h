// The application context: identity, the one window, the pages' security
// policy and the embedded frontend files. Built once from constants.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/embedded_assets.h"

namespace yelt {

struct WindowConfig {
  std::string label;
  std::string url;  // an embedded page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string security_policy;
  // Script sources that one page alone adds to the policy, by embedded path.
  std::map<std::string, std::vector<std::string>> page_script_sources;
  PackageInfo package;
  std::string window_icon_asset;  // an embedded PNG
  std::shared_ptr<const EmbeddedAssets> assets;
};

// The word every style element of a page carries as its nonce; replaced per response.
inline constexpr const char* kStyleNoncePlaceholder = "YELT_STYLE_NONCE";

// Throws only on a faulty constant (the version text).
AppContext build_app_context(EmbeddedAssetTable table);

// The body of the context-creation thread.
AppContext run_context_thread(EmbeddedAssetTable table);

// "major.minor.patch" with plain decimal numbers; throws std::invalid_argument otherwise.
SemanticVersion parse_semantic_version(const std::string& text);

}  // namespace yelt
