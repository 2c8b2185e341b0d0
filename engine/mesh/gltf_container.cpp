/*
 * Converts a glTF or glb input into a self-contained glTF, written either as .glb or as .gltf with
 * a data URI. The input is parsed with a depth limit, whole numbers written as floats are
 * normalized, and only 2.x documents pass on to structure checking. Gatherer then copies every
 * buffer's bytes and every image referenced by URI into one buffer, rebases each bufferView onto
 * it, and drops images it cannot read. Indices and float accessors are checked against the
 * gathered bytes before the result is written through an output staging path. A summary of counts
 * and warnings is returned.
 */
#include "mesh/gltf_container.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "common/percent_decoding.h"
#include "confined_files.h"
#include "input_folder.h"
#include "engine_formats.h"
#include "mesh/data_uri.h"
#include "mesh/glb_container.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_validation.h"
#include "mesh/image_type.h"
#include "mesh/node_depth.h"
#include "mesh/scene_import.h"
#include "mesh/texture_files.h"
#include "output_staging.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {


// glb_bin is moved into the gathered buffer by gather_buffers and reset there, so it is never
// copied twice.
struct SourceDocument {
  ordered_json doc;
  std::optional<std::string> glb_bin;  // the glb's binary chunk
};

// Removes the library's bracketed prefix: "[json.exception.parse_error.101] parse error..."
// becomes "parse error...". Any other text is returned unchanged.
std::string without_library_prefix(const std::string& what) {
  const auto end = what.find("] ");
  return what.rfind("[json.exception", 0) == 0 && end != std::string::npos ? what.substr(end + 2) : what;
}

ordered_json parse_document(const std::string& text) {
  try {
    // Writing the document back recurses once per level.
    return ordered_json::parse(text, [](int depth, ordered_json::parse_event_t, ordered_json&) {
      if (depth > static_cast<int>(kMaxJsonDepth)) refuse_json_depth();
      return true;
    });
  } catch (const ordered_json::parse_error& e) {
    throw EngineError("the glTF document is not valid JSON: " + without_library_prefix(e.what()));
  }
}

// A whole number written with a fraction ("byteLength": 36.0) is a whole
// number to glTF; extras are the author's own and stay as written.
void plain_whole_numbers(ordered_json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key != "extras") plain_whole_numbers(member);
    }
  } else if (value.is_array()) {
    for (auto& element : value) plain_whole_numbers(element);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // The bound is 2^53, beyond which doubles no longer represent every whole number. 36.0 becomes
    // 36 as an unsigned value, so count_member accepts it. Negative or fractional values stay
    // floats.
    if (v >= 0 && v < 9007199254740992.0 && v == std::floor(v)) value = static_cast<uint64_t>(v);
  }
}

// The glb chunks come from a layout GlbFile has already checked against the file size.
SourceDocument read_source(const fs::path& input, bool glb) {
  SourceDocument source;
  if (glb) {
    const GlbFile file(input);
    source.doc = parse_document(file.read(file.layout().json));
    if (file.layout().bin) source.glb_bin = file.read(*file.layout().bin);
  } else {
    source.doc = parse_document(read_input_file(input));
  }
  if (!source.doc.is_object()) throw EngineError("the glTF document is not a JSON object");
  plain_whole_numbers(source.doc);
  return source;
}

bool is_gltf2(const ordered_json& doc) {
  const auto asset = doc.find("asset");
  if (asset == doc.end() || !asset->is_object()) return false;
  const auto version = asset->find("version");
  // Any version starting with "2." is accepted. Other versions make read_gathered_gltf return
  // none.
  return version != asset->end() && version->is_string() && version->get<std::string>().rfind("2.", 0) == 0;
}

