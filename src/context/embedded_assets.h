// The frontend files built into the program, stored Brotli-compressed, with
// the script hashes the pages' content security policy admits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yelt {

struct EmbeddedAssetTable {
  // Absolute path ("/index.html") to the stored Brotli stream.
  std::map<std::string, std::span<const unsigned char>, std::less<>> assets;
  // One per embedded script file, in the policy's source-expression form.
  std::vector<std::string> global_script_hashes;
  // Per page: its inline scripts' hashes in document order.
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
};

// The table of the ui folder, generated when the program is built.
EmbeddedAssetTable build_embedded_asset_table();

// The whole decompressed stream; none when it is not a complete Brotli stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored);

// How the shell reaches the embedded files. Read-only, so no lock.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(EmbeddedAssetTable table) : table_(std::move(table)) {}

  void on_setup() const {}
  // The file's bytes, decompressed anew; none when missing or undecodable.
  std::optional<std::string> lookup_asset(std::string_view path) const;
  std::vector<std::pair<std::string, std::span<const unsigned char>>> list_assets() const;
  // The page's own hashes, then the global ones.
  std::vector<std::string> page_script_hashes(std::string_view page) const;

 private:
  EmbeddedAssetTable table_;
};

}  // namespace yelt
