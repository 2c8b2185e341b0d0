#include "mesh/gltf_reader_document.h"

#include <map>
#include <set>
#include <sstream>

#include "engine_formats.h"
#include "mesh/glb_container.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_container.h"
#include "mesh/gltf_draco.h"
#include "mesh/gltf_instancing.h"
#include "mesh/gltf_tiles_extensions.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

template <typename T>
void append_as(std::string& bytes, double value) {
  const T v = static_cast<T>(value);
  bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Elements of an accessor without a view cost the file nothing: what all of
// them together may make the engine hold is bounded (64 MiB as floats).
constexpr uint64_t kMaxViewlessNumbers = uint64_t{1} << 24;

// A compression fallback without bytes is all gathering leaves beside the one
// buffer: the values it stands for are in streams nothing here decodes.
void refuse_missing_fallback(const ordered_json& doc, const std::string& format) {
  if (doc.value("buffers", ordered_json::array()).size() > 1) {
    throw EngineError("the " + format + " input uses " + std::string(kMeshoptCompression) +
                      ", which the engine does not decode; it is carried whole only between glb and gltf");
  }
}

class Plainer {
 public:
  Plainer(GatheredGltf& gltf, const std::string& format, std::set<uint64_t> instanced)
      : doc_(gltf.doc),
        bin_(gltf.bin),
        format_(format),
        decoded_(draco_filled_accessors(gltf.doc)),
        instanced_(std::move(instanced)) {}

  void run() {
    identity_bind_matrices();
    collect_roles();
    check_viewless_total();
    // A stream's values become plain accessors as each is decoded, before the
    // others are read (they have views of their own, which stay as they are).
    decode_draco_streams(doc_, bin_, format_, [&](uint64_t index, const std::vector<double>& values) {
      const auto wanted = wanted_.find(index);
      replace(index, values, wanted != wanted_.end() ? wanted->second : kUnsignedInt);
    });
    const AccessorReader reader(doc_, bin_);
    // Read every value first: the reader looks at the accessors being replaced.
    std::vector<std::pair<uint64_t, std::vector<double>>> replaced;
    for (const auto& [index, component] : wanted_) {
      const ordered_json& accessor = doc_["accessors"][index];
      const bool has_data = accessor.contains("bufferView");
      if (has_data && (component != kFloat || accessor["componentType"] == kFloat)) continue;
      replaced.emplace_back(index, reader.values(index));
    }
    for (auto& [index, values] : replaced) replace(index, values, wanted_[index]);
  }

 private:
  // A skin without inverse bind matrices has identity ones. Members are
  // looked up again after each change: a new member moves the others.
  void identity_bind_matrices() {
    const size_t skins = doc_.contains("skins") ? doc_["skins"].size() : 0;
    for (size_t s = 0; s < skins; ++s) {
      if (doc_["skins"][s].contains("inverseBindMatrices")) continue;
      const size_t joints = doc_["skins"][s]["joints"].size();
      std::vector<double> values(joints * 16, 0.0);
      for (size_t j = 0; j < joints; ++j) {
        for (size_t d = 0; d < 4; ++d) values[j * 16 + d * 5] = 1.0;
      }
      doc_["accessors"].push_back({{"componentType", kFloat}, {"count", joints}, {"type", "MAT4"}});
      const size_t index = doc_["accessors"].size() - 1;
      replace(index, values, kFloat);
      doc_["skins"][s]["inverseBindMatrices"] = index;
    }
  }

  void check_viewless_total() const {
    uint64_t total = 0;
    for (const auto& [index, component] : wanted_) {
      const ordered_json& accessor = doc_["accessors"][index];
      // Draco streams are in the file: their values cost it what they take.
      if (accessor.contains("bufferView") || decoded_.count(index)) continue;
      const auto shape = *type_shape(accessor["type"].get<std::string>());
      uint64_t numbers = 0;
      // One too large to read whole is refused on its own when read.
      if (__builtin_mul_overflow(accessor["count"].get<uint64_t>(), shape.first * shape.second, &numbers) ||
          numbers > kMaxAccessorNumbers) {
        continue;
      }
      if (__builtin_add_overflow(total, numbers, &total) || total > kMaxViewlessNumbers) {
        throw EngineError("the glTF document's accessors without a bufferView claim more than " +
                          std::to_string(kMaxViewlessNumbers) + " numbers in all, more than the engine makes up for one file");
      }
    }
  }

  // What each accessor the reader reads must be: indices and joints whole numbers, the rest floats.
  void collect_roles() {
    const auto want = [&](const ordered_json& index, uint64_t component) {
      if (index.is_number_unsigned()) wanted_.emplace(index.get<uint64_t>(), component);
    };
    for (const auto& mesh : doc_.value("meshes", ordered_json::array())) {
      for (const auto& primitive : mesh["primitives"]) {
        if (primitive.contains("indices")) want(primitive["indices"], kUnsignedInt);
        for (const auto& [semantic, index] : primitive["attributes"].items()) {
          want(index, semantic.rfind("JOINTS_", 0) == 0 ? kUnsignedShort : kFloat);
        }
        for (const auto& target : primitive.value("targets", ordered_json::array())) {
          for (const auto& [semantic, index] : target.items()) want(index, kFloat);
        }
      }
    }
    for (const auto& skin : doc_.value("skins", ordered_json::array())) want(skin["inverseBindMatrices"], kFloat);
    for (const uint64_t index : instanced_) wanted_.emplace(index, kFloat);
    for (const auto& animation : doc_.value("animations", ordered_json::array())) {
      for (const auto& sampler : animation["samplers"]) {
        want(sampler["input"], kFloat);
        want(sampler["output"], kFloat);
      }
    }
  }

  // Accessor `index` becomes a dense one of `component` holding `values`.
  void replace(uint64_t index, const std::vector<double>& values, uint64_t component) {
    std::string bytes;
    for (const double v : values) {
      switch (component) {
        case kUnsignedByte: append_as<uint8_t>(bytes, v); break;
        case kUnsignedShort: append_as<uint16_t>(bytes, v); break;
        case kUnsignedInt: append_as<uint32_t>(bytes, v); break;
        default: append_as<float>(bytes, v); break;
      }
    }
    pad_to_four(bin_, '\0');
    doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes.size()}});
    bin_ += bytes;
    const size_t view = doc_["bufferViews"].size() - 1;
    ordered_json& accessor = doc_["accessors"][index];
    ordered_json plain = {{"bufferView", view},
                          {"componentType", component},
                          {"count", accessor["count"]},
                          {"type", accessor["type"]}};
    if (accessor.contains("name")) plain["name"] = accessor["name"];
    accessor = std::move(plain);
  }

  ordered_json& doc_;
  std::string& bin_;
  const std::string& format_;
  const std::set<uint64_t> decoded_;     // filled from Draco streams
  const std::set<uint64_t> instanced_;   // where GPU instances stand, read as floats
  std::map<uint64_t, uint64_t> wanted_;  // accessor to the component type the reader needs
};

}  // namespace

std::optional<ReaderDocument> gltf_for_reader(const std::filesystem::path& input, const std::string& format,
                                              const ProgressFn& progress, double from, double to) {
  auto gathered = read_gathered_gltf(input, format, progress, from, to);
  if (!gathered) return std::nullopt;
  const std::vector<std::string> left_out = check_tiles_extensions(gathered->doc, format);
  refuse_missing_fallback(gathered->doc, format);
  gathered->warnings.insert(gathered->warnings.end(), left_out.begin(), left_out.end());
  Plainer(*gathered, format, gpu_instance_accessors(gathered->doc)).run();
  expand_gpu_instances(gathered->doc, gathered->bin);
  if (!gathered->bin.empty()) gathered->doc["buffers"] = ordered_json::array({{{"byteLength", gathered->bin.size()}}});
  std::ostringstream out;
  write_gathered_gltf(out, *gathered, format == kGlb);
  return ReaderDocument{std::move(out).str(), std::move(gathered->warnings)};
}

}  // namespace yelt::engine::mesh
