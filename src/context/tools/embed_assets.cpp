// Build-time tool: compresses the frontend files with Brotli and writes them,
// with the SHA-256 hashes of the scripts the pages run, as a C++ source file.
// usage: embed_assets OUTPUT.cpp UI_DIR FILE...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ascii_text.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source-expression form a policy admits: 'sha256-<base64>'.
std::string script_hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The texts of the page's inline script elements, in document order.
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> scripts;
  const std::string low = yelt::ascii_lower(page);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) scripts.push_back(page.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return scripts;
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: embed_assets OUTPUT.cpp UI_DIR FILE...\n";
    return 2;
  }
  try {
    const fs::path ui_dir = fs::path(argv[2]);
    std::vector<std::string> files(argv + 3, argv + argc);
    std::sort(files.begin(), files.end());
    std::ostringstream data, table, globals, pages;
    size_t index = 0;
    for (const std::string& file : files) {
      const fs::path full = fs::path(file);
      const std::string rel = "/" + fs::relative(full, ui_dir).generic_string();
      const std::string bytes = read_bytes(full);
      const std::string stored = compress(bytes);
      data << "const unsigned char asset_" << index << "[] = {";
      for (size_t i = 0; i < stored.size(); ++i) {
        if (i % 24 == 0) data << "\n";
        data << static_cast<unsigned>(static_cast<unsigned char>(stored[i])) << ",";
      }
      data << "\n};\n";
      table << "  t.assets.emplace(" << cpp_string(rel) << ", std::span<const unsigned char>(asset_" << index
            << ", sizeof asset_" << index << "));\n";
      if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".js") == 0) {
        globals << "  t.global_script_hashes.push_back(" << cpp_string(script_hash(bytes)) << ");\n";
      }
      if (rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".html") == 0) {
        pages << "  t.page_script_hashes[" << cpp_string(rel) << "] = {";
        for (const std::string& s : inline_scripts(bytes)) pages << cpp_string(script_hash(s)) << ", ";
        pages << "};\n";
      }
      ++index;
    }
    std::ostringstream out;
    out << "// Generated at build time from the ui folder; do not edit.\n"
        << "#include \"context/embedded_assets.h\"\n\nnamespace yelt {\nnamespace {\n"
        << data.str() << "}  // namespace\n\nEmbeddedAssetTable build_embedded_asset_table() {\n"
        << "  EmbeddedAssetTable t;\n"
        << table.str() << globals.str() << pages.str() << "  return t;\n}\n\n}  // namespace yelt\n";
    const fs::path output = argv[1];
    const fs::path tmp = output.string() + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << out.str();
      if (!o) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
