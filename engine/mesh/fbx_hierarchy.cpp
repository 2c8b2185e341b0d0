/*
 * Scans an FBX file, binary or ASCII, without building a tree. It only tracks the stack of open
 * records, to find Model records directly under Objects and connection records directly under
 * Connections. Both readers feed a Collector, which numbers models in the order first seen and, in
 * finish, turns child-to-parent connections between two known models into per-model child lists.
 * Each reader also reports the deepest nesting of records it passed through. A scan stops quietly
 * at the first malformed spot and keeps what it gathered so far.
 */
#include "mesh/fbx_hierarchy.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace yelt::engine::mesh {
namespace {

constexpr std::string_view kBinaryMagic("Kaydara FBX Binary  \0", 21);

// Models by their id (binary) or their first property as written (ASCII), and
// the object-to-object connections between them, child first.
class Collector {
 public:
  // A repeated key keeps its first index, since emplace then inserts nothing, so indices stay
  // dense from 0 in first-seen order.
  void model(const std::string& key) { index_.emplace(key, index_.size()); }
  void connection(const std::string& child, const std::string& parent) { links_.emplace_back(child, parent); }

  FbxHierarchy finish(uint64_t record_depth) const {
    FbxHierarchy out;
    out.record_depth = record_depth;
    out.children.resize(index_.size());
    for (const auto& [child, parent] : links_) {
      const auto c = index_.find(child);
      const auto p = index_.find(parent);
      // A connection whose child or parent was never recorded as a model is dropped, and a
      // repeated connection adds the child twice.
      if (c != index_.end() && p != index_.end()) out.children[p->second].push_back(c->second);
    }
    return out;
  }