// A non-negative whole number member, or none.
std::optional<uint64_t> count_member(const ordered_json& object, const char* key) {
  // Negative, fractional or non-numeric members give none, as does a non-object owner.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

const ordered_json& array_member(const ordered_json& object, const char* key) {
  // A static empty array lets a missing or non-array member be iterated safely through the
  // returned reference.
  static const ordered_json kEmpty = ordered_json::array();
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// A uri as messages show it: a data URI only by its kind.
std::string shown_uri(const std::string& uri) { return is_data_uri(uri) ? "a data URI" : uri; }

// Gathers buffers and images into one buffer.
class Gatherer {
 public:
  Gatherer(const fs::path& input, SourceDocument& source, const ProgressFn& progress, double from, double to)
      : input_(input),
        folder_path_(input.has_parent_path() ? input.parent_path() : fs::path(".")),
        source_(source),
        doc_(source.doc),
        progress_(progress),
        from_(from),
        to_(to) {
    // Total buffers plus images gives the number of progress steps between from and to.
    resources_ = array_member(doc_, "buffers").size() + array_member(doc_, "images").size();
  }

  void run() {
    // The order matters. rebase_views needs every buffer's new offset, and images are appended
    // after all buffer bytes.
    const std::vector<Base> bases = gather_buffers();
    rebase_views(bases);
    gather_images();
    const ordered_json& buffers = array_member(doc_, "buffers");
    ordered_json kept = ordered_json::array();
    // bases has one entry per source buffer, so it lines up index for index with `buffers`.
    const bool fallbacks = std::any_of(bases.begin(), bases.end(), [](const Base& b) { return b.buffer != 0; });
    // Compressed views name bytes of some buffer: fallbacks alone hold none.
    if (bin_.empty() && fallbacks) throw EngineError("the glTF document's buffers hold no bytes, only compression fallbacks");
    if (!bin_.empty()) {
      // The one buffer keeps the name, extras and extensions of the first one gathered.
      ordered_json buffer = ordered_json::object();
      for (size_t i = 0; i < bases.size(); ++i) {
        if (bases[i].buffer == 0 && buffers[i].is_object()) {
          buffer = buffers[i];
          break;
        }
      }
      buffer.erase("uri");
      buffer["byteLength"] = bin_.size();
      kept.push_back(std::move(buffer));
    }
    // Fallback buffers are kept after the gathered one, in their original order. That order
    // matches the numbers 1, 2, ... that gather_buffers gave them. Example: for buffers [A, F, B]
    // where F is a fallback, F becomes buffer 1.
    for (size_t i = 0; i < bases.size(); ++i) {
      if (bases[i].buffer != 0) kept.push_back(buffers[i]);
    }
    // With no gathered bytes and no fallbacks, the document ends up with no buffers member.
    if (kept.empty()) {
      doc_.erase("buffers");
    } else {
      doc_["buffers"] = std::move(kept);
    }
  }

  std::string& bin() { return bin_; }
  std::vector<std::string>& warnings() { return warnings_; }

 private:
  void step(const char* message) {
    ++done_;
    // Reports the fraction of resources done. Example: from 5 to 85 with 4 resources, after the
    // first step it reports 5+80*1/4 = 25. Taking max with 1 avoids dividing by zero.
    report_or_stop(progress_,
                   from_ + (to_ - from_) * static_cast<double>(done_) / static_cast<double>(std::max<size_t>(resources_, 1)),
                   message);
  }

  // The bytes a uri names inside the input's folder, or why there are none.
  struct Fetched {
    std::optional<std::string> bytes;
    std::string media_type;
    std::string problem;  // "lies outside the input's folder", ...
    bool elsewhere = false;  // not where written, but perhaps by its file name elsewhere in the tree
  };

  Fetched fetch(const std::string& uri, uint64_t limit) {
    Fetched out;
    // Data URIs are decoded whole; `limit` only bounds reads of files.
    if (is_data_uri(uri)) {
      auto data = decode_data_uri(uri);
      if (!data) {
        out.problem = "is a malformed data URI";
      } else {
        out.media_type = std::move(data->media_type);
        out.bytes = std::move(data->bytes);
      }
      return out;
    }
    const std::string path = percent_decode(uri);
    // Any other scheme (file:, http:) names something that is not beneath the folder.
    const auto colon = path.find(':');
    // A colon before the first slash marks a scheme. "D:\maps\wood.png" has no '/', so find
    // returns npos, which is greater than 1. "tex/a:b.png" has its slash first and is treated as a
    // path.
    if (colon != std::string::npos && path.find('/') > colon) {
      out.problem = "is not a file inside the input's folder";
      // A path of the exporter's machine ("D:\maps\wood.png").
      out.elsewhere = colon == 1 && path.size() > 2 && (path[2] == '\\' || path[2] == '/');
      return out;
    }
    // The folder is opened only when the first file reference is met.
    if (!folder_) folder_.emplace(folder_path_);
    const ConfinedFile file = folder_->open(path);
    switch (file.status) {
      // A buffer passes its byteLength as the limit; images pass no limit.
      case ConfinedOpen::kOpened: out.bytes = read_confined(file, limit, uri); break;
      case ConfinedOpen::kOutside: out.problem = "lies outside the input's folder"; break;
      case ConfinedOpen::kMissing:
        out.problem = "is missing";
        out.elsewhere = true;
        break;
      case ConfinedOpen::kNotAFile: out.problem = "is not a file"; break;
      case ConfinedOpen::kFailed: out.problem = "cannot be opened: " + file.reason; break;
    }
    return out;
  }

  // Where a buffer's bytes went: into the one gathered buffer (0) at `offset`,
  // or, for a compression fallback that holds no bytes, into a buffer of its own.
  struct Base {
    uint64_t buffer = 0;
    uint64_t offset = 0;
  };

  std::vector<Base> gather_buffers() {
    std::vector<Base> bases;
    const ordered_json& buffers = array_member(doc_, "buffers");
    uint64_t fallbacks = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const std::string name = "buffer " + std::to_string(i);
      const auto length = count_member(buffers[i], "byteLength");
      if (!length) throw EngineError(name + " has no byteLength");
      std::string bytes;
      const auto uri = buffers[i].find("uri");
      // A fallback takes up no bytes. Its number is counted from 1, because 0 is the gathered
      // buffer.
      if (uri == buffers[i].end() && is_dataless_fallback(buffers, i)) {
        bases.push_back({++fallbacks, 0});  // numbered after the gathered buffer
        step("reading buffers");
        continue;
      }
      if (uri == buffers[i].end()) {
        // Only buffer 0 may leave out its uri, and only in a glb that has a binary chunk.
        if (i != 0 || !source_.glb_bin) throw EngineError(name + " names no data");
        // The chunk is moved and then reset, so its bytes are held only once.
        bytes = std::move(*source_.glb_bin);
        source_.glb_bin.reset();
      } else {
        if (!uri->is_string()) throw EngineError(name + " has a uri that is not text");
        Fetched fetched = fetch(uri->get<std::string>(), *length);
        if (!fetched.bytes) throw EngineError(name + " needs " + shown_uri(uri->get<std::string>()) + ", which " + fetched.problem);
        bytes = std::move(*fetched.bytes);
      }
      // A shorter buffer fails. A longer one is cut to byteLength by the append below.
      if (bytes.size() < *length) {
        throw EngineError(name + " holds " + std::to_string(bytes.size()) + " bytes, fewer than its byteLength " +
                          std::to_string(*length));
      }
      // Padding before each part keeps every new base offset a multiple of four.
      pad_to_four(bin_, '\0');
      bases.push_back({0, bin_.size()});
      bin_.append(bytes, 0, *length);
      step("reading buffers");
    }
    return bases;
  }

  // A buffer that EXT_meshopt_compression marks as a fallback may hold no
  // bytes: the compressed views stand in for the views into it.
  static bool is_dataless_fallback(const ordered_json& buffers, size_t i) {
    const ordered_json& buffer = buffers[i];
    if (!buffer.is_object() || buffer.contains("uri")) return false;
    const auto extensions = buffer.find("extensions");
    if (extensions == buffer.end() || !extensions->is_object()) return false;
    const auto meshopt = extensions->find(kMeshoptCompression);
    // The marker must be exactly the boolean true; any other value means the buffer is not a
    // dataless fallback.
    return meshopt != extensions->end() && meshopt->is_object() && meshopt->value("fallback", false) == true;
  }

  // Points every view at the one buffer, at its part's new offset, or at its
  // fallback buffer's new number.
  void rebase_views(const std::vector<Base>& bases) {
    auto rebase = [&](ordered_json& object, const std::string& name) {
      const auto buffer = count_member(object, "buffer");
      if (!buffer || *buffer >= bases.size()) throw EngineError(name + " names a buffer that does not exist");
      // A part gathered at 1024 with a view byteOffset of 16 gives 1040 in buffer 0. A fallback's
      // base offset is 0, so its byteOffset stays the same.
      const auto offset = checked_sum(bases[*buffer].offset, count_member(object, "byteOffset").value_or(0));
      if (!offset) throw EngineError(name + "'s byteOffset lies past any buffer");
      object["byteOffset"] = *offset;
      object["buffer"] = bases[*buffer].buffer;
    };
    auto views = doc_.find("bufferViews");
    if (views == doc_.end() || !views->is_array()) return;
    for (size_t v = 0; v < views->size(); ++v) {
      ordered_json& view = (*views)[v];
      const std::string name = "bufferView " + std::to_string(v);
      rebase(view, name);
      // Compressed views name their buffer again inside the extension.
      if (view.contains("extensions") && view["extensions"].is_object()) {
        for (auto& [extension, value] : view["extensions"].items()) {
          // Any extension object that names a buffer, such as a compressed view's, is rebased in
          // the same way.
          if (value.is_object() && value.contains("buffer")) rebase(value, name + " (" + extension + ")");
        }
      }
    }
  }

  void gather_images() {
    if (!doc_.contains("images")) return;
    // Made before any image is held: a new member moves the others.
    if (!doc_.contains("bufferViews")) doc_["bufferViews"] = ordered_json::array();
    auto images = doc_.find("images");
    std::set<size_t> left_out;
    for (size_t i = 0; i < images->size(); ++i) {
      ordered_json& image = (*images)[i];
      const auto uri = image.is_object() ? image.find("uri") : image.end();
      // Images with no text uri are kept as written. They still count as a progress step.
      if (uri == image.end() || !uri->is_string()) {
        step("reading images");
        continue;
      }
      const std::string written = uri->get<std::string>();
      const std::string name = "image " + std::to_string(i) + " (" + shown_uri(written) + ")";
      Fetched fetched = fetch(written, std::numeric_limits<uint64_t>::max());
      if (fetched.elsewhere) find_by_file_name(percent_decode(written), name, fetched);
      std::optional<std::string> type;
      if (fetched.bytes) {
        // The bytes decide the type first. The declared mimeType comes next, then a data URI's
        // media type, but only if it begins with "image/".
        type = sniffed_image_type(*fetched.bytes);
        if (!type && image.contains("mimeType") && image["mimeType"].is_string()) type = image["mimeType"].get<std::string>();
        if (!type && fetched.media_type.rfind("image/", 0) == 0) type = fetched.media_type;
        if (!type) fetched.problem = "is of an unknown image type";
      }
      if (!fetched.bytes || !type) {
        warnings_.push_back(name + " " + fetched.problem + " and was left out");
        left_out.insert(i);
        step("reading images");
        continue;
      }
      pad_to_four(bin_, '\0');
      auto& views = doc_["bufferViews"];
      // Each gathered image gets a new view appended at the end, so existing view indices remain
      // valid.
      views.push_back({{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", fetched.bytes->size()}});
      bin_ += *fetched.bytes;
      image.erase("uri");
      image["bufferView"] = views.size() - 1;
      image["mimeType"] = *type;
      step("reading images");
    }
    // Removes only the empty array created above, when no view existed and no image was gathered.
    if (doc_["bufferViews"].empty()) doc_.erase("bufferViews");
    // Images are removed after the loop so that indices stay fixed while the images are being
    // read.
    if (!left_out.empty()) drop_images(left_out);
  }

  // An image written with the exporter's paths ("Textures\albedo.png", "D:\maps\wood.png")
  // is looked for as texture files are: '\' read as a separator, then by its
  // file name beside the model or in a sub-folder, which is said.
  void find_by_file_name(const std::string& written, const std::string& name, Fetched& fetched) {
    if (!scope_) scope_.emplace(input_);
    if (!texture_files_) texture_files_.emplace(*scope_);
    const TextureFiles::Found found = texture_files_->find(written);
    // When nothing is found, fetched keeps the problem that fetch gave it.
    if (!found.file) return;
    const std::string shown = scope_->shown(found.path);
    try {
      fetched.bytes = read_confined(*found.file, std::numeric_limits<uint64_t>::max(), shown);
    } catch (const EngineError&) {
      // On a read failure, fetched has no bytes, so the image is reported with the original
      // problem.
      return;  // left out as missing
    }
    if (found.by_name) warnings_.push_back(name + " was not found where written; " + shown + " of the same name was used");
  }

  // Removes the images and renumbers what refers to the others; a texture
  // whose image is gone keeps no source.
  void drop_images(const std::set<size_t>& gone) {
    ordered_json& images = doc_["images"];
    // Example: images [0,1,2] with image 1 gone map 0→0 and 2→1. A texture whose source was 1
    // loses its source.
    std::vector<std::optional<size_t>> renumbered(images.size());
    ordered_json kept = ordered_json::array();
    for (size_t i = 0; i < images.size(); ++i) {
      if (gone.count(i)) continue;
      renumbered[i] = kept.size();
      kept.push_back(std::move(images[i]));
    }
    if (kept.empty()) {
      doc_.erase("images");
    } else {
      images = std::move(kept);
    }
    auto renumber = [&](ordered_json& object) {
      const auto source = count_member(object, "source");
      // A source that is missing or out of range is left as written.
      if (!source || *source >= renumbered.size()) return;
      if (renumbered[*source]) {
        object["source"] = *renumbered[*source];
      } else {
        object.erase("source");
      }
    };
    auto textures = doc_.find("textures");
    if (textures == doc_.end() || !textures->is_array()) return;
    for (auto& texture : *textures) {
      if (!texture.is_object()) continue;
      renumber(texture);
      // Image formats of extensions (KTX2, WebP) name their image there.
      if (texture.contains("extensions") && texture["extensions"].is_object()) {
        for (auto& [extension, value] : texture["extensions"].items()) {
          (void)extension;
          if (value.is_object()) renumber(value);
        }
      }
    }
  }

  fs::path input_;
  fs::path folder_path_;
  std::optional<ConfinedFolder> folder_;  // opened on the first file named
  std::optional<InputScope> scope_;       // made on the first image looked for by name
  std::optional<TextureFiles> texture_files_;
  SourceDocument& source_;
  ordered_json& doc_;
  ProgressFn progress_;
  double from_;
  double to_;
  size_t resources_ = 0;
  size_t done_ = 0;
  std::string bin_;
  std::vector<std::string> warnings_;
};

// glTF holds no infinite or undefined numbers: a float accessor that has one
// fails the conversion. Accessors whose bytes lie outside their view are the
// validator's to report.
void check_finite_floats(const ordered_json& doc, const std::string& bin, const std::string& format) {
  std::set<uint64_t> positions;
  for (const auto& mesh : array_member(doc, "meshes")) {
    if (!mesh.is_object()) continue;
    for (const auto& primitive : array_member(mesh, "primitives")) {
      if (!primitive.is_object()) continue;
      if (const auto p = count_member(primitive.value("attributes", ordered_json::object()), "POSITION")) positions.insert(*p);
      for (const auto& target : array_member(primitive, "targets")) {
        if (const auto p = count_member(target, "POSITION")) positions.insert(*p);
      }
    }
  }
  const ordered_json& accessors = array_member(doc, "accessors");
  const ordered_json& views = array_member(doc, "bufferViews");
  for (size_t a = 0; a < accessors.size(); ++a) {
    const ordered_json& accessor = accessors[a];
    const auto view_index = count_member(accessor, "bufferView");
    if (count_member(accessor, "componentType") != std::optional<uint64_t>(kFloat) || !view_index ||
        *view_index >= views.size() || !accessor.contains("type") || !accessor["type"].is_string()) {
      continue;
    }
    const ordered_json& view = views[*view_index];
    // A nonzero buffer is a compression fallback, whose bytes are not in the gathered buffer.
    if (count_member(view, "buffer").value_or(0) != 0) continue;  // compressed: not at hand
    const auto shape = type_shape(accessor["type"].get<std::string>());
    const uint64_t components = shape ? shape->first * shape->second : 0;
    const uint64_t element = components * sizeof(float);
    const uint64_t stride = count_member(view, "byteStride").value_or(element);
    const uint64_t count = count_member(accessor, "count").value_or(0);
    const uint64_t view_start = count_member(view, "byteOffset").value_or(0);
    const auto start = checked_sum(view_start, count_member(accessor, "byteOffset").value_or(0));
    const auto view_end = checked_sum(view_start, count_member(view, "byteLength").value_or(0));
    const auto length = run_length(count, stride, element);
    const auto end = start && length ? checked_sum(*start, *length) : std::nullopt;
    // Only accessors whose whole run fits inside their view, and whose view fits in the buffer,
    // are scanned. Anything else is skipped here.
    if (count == 0 || element == 0 || stride < element || !view_end || *view_end > bin.size() || !end ||
        *end > *view_end) {
      continue;
    }
    for (uint64_t i = 0; i < count * components; ++i) {
      float v;
      // Component i belongs to element i/components and sits at offset i%components within it.
      // Example: VEC3 with stride 16, i=4 reads at start+16+4.
      std::memcpy(&v, bin.data() + *start + (i / components) * stride + (i % components) * sizeof(float), sizeof v);
      if (std::isfinite(v)) continue;
      // POSITION accessors, whether in a primitive or in a morph target, are reported as vertex
      // coordinates.
      throw EngineError(positions.count(a) ? "the " + format + " input has vertex coordinates that are not finite numbers (accessor " +
                                                 std::to_string(a) + ")"
                                           : "the " + format + " input has numbers that are not finite in accessor " +
                                                 std::to_string(a));
    }
  }
}

// The counts the mesh path reports, read from the document.
json document_counts(const ordered_json& doc) {
  const ordered_json& accessors = array_member(doc, "accessors");
  auto accessor_count = [&](const ordered_json& index) -> uint64_t {
    // An index that is missing or out of range counts as zero elements.
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= accessors.size()) return 0;
    return count_member(accessors[index.get<size_t>()], "count").value_or(0);
  };
  uint64_t primitives = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  for (const auto& mesh : array_member(doc, "meshes")) {
    if (!mesh.is_object()) continue;
    for (const auto& primitive : array_member(mesh, "primitives")) {
      if (!primitive.is_object()) continue;
      ++primitives;
      const auto attributes = primitive.find("attributes");
      const uint64_t points = attributes != primitive.end() && attributes->is_object() && attributes->contains("POSITION")
                                  ? accessor_count((*attributes)["POSITION"])
                                  : 0;
      // Accessors without a view may claim any count.
      const auto add = [](uint64_t& total, uint64_t more, const char* what) {
        const auto sum = checked_sum(total, more);
        if (!sum) throw EngineError(std::string("the glTF document's accessors claim more ") + what + " than can be counted");
        total = *sum;
      };
      add(vertices, points, "vertices");
      // Without indices, every position is drawn.
      const uint64_t drawn = primitive.contains("indices") ? accessor_count(primitive["indices"]) : points;
      const uint64_t mode = count_member(primitive, "mode").value_or(kTriangles);
      if (mode == kTriangles) add(triangles, drawn / 3, "triangles");
      // A strip or fan of n ≥ 3 vertices makes n-2 triangles: 5 indices give 3. Modes that are not
      // triangles add none.
      if ((mode == kTriangleStrip || mode == kTriangleFan) && drawn >= 3) add(triangles, drawn - 2, "triangles");
    }
  }
  return {{keys::kMeshCount, array_member(doc, "meshes").size()},
          {keys::kPrimitiveCount, primitives},
          {keys::kNodeCount, array_member(doc, "nodes").size()},
          {keys::kTriangleCount, triangles},
          {keys::kVertexCount, vertices},
          {keys::kMaterialCount, array_member(doc, "materials").size()},
          {keys::kTextureCount, array_member(doc, "textures").size()}};
}

}  // namespace

bool is_gltf_container(std::string_view format) { return format == kGlb || format == kGltf; }

std::optional<GatheredGltf> read_gathered_gltf(const fs::path& input, const std::string& source_format,
                                               const ProgressFn& progress, double from, double to) {
  SourceDocument source = read_source(input, source_format == kGlb);
  if (!is_gltf2(source.doc)) return std::nullopt;
  // Structure is checked before gathering, because the gatherer indexes buffers and views. The
  // index and float checks need the gathered bytes, so they come after it.
  check_gltf_structure(source.doc);
  report_or_stop(progress, from, "reading buffers");
  Gatherer gatherer(input, source, progress, from, to);
  gatherer.run();
  check_gltf_indices(source.doc, gatherer.bin());
  check_finite_floats(source.doc, gatherer.bin(), source_format);
  return GatheredGltf{std::move(source.doc), std::move(gatherer.bin()), std::move(gatherer.warnings())};
}

void write_gathered_gltf(std::ostream& out, GatheredGltf& gathered, bool binary) {
  if (binary) {
    write_glb(out, gathered.doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace), gathered.bin);
    return;
  }
  if (!gathered.bin.empty()) {
    // When bin is not empty, the gathered buffer is buffers[0], so the data URI goes there.
    gathered.doc["buffers"][0]["uri"] = octet_stream_data_uri(gathered.bin);
    // Swapping with an empty string frees the binary copy before the text is built.
    std::string().swap(gathered.bin);
  }
  const std::string text = gathered.doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::optional<json> change_gltf_container(const fs::path& input, const std::string& source_format, const fs::path& output,
                                          bool binary, const ProgressFn& progress) {
  report_or_stop(progress, 0, "reading glTF");
  check_mesh_input(input, source_format);
  // Gathering reports progress from 5 to 85, before writing at 90 and finishing at 99.
  auto gathered = read_gathered_gltf(input, source_format, progress, 5, 85);
  if (!gathered) return std::nullopt;
  report_or_stop(progress, 90, "writing glTF");
  OutputStaging staging(output);
  {
    std::ofstream out(staging.path(), std::ios::binary | std::ios::trunc);
    write_gathered_gltf(out, *gathered, binary);
    out.close();
    if (!out) throw EngineError("cannot write " + staging.path().string());
  }
  json summary = document_counts(gathered->doc);
  summary[keys::kTileCount] = 1;
  summary[keys::kWarnings] = gathered->warnings;
  report_or_stop(progress, 99, "finishing");
  // Commit comes last: after the file has been written and its stream checked, and after the
  // summary has been built.
  staging.commit();
  return summary;
}

}  // namespace yelt::engine::mesh
