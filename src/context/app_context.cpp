#include "context/app_context.h"

#include <stdexcept>

namespace yelt {

namespace {

int parse_number(const std::string& text, const std::string& whole) {
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text.size() > 9) {
    throw std::invalid_argument("invalid version " + whole);
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid version " + whole);
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

SemanticVersion parse_semantic_version(const std::string& text) {
  const size_t a = text.find('.');
  const size_t b = a == std::string::npos ? std::string::npos : text.find('.', a + 1);
  if (b == std::string::npos) throw std::invalid_argument("invalid version " + text);
  return {parse_number(text.substr(0, a), text), parse_number(text.substr(a + 1, b - a - 1), text),
          parse_number(text.substr(b + 1), text)};
}

AppContext build_app_context(EmbeddedAssetTable table) {
  AppContext context;
  context.product_name = "耶尔特格式转换工具";
  context.version = "0.1.0";
  context.identifier = "com.yelt.converter";
  context.window = {"main", "index.html", "耶尔特格式转换工具 · DIRUVazavodur", 1280, 820, 980, 640};
  // The pages carry no inline handlers or style attributes, so neither
  // directive needs 'unsafe-inline'; hashes and nonces are added per page.
  // No script evaluates text: the graph library's evaluating node types and
  // widgets are never registered, so 'unsafe-eval' is left out as well.
  // The preview reads a model's embedded textures through blob: addresses.
  context.security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; "
      "img-src 'self' data: blob: yelt-preview:; font-src 'self' data:; connect-src 'self' blob: yelt-preview:; "
      "frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:";
  // The preview compiles the decoders of compressed meshes and textures
  // (WebAssembly); no other page runs any.
  context.page_script_sources = {{"/preview/index.html", {"'wasm-unsafe-eval'"}}};
  context.package = {context.product_name, parse_semantic_version(context.version), "DIRUVazavodur",
                     "DIRUVazavodur offline desktop host", "diruvazavodur-desktop"};
  context.window_icon_asset = "/favicon.png";
  context.assets = std::make_shared<const EmbeddedAssets>(std::move(table));
  return context;
}

AppContext run_context_thread(EmbeddedAssetTable table) { return build_app_context(std::move(table)); }

}  // namespace yelt