 private:
  std::map<std::string, uint64_t> index_;
  std::vector<std::pair<std::string, std::string>> links_;
};

template <typename T>
std::optional<T> read_le(std::string_view bytes, uint64_t at) {
  // The bounds test cannot wrap: at is compared first, and only then the remaining length.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));  // files and this machine are little-endian
  return value;
}

// The first properties of a binary record as text: integers in decimal,
// strings as they are; stops at the first of another type.
std::vector<std::string> leading_properties(std::string_view bytes, uint64_t at, uint64_t end, size_t wanted) {
  std::vector<std::string> out;
  while (out.size() < wanted && at < end) {
    const char type = bytes[at++];
    if (type == 'L') {
      const auto v = read_le<int64_t>(bytes, at);
      if (!v) break;
      out.push_back(std::to_string(*v));
      at += 8;
    } else if (type == 'S') {
      const auto length = read_le<uint32_t>(bytes, at);
      // A string takes 4 length bytes plus its contents and must end inside the record's property
      // list.
      if (!length || at + 4 + *length > end) break;
      out.emplace_back(bytes.substr(at + 4, *length));
      at += 4 + *length;
    } else {
      break;
    }
  }
  return out;
}

FbxHierarchy read_binary(std::string_view bytes) {
  Collector collector;
  const auto version = read_le<uint32_t>(bytes, 23);
  // From version 7500 the end offset, property count and property-list length are 64-bit, so the
  // record header is 25 bytes instead of 13, with the name-length byte last.
  const bool wide = version && *version >= 7500;  // 64-bit record headers
  const uint64_t header = wide ? 25 : 13;
  std::vector<uint64_t> ends;        // where each open record ends
  std::vector<std::string> names;    // and its name
  uint64_t deepest = 0;
  // Records start after the 27-byte file header, whose version sits at byte 23.
  uint64_t at = 27;
  while (at + header <= bytes.size()) {
    // properties holds the byte length of the property list, the third header field, which is what
    // locates the nested records after it.
    uint64_t end = 0, properties = 0;
    if (wide) {
      end = *read_le<uint64_t>(bytes, at);
      properties = *read_le<uint64_t>(bytes, at + 16);
    } else {
      end = *read_le<uint32_t>(bytes, at);
      properties = *read_le<uint32_t>(bytes, at + 8);
    }
    const uint8_t name_length = static_cast<uint8_t>(bytes[at + header - 1]);
    if (end == 0) {  // the null record closing a list of nested records
      if (ends.empty()) break;
      at = ends.back();
      ends.pop_back();
      names.pop_back();
      continue;
    }
    const uint64_t props_at = at + header + name_length;
    // Rejects an end that does not move forward, lies past the file, or leaves no room for the
    // name and property list; any of these ends the scan.
    if (end <= at || end > bytes.size() || props_at > end || end - props_at < properties) break;
    const std::string name(bytes.substr(at + header, name_length));
    const std::string parent = names.empty() ? "" : names.back();
    // names.size() == 1 means the record sits directly inside a top-level record, the only place
    // models and connections are looked for.
    if (names.size() == 1 && parent == "Objects" && name == "Model") {
      const auto id = leading_properties(bytes, props_at, props_at + properties, 1);
      if (!id.empty()) collector.model(id[0]);
    } else if (names.size() == 1 && parent == "Connections" && name == "C") {
      const auto c = leading_properties(bytes, props_at, props_at + properties, 3);
      // Only object-to-object links are kept; c[1] is the child id and c[2] the parent.
      if (c.size() == 3 && c[0] == "OO") collector.connection(c[1], c[2]);
    }
    const uint64_t nested_at = props_at + properties;
    if (nested_at < end) {
      ends.push_back(end);
      names.push_back(name);
      deepest = std::max<uint64_t>(deepest, ends.size());
      at = nested_at;
    } else {
      at = end;
    }
    // A record list that ends without its null record closes at its parent's end.
    while (!ends.empty() && at >= ends.back()) {
      at = ends.back();
      ends.pop_back();
      names.pop_back();
    }
  }
  return collector.finish(deepest);
}

// ASCII: `Name: property, property, ... { nested }`, ';' comments, quoted strings.
FbxHierarchy read_ascii(std::string_view text) {
  Collector collector;
  std::vector<std::string> scopes;  // names of the open records
  uint64_t deepest = 0;
  std::string record;               // the record whose properties are being read
  std::vector<std::string> properties;  // the first three, of the records looked at
  bool in_properties = false;
  bool wanted = false;
  auto close_record = [&] {
    if (!in_properties) return;
    in_properties = false;
    if (!wanted) return;
    if (record == "Model" && !properties.empty()) {
      collector.model(properties[0]);
    } else if (record != "Model" && properties.size() == 3 && properties[0] == "OO") {
      collector.connection(properties[1], properties[2]);
    }
  };
  size_t i = 0;
  std::string token;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\n') {
      close_record();
      ++i;
    } else if (c == '{') {
      close_record();
      scopes.push_back(record);
      deepest = std::max<uint64_t>(deepest, scopes.size());
      record.clear();
      ++i;
    } else if (c == '}') {
      close_record();
      if (!scopes.empty()) scopes.pop_back();
      ++i;
    } else if (c == '"') {
      // An unclosed quote ends the scan with what was read so far.
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) break;
      if (wanted && properties.size() < 3) properties.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
      ++i;
    } else {
      constexpr std::string_view kEnds(" \t\r\n,;{}\":");
      const size_t start = i;
      while (i < text.size() && kEnds.find(text[i]) == std::string_view::npos) ++i;
      token.assign(text.substr(start, i - start));
      if (i < text.size() && text[i] == ':') {
        close_record();
        record = token;
        properties.clear();
        in_properties = true;
        // Example: inside "Objects: {", the line Model: 123, "Model::a", "Mesh" { collects three
        // properties, and the '{' then records model "123".
        wanted = scopes.size() == 1 && ((scopes[0] == "Objects" && record == "Model") ||
                                        (scopes[0] == "Connections" && (record == "C" || record == "Connect")));
        ++i;
      } else if (wanted && in_properties && properties.size() < 3) {
        properties.push_back(token);
      }
    }
  }
  close_record();
  return collector.finish(deepest);
}

}  // namespace

FbxHierarchy read_fbx_hierarchy(std::string_view bytes) {
  return bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic ? read_binary(bytes) : read_ascii(bytes);
}

}  // namespace yelt::engine::mesh
