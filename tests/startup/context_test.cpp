/*
 * Tests the embedded frontend and the app context built around it. AssetFixture assembles an
 * EmbeddedAssetTable of Brotli streams, build_app_context turns it into an AppContext, and
 * serve_embedded_asset answers a request path. The response carries decompressed bytes, a content
 * type and, for HTML pages, a Content-Security-Policy with fresh style nonces and script hashes.
 * Further tests cover the policy rewriter, content types, version parsing, the real table built
 * from the UI folder and bundles, and the context's fixed window and package values.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <tuple>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "context/app_context.h"
#include "context/asset_server.h"
#include "context/embedded_assets.h"
#include "platform/system_random.h"

namespace yelt {
namespace {

std::string brotli(const std::string& bytes) {
  // The buffer gets 64 bytes beyond the encoder's worst-case bound. Quality 5 is enough because
  // only round-tripping matters.
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // BrotliEncoderCompress rewrites size to the number of bytes it actually wrote, so the output is
  // trimmed to that length.
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  // A 32-byte digest encodes to 44 base64 characters plus a terminator, which fits the 64-byte
  // buffer. The result has the quoted form of a policy hash source.
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// A small frontend of our own: stored streams live as long as the fixture.
class AssetFixture : public ::testing::Test {
 protected:
  void add(const std::string& path, const std::string& bytes) { add_stored(path, brotli(bytes)); }
  // Stores bytes exactly as given, which lets tests plant cut or padded streams that add would
  // have compressed.
  void add_stored(const std::string& path, std::string stored) {
    // The table holds spans into these strings. Each one lives on the heap behind a unique_ptr, so
    // growing the vector never moves the bytes, and short strings are not held inline where a move
    // would relocate them.
    streams_.push_back(std::make_unique<std::string>(std::move(stored)));
    const std::string& s = *streams_.back();
    table_.assets.emplace(path, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  }
  AppContext context() { return build_app_context(table_); }
  std::string served_path(const AppContext& ctx, const std::string& request) {
    auto r = serve_embedded_asset(ctx, request);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? (*r)->path : "<none>";
  }

  EmbeddedAssetTable table_;
  std::vector<std::unique_ptr<std::string>> streams_;
};

TEST_F(AssetFixture, LookupOrderFallsBackToTheWorkbenchPage) {
  add("/index.html", "<p>workbench</p>");
  add("/preview/index.html", "<p>preview</p>");
  add("/about.html", "<p>about</p>");
  add("/vendor/LICENSE-litegraph.txt", "MIT");
  add("/assets/preview.js", "export {};");
  const AppContext ctx = context();
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/preview", "/preview/index.html"},
      {"/preview/", "/preview/index.html"},
      {"/preview/index.html", "/preview/index.html"},
      {"/vendor/LICENSE-litegraph.txt", "/vendor/LICENSE-litegraph.txt"},
      {"/assets/preview.js", "/assets/preview.js"},
      {"/no/such/file.png", "/index.html"},
      {"//", "/index.html"},
  };
  // Unknown paths and "//" fall back to the workbench page. "/about" gains .html, and "/preview"
  // with or without a trailing slash resolves to its index.html.
  for (const auto& c : cases) EXPECT_EQ(served_path(ctx, c.request), c.served) << c.request;
}

TEST_F(AssetFixture, NothingIsServedWithoutTheWorkbenchPage) {
  add("/favicon.png", "png");
  auto r = serve_embedded_asset(context(), "/missing");
  ASSERT_TRUE(r.ok());
  // With no /index.html there is nothing to fall back to, so the result is ok but empty rather
  // than an error, while files that exist are still served.
  EXPECT_FALSE(*r);
  EXPECT_EQ(served_path(context(), "/favicon.png"), "/favicon.png");
}

TEST_F(AssetFixture, UndecodableStreamCountsAsMissing) {
  add("/index.html", "<p>workbench</p>");
  const std::string good = brotli("console.log(1);");
  add_stored("/cut.js", good.substr(0, good.size() / 2));
  add_stored("/tail.js", good + "extra");
  const AppContext ctx = context();
  EXPECT_FALSE(ctx.assets->lookup_asset("/cut.js"));
  // A stream cut in half and one with trailing bytes both fail to decode, and lookup treats them
  // as absent.
  EXPECT_FALSE(ctx.assets->lookup_asset("/tail.js"));
  // Because the cut file counts as missing, the request takes the fallback page instead of
  // failing.
  EXPECT_EQ(served_path(ctx, "/cut.js"), "/index.html");
}

TEST_F(AssetFixture, PagesGetFreshNoncesAndTheirHashesInThePolicy) {
  add("/index.html",
      "<style nonce=\"YELT_STYLE_NONCE\">a{}</style><style nonce=\"YELT_STYLE_NONCE\">b{}</style><script>x()</script>");
  add("/preview/index.html", "<style nonce=\"YELT_STYLE_NONCE\">c{}</style>");
  add("/app.js", "js");
  // Hashes set for this page come before the global ones in script-src, as the expectation below
  // shows.
  table_.page_script_hashes["/index.html"] = {"'sha256-own1'", "'sha256-own2'"};
  table_.global_script_hashes = {"'sha256-g1'", "'sha256-g2'"};
  const AppContext ctx = context();

  std::set<std::string> nonces_seen;
  for (int round = 0; round < 2; ++round) {
    auto r = serve_embedded_asset(ctx, "/");
    ASSERT_TRUE(r.ok() && *r);
    const AssetResponse& page = **r;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Every placeholder is replaced, and each of the two style tags gets its own nonce.
    EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
    const std::regex nonce_re("nonce=\"([0-9]+)\"");
    std::vector<std::string> nonces;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), nonce_re); it != std::sregex_iterator(); ++it) {
      nonces.push_back((*it)[1]);
      nonces_seen.insert((*it)[1]);
    }
    ASSERT_EQ(nonces.size(), 2u);
    const std::string policy = header(page, "Content-Security-Policy");
    EXPECT_NE(policy.find("style-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "';"), std::string::npos)
        << policy;
    EXPECT_NE(policy.find("script-src 'self' 'sha256-own1' 'sha256-own2' 'sha256-g1' 'sha256-g2';"),
              std::string::npos)
        << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    // The preview expectation further down shows that only the preview page's policy carries this
    // source.
    EXPECT_EQ(policy.find("wasm-unsafe-eval"), std::string::npos) << "only the preview compiles WebAssembly";
  }
  // Two pages served, each with two nonces, give four distinct values.
  EXPECT_EQ(nonces_seen.size(), 4u) << "every response draws new nonces";

  auto preview = serve_embedded_asset(ctx, "/preview/");
  ASSERT_TRUE(preview.ok() && *preview);
  const std::string policy = header(**preview, "Content-Security-Policy");
  // The preview page has no page hashes of its own, so its script-src holds 'wasm-unsafe-eval'
  // followed only by the global hashes.
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-g1' 'sha256-g2';"), std::string::npos) << policy;

  auto script = serve_embedded_asset(ctx, "/app.js");
  ASSERT_TRUE(script.ok() && *script);
  EXPECT_EQ((*script)->content_type, "text/javascript; charset=utf-8");
  // A script file gets a content type but no headers at all, so no policy is attached to it.
  EXPECT_TRUE((*script)->headers.empty());
}

TEST_F(AssetFixture, NonceIsTheRandomNumberInDecimal) {
  add("/index.html", "<style nonce=\"YELT_STYLE_NONCE\"></style>");
  const AppContext ctx = context();
  // Every byte the scripted source hands out is 0xFF.
  ScriptedRandomForTesting all_ones([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
  auto r = serve_embedded_asset(ctx, "/index.html");
  ASSERT_TRUE(r.ok() && *r);
  // The expected nonce is 18446744073709551615, the largest unsigned 64-bit value, which is what a
  // 64-bit draw of all one-bits reads as in decimal.
  EXPECT_EQ((*r)->body, "<style nonce=\"18446744073709551615\"></style>");
  EXPECT_NE(header(**r, "Content-Security-Policy").find("'nonce-18446744073709551615'"), std::string::npos);
}

TEST(PageSecurityPolicy, SelfIsAddedOnlyWhereSomethingIsAdded) {
  const std::string policy = "default-src 'none'; script-src 'unsafe-eval'; style-src https:; img-src data:";
  // Only script-src and style-src receive sources, so only they gain 'self'. Nonces and hashes go
  // after the sources already there, and img-src stays untouched.
  EXPECT_EQ(page_security_policy(policy, {"7"}, {"'sha256-a'"}),
            "default-src 'none'; script-src 'self' 'unsafe-eval' 'sha256-a'; style-src 'self' https: 'nonce-7'; "
            "img-src data:");
  EXPECT_EQ(page_security_policy(policy, {}, {}), policy);
  // A directive that already holds 'self' does not get a second one.
  EXPECT_EQ(page_security_policy("style-src 'self'", {"1", "2"}, {}), "style-src 'self' 'nonce-1' 'nonce-2'");
}

TEST(ContentTypes, ByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},       {"/assets/preview-Cw2Tu1wz.js", "text/javascript; charset=utf-8"},
      {"/vendor/litegraph.css", "text/css; charset=utf-8"}, {"/favicon.png", "image/png"},
      {"/vendor/LICENSE-litegraph.txt", "text/plain; charset=utf-8"}, {"/data.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // An unknown extension or no extension at all falls back to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(content_type_for_asset(c.path), c.type) << c.path;
}

TEST(SemanticVersion, ParsesPlainTriplesOnly) {
  const SemanticVersion v = parse_semantic_version("0.1.0");
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.patch, 0);
  EXPECT_EQ(parse_semantic_version("12.30.4").minor, 30);
  // Missing or extra parts, a trailing dot, a leading zero, a sign, letters and a prerelease
  // suffix are all refused with std::invalid_argument.
  for (const char* bad : {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3.4", "1.-2.3", "a.b.c", "1.2.3-rc1"}) {
    EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
  }
}

// The table built from the ui folder and the pages' bundles: every file is
// there and decompresses to its bytes, no module source is; the workbench
// runs no inline script, so its hashes are those of the script files.
std::string read_file_bytes(const std::string& path) {
  // A file that cannot be opened yields an empty string, which the test below refuses through its
  // ASSERT_FALSE on the expected bytes.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedUi, TableMatchesTheUiFolderTheBundlesAndTheGraphLibrary) {
  // This uses the table built into the program, not a fixture, and compares it with the sources
  // named by the build's YELT_* directory macros.
  const EmbeddedAssets assets(build_embedded_asset_table());
  auto read = [](const std::string& rel) { return read_file_bytes(std::string(YELT_UI_DIR) + rel); };
  const std::string modules = YELT_NODE_MODULES;
  const std::string bundles = YELT_PAGE_BUNDLE_DIR;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", std::string(YELT_UI_DIR) + "/index.html"},
      {"/favicon.png", std::string(YELT_UI_DIR) + "/favicon.png"},
      {"/workbench/workbench.css", std::string(YELT_UI_DIR) + "/workbench/workbench.css"},
      {"/desktop-adapter.js", bundles + "/desktop-adapter.js"},
      {"/workbench.js", bundles + "/workbench.js"},
      {"/vendor/litegraph.min.js", modules + "/litegraph.js/build/litegraph.core.min.js"},
      {"/vendor/litegraph.css", modules + "/litegraph.js/css/litegraph.css"},
      {"/vendor/LICENSE-litegraph.txt", modules + "/litegraph.js/LICENSE"},
  };
  for (const auto& [rel, source] : files) {
    auto bytes = assets.lookup_asset(rel);
    ASSERT_TRUE(bytes) << rel;
    const std::string expected = read_file_bytes(source);
    ASSERT_FALSE(expected.empty()) << source;
    EXPECT_EQ(*bytes, expected) << rel;
  }
  std::set<std::string> globals;
  for (const auto& [rel, stored] : assets.list_assets()) {
    // No asset may end in .mjs. Every .js asset's hash is gathered as the set of global script
    // hashes.
    EXPECT_FALSE(rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".mjs") == 0) << rel << " is a module source";
    if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".js") == 0) globals.insert(sha256_source(*assets.lookup_asset(rel)));
  }
  const std::string page = read("/index.html");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(globals.count(sha256_source(read_file_bytes(modules + "/litegraph.js/build/litegraph.core.min.js"))));
  EXPECT_TRUE(globals.count(sha256_source(read_file_bytes(bundles + "/desktop-adapter.js"))));
  EXPECT_TRUE(globals.count(sha256_source(read_file_bytes(bundles + "/workbench.js"))));
  const std::vector<std::string> hashes = assets.page_script_hashes("/index.html");
  // Set equality together with the equal size means the page lists each script hash exactly once
  // and nothing else.
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), globals);
  EXPECT_EQ(hashes.size(), globals.size());
  // No inline handler or style attribute: the policy admits none.
  EXPECT_FALSE(std::regex_search(page, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
  // A policy without 'unsafe-inline' blocks on...= handlers and style attributes, so the page
  // source must contain neither.
  EXPECT_FALSE(std::regex_search(page, std::regex("\\sstyle\\s*=", std::regex::icase)));
}

TEST(AppContextValues, OneWindowOfTheProduct) {
  // An empty asset table still yields these fixed window values: the window is labeled main and
  // loads index.html at 1280×820, with a minimum of 980×640.
  const AppContext ctx = build_app_context({});
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(ctx.window.title, "耶尔特格式转换工具 · DIRUVazavodur");
  EXPECT_EQ(std::make_pair(ctx.window.width, ctx.window.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(ctx.window.min_width, ctx.window.min_height), std::make_pair(980, 640));
  EXPECT_EQ(ctx.identifier, "com.yelt.converter");
}

TEST(AppContextValues, IdentityPackageAndPolicy) {
  const AppContext ctx = build_app_context({});
  EXPECT_EQ(ctx.product_name, "耶尔特格式转换工具");
  // The version string and the parsed package version must agree, at 0.1.0.
  EXPECT_EQ(ctx.version, "0.1.0");
  EXPECT_EQ(ctx.package.name, "耶尔特格式转换工具");
  EXPECT_EQ(std::make_tuple(ctx.package.version.major, ctx.package.version.minor, ctx.package.version.patch),
            std::make_tuple(0, 1, 0));
  EXPECT_EQ(ctx.package.authors, "DIRUVazavodur");
  EXPECT_EQ(ctx.package.description, "DIRUVazavodur offline desktop host");
  EXPECT_EQ(ctx.package.package_name, "diruvazavodur-desktop");
  // The product's policy without 'unsafe-inline' or 'unsafe-eval' and without the other platform's bridge and
  // preview origins.
  EXPECT_EQ(ctx.security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; "
            "img-src 'self' data: blob: yelt-preview:; font-src 'self' data:; connect-src 'self' blob: yelt-preview:; "
            "frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:");
}

}  // namespace
}  // namespace yelt
