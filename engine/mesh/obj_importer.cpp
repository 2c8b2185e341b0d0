/*
 * Plugs an OBJ reader into an assimp Importer. use_own_obj_reader replaces whatever reader the
 * importer held for "obj" with ObjImporter. Its InternReadFile opens the file through the
 * importer's IOSystem and feeds it in blocks, via TextLines, to ObjParser. It then builds the
 * scene with build_obj_scene. Material libraries are fetched by a callback that opens them through
 * the same IOSystem, relative to the model's folder, and the parser's warnings are appended to the
 * vector the reader was given, when there is one.
 */
#include "mesh/obj_importer.h"

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/importerdesc.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "mesh/obj_parser.h"
#include "mesh/obj_scene.h"

namespace yelt::engine::mesh {

namespace {

// Large enough to read quickly, small beside any model worth converting.
constexpr size_t kBlockSize = 256 * 1024;

const aiImporterDesc kDescription = {
    "OBJ reader", "", "", "", aiImporterFlags_SupportTextFlavour, 0, 0, 0, 0, "obj",
};

// Closes each stream through the IOSystem that opened it, so an early exit, a parser throw
// included, still closes the file.
struct StreamCloser {
  Assimp::IOSystem* io;
  void operator()(Assimp::IOStream* stream) const { io->Close(stream); }
};
using Stream = std::unique_ptr<Assimp::IOStream, StreamCloser>;

Stream open_stream(Assimp::IOSystem& io, const std::string& path) {
  return Stream(io.Open(path, "rb"), StreamCloser{&io});
}

}  // namespace

bool ObjImporter::CanRead(const std::string& file, Assimp::IOSystem*, bool) const {
  return SimpleExtensionCheck(file, "obj");
}

const aiImporterDesc* ObjImporter::GetInfo() const { return &kDescription; }

void ObjImporter::InternReadFile(const std::string& file, aiScene* scene, Assimp::IOSystem* io) {
  Stream stream = open_stream(*io, file);
  if (!stream) throw std::runtime_error("cannot open " + file);
  const size_t size = stream->FileSize();
  const size_t slash = file.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // For "models/chair.obj" the folder is "models/", the name "chair.obj" and the fallback library
  // "chair.mtl"; a name without a dot gets ".mtl" appended whole.
  const std::string fallback_library = (dot == std::string::npos ? name : name.substr(0, dot)) + ".mtl";

  // Libraries are named relative to the model's folder.
  ObjParser parser(name, fallback_library, [&](const std::string& library) -> std::optional<std::string> {
    Stream opened = open_stream(*io, folder + library);
    if (!opened) return std::nullopt;
    std::string text(opened->FileSize(), '\0');
    // Shrinks the text to what Read actually returned, so a short read gives shorter text rather
    // than trailing zero bytes.
    text.resize(opened->Read(text.data(), 1, text.size()));
    return text;
  });
  // A file smaller than kBlockSize gets a block one byte larger than itself, so the first read
  // takes it all and the second returns 0; a 1000-byte file uses a 1001-byte block.
  TextLines lines([&](char* out, size_t n) { return stream->Read(out, 1, n); }, std::min(kBlockSize, size + 1));
  parser.read(lines, [&](uint64_t done) {
    // Progress in thousandths of the file; a 2048-byte file with 512 bytes done reports 250. The
    // size check keeps an empty file from dividing by zero.
    if (m_progress && size > 0) m_progress->UpdateFileRead(static_cast<int>(1000 * done / size), 1000);
  });
  build_obj_scene(parser.model(), name, *scene);
  if (warnings_ != nullptr) warnings_->insert(warnings_->end(), parser.warnings().begin(), parser.warnings().end());
}

void use_own_obj_reader(Assimp::Importer& importer, std::vector<std::string>* warnings) {
  // Unregistering hands the reader back to its caller.
  if (Assimp::BaseImporter* theirs = importer.GetImporter("obj")) {
    importer.UnregisterLoader(theirs);
    delete theirs;
  }
  importer.RegisterLoader(new ObjImporter(warnings));
}

}  // namespace yelt::engine::mesh
