// The engine's own OBJ reader: what a set of small OBJ/MTL files become in the
// glb (the facts recorded from the general-purpose reader it replaced), and a
// clear error line for a malformed file.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/engine_fixtures.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// What a glb says about the model, in one line to compare.
std::string glb_facts(const fs::path& glb, const json& result) {
  // Reads the glb's JSON and folds it into one line that a case can compare as a string. The line
  // holds the counts of meshes, primitives, vertices and triangles, the attribute names, each node
  // as name:mesh, each material's base colour and which maps it has, the image count, the sampler
  // wraps, the overall bounds and the run's warnings. Any change to the order or wording here
  // changes every expected string in obj_cases.
  const json doc = glb_json(glb);
  // These three counters are summed over every primitive of every mesh, so a model split into four
  // meshes still gives one total.
  size_t primitives = 0;
  size_t vertices = 0;
  size_t triangles = 0;
  // A set, so that each attribute name prints once and sorted: "NORMAL POSITION TEXCOORD_0",
  // whatever order the primitives list them in.
  std::set<std::string> attributes;
  // The bounds start inverted so that the first POSITION accessor's min and max replace them. With
  // no POSITION accessor at all, they print as these sentinels.
  float lo[3] = {1e30f, 1e30f, 1e30f};
  float hi[3] = {-1e30f, -1e30f, -1e30f};
  // value() with an empty array gives zero meshes for a glb that has no "meshes" member, instead
  // of iterating a null.
  for (const json& mesh : doc.value("meshes", json::array())) {
    for (const json& p : mesh["primitives"]) {
      ++primitives;
      for (const auto& [name, index] : p["attributes"].items()) {
        attributes.insert(name);
        // Only POSITION feeds the vertex count and the bounds; the other attributes are only
        // recorded by name.
        if (name != "POSITION") continue;
        // The bounds come from the accessor's min and max, which glTF requires on POSITION
        // accessors, so the buffer itself is never decoded.
        const json& accessor = doc["accessors"][index.get<int>()];
        vertices += accessor["count"].get<size_t>();
        for (int i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], accessor["min"][i].get<float>());
          hi[i] = std::max(hi[i], accessor["max"][i].get<float>());
        }
      }
      // Each primitive is read as indexed triangles. For example, a pentagon and a quad fanned
      // into 5 triangles give an index count of 15, and 15 / 3 = 5.
      triangles += doc["accessors"][p["indices"].get<int>()]["count"].get<size_t>() / 3;
    }
  }
  std::ostringstream out;
  out << "meshes " << doc.value("meshes", json::array()).size() << ", primitives " << primitives << ", vertices "
      << vertices << ", triangles " << triangles << ", attributes";
  for (const auto& a : attributes) out << ' ' << a;
  out << ", nodes";
  // A node without a mesh prints -1, which is how [tri.obj:-1] appears in every expected line
  // beside the mesh nodes. A node without a name prints an empty name, as in [:3].
  for (const json& node : doc["nodes"]) out << " [" << node.value("name", "") << ':' << node.value("mesh", -1) << ']';
  out << ", materials";
  for (const json& m : doc.value("materials", json::array())) {
    // The factor is dumped as JSON, so a float32 colour shows its double expansion: 0.6 stored as
    // float prints 0.6000000238418579.
    out << " [" << m.value("name", "") << ' ' << m["pbrMetallicRoughness"]["baseColorFactor"].dump();
    // Only presence is printed for these members; their values and texture indices are not
    // compared.
    for (const char* map : {"normalTexture", "emissiveTexture", "alphaMode", "emissiveFactor"}) {
      if (m.contains(map)) out << ' ' << map;
    }
    // baseColorTexture sits inside pbrMetallicRoughness, so it is checked apart from the top-level
    // maps and always prints last.
    if (m["pbrMetallicRoughness"].contains("baseColorTexture")) out << " baseColorTexture";
    out << ']';
  }
  out << ", images " << doc.value("images", json::array()).size() << ", samplers";
  // Each sampler prints as wrapS/wrapT in glTF's numbers. The case with "-clamp on" expects 33071,
  // and a map without it expects 10497.
  for (const json& s : doc.value("samplers", json::array())) out << ' ' << s["wrapS"] << '/' << s["wrapT"];
  // The bounds get their own stream with precision 4, so values derived from floats print short.
  // For example, "v 2 0 0 2" divided by its w gives x = 1, and the homogeneous case expects "1 2
  // 0".
  std::ostringstream bounds;
  bounds.precision(4);
  bounds << ", bounds " << lo[0] << ' ' << lo[1] << ' ' << lo[2] << " .. " << hi[0] << ' ' << hi[1] << ' ' << hi[2];
  // Warnings print as the JSON array of the run's result, or [] when the result holds none.
  out << bounds.str() << ", warnings " << result.value("warnings", json::array()).dump();
  return out.str();
}

// The bytes written for each image file a case names; the MTL statements decide whether they reach
// the glb.
std::string png() { return png_bytes(4, 4); }

// One parameterised OBJ case: files are written under in/ with their relative paths, and facts is
// the exact glb_facts line expected.
struct ObjCase {
  const char* name;
  Files files;  // the first is the input
  const char* facts;
};

// gtest prints a parameter through this overload, so a failure shows the case name rather than the
// struct's raw bytes.
void PrintTo(const ObjCase& c, std::ostream* os) { *os << c.name; }

// A function-local static, built on first call and returned by reference, which ValuesIn then
// copies from.
const std::vector<ObjCase>& obj_cases() {
  static const std::vector<ObjCase> cases = {
      {"triangle_without_material", {{"tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"}}, 
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, nodes [defaultobject:0] [tri.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"polygons_and_quads",
       {{"poly.obj",
         "v 0 0 0\nv 2 0 0\nv 3 1 0\nv 1 2 0\nv -1 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
         "f 1 2 3 4 5\nf 6 7 8 9\n"}},
       "meshes 1, primitives 1, vertices 9, triangles 5, attributes POSITION, nodes [defaultobject:0] [poly.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds -1 0 0 .. 3 2 1, warnings []"},
      {"every_index_form",
       {{"forms.obj",
         "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
         "f 1/1/1 2/2/1 3/3/1\nf 1/1 3/3 4/4\nf -4//-1 -3//-1 -2//-1\nf 2 3 4\nf -1/-1/1 -4/-4/1 -2/-2/1\n"}},
       "meshes 1, primitives 1, vertices 7, triangles 5, attributes NORMAL POSITION TEXCOORD_0, "
       "nodes [defaultobject:0] [forms.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"vertex_colours",
       {{"colours.obj", "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nv 1 1 0 1 1 1\nf 1 2 3\nf 2 4 3\n"}},
       "meshes 1, primitives 1, vertices 4, triangles 2, attributes COLOR_0 POSITION, "
       "nodes [defaultobject:0] [colours.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"objects_groups_and_materials",
       {{"parts.obj",
         "mtllib parts.mtl\no first\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nusemtl red\nf 1 2 3\nusemtl blue\nf 2 4 3\n"
         "g second part\nusemtl red\nf 1 2 4\no third\nf 1 3 4\ng\nusemtl blue\nf 3 2 1\n"},
        {"parts.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\nd 0.5\n"}},
       "meshes 4, primitives 5, vertices 15, triangles 5, attributes POSITION, "
       "nodes [first:0] [second part:1] [third:2] [:3] [parts.obj:-1], "
       "materials [red [1.0,0.0,0.0,1.0]] [blue [0.0,0.0,1.0,0.5] alphaMode], images 0, samplers, "
       "bounds 0 0 0 .. 1 1 0, warnings []"},
      {"faces_before_any_object",
       {{"loose.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nusemtl unknown\nf 1 2 3\no later\nf 1 2 4\n"}}, 
       "meshes 2, primitives 2, vertices 6, triangles 2, attributes POSITION, "
       "nodes [defaultobject:0] [later:1] [loose.obj:-1], "
       "materials [unknown [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, samplers, "
       "bounds 0 0 0 .. 5 5 5, warnings []"},
      {"object_named_again",
       {{"again.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2 3\no b\nf 3 2 1\no a\nf 1 3 2\n"}}, 
       "meshes 2, primitives 2, vertices 6, triangles 3, attributes POSITION, nodes [a:0] [b:1] [again.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"several_material_libraries_and_spaces",
       {{"libs.obj",
         "mtllib first.mtl\nmtllib my materials.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
         "usemtl one\nf 1/1 2/2 3/3\nusemtl two\nf 2/2 4/1 3/3\n"},
        {"first.mtl", "newmtl one\nKd 0.2 0.4 0.6\nmap_Kd one image.png\n"},
        {"my materials.mtl", "newmtl two\nKd 0.5 0.5 0.5\nmap_Kd -clamp on -s 1 1 1 -o 0 0 0 Textures\\two.png\n"},
        {"one image.png", png()},
        {"Textures/two.png", png()}},
       "meshes 1, primitives 2, vertices 6, triangles 2, attributes POSITION TEXCOORD_0, "
       "nodes [defaultobject:0] [libs.obj:-1], "
       "materials [one [0.20000000298023224,0.4000000059604645,0.6000000238418579,1.0] baseColorTexture] [two "
       "[0.5,0.5,0.5,1.0] baseColorTexture], "
       "images 2, samplers 10497/10497 33071/33071, bounds 0 0 0 .. 1 1 0, warnings []"},
      // The reader before this one dropped a reflection map without a word; it is named like the other maps now.
      {"material_statements_and_maps",
       {{"mapped.obj",
         "mtllib mapped.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\nusemtl all\n"
         "f 1/1/1 2/2/1 3/3/1\n"},
        {"mapped.mtl",
         "# every statement\nnewmtl all\nKa 0.1 0.1 0.1\nKd 0.8 0.7 0.6\nKs 0.5 0.5 0.5\nKe 0.2 0.1 0\nNs 40\n"
         "Tr 0.25\nillum 2\nmap_Kd -blendu on base.png\nmap_Ks highlight.png\nmap_Ka amb.png\nmap_Ke glow.png\n"
         "map_bump -bm 0.5 bump.png\nnorm normal.png\nmap_d alpha.png\nmap_Ns shine.png\ndisp disp.png\n"
         "refl -type sphere refl.png\n"},
        {"base.png", png()},
        {"normal.png", png()},
        {"glow.png", png()}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes NORMAL POSITION TEXCOORD_0, "
       "nodes [defaultobject:0] [mapped.obj:-1], "
       "materials [all [0.800000011920929,0.699999988079071,0.6000000238418579,0.75] normalTexture emissiveTexture "
       "alphaMode emissiveFactor baseColorTexture], "
       "images 3, samplers 10497/10497, bounds 0 0 0 .. 1 1 0, "
       "warnings [\"the specular texture highlight.png of material all has no place in glTF and was left out\","
       "\"the ambient texture amb.png of material all has no place in glTF and was left out\","
       "\"the height (bump) texture bump.png of material all has no place in glTF and was left out\","
       "\"the shininess texture shine.png of material all has no place in glTF and was left out\","
       "\"the opacity texture alpha.png of material all has no place in glTF and was left out\","
       "\"the displacement texture disp.png of material all has no place in glTF and was left out\","
       "\"the reflection texture refl.png of material all has no place in glTF and was left out\"]"},
      {"bump_keyword_and_opacity",
       {{"bumpy.obj", "mtllib bumpy.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl b\nf 1 2 3\n"},
        {"bumpy.mtl", "newmtl b\nKd 1 1 1\nd 0.75\nbump bumps.png\n"},
        {"bumps.png", png()}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, "
       "nodes [defaultobject:0] [bumpy.obj:-1], materials [b [1.0,1.0,1.0,0.75] alphaMode], images 0, samplers, "
       "bounds 0 0 0 .. 1 1 0, "
       "warnings [\"the height (bump) texture bumps.png of material b has no place in glTF and was left out\"]"},
      // The reader before this one let an emissive map repeat whatever its options said.
      {"clamped_emissive_map",
       {{"glow.obj",
         "mtllib glow.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl lamp\nf 1/1 2/2 3/3\n"},
        {"glow.mtl", "newmtl lamp\nKe 1 1 1\nmap_Ke -clamp on glow.png\n"},
        {"glow.png", png()}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION TEXCOORD_0, nodes [defaultobject:0] "
       "[glow.obj:-1], materials [lamp [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0] "
       "emissiveTexture emissiveFactor], images 1, samplers 33071/33071, bounds 0 0 0 .. 1 1 0, warnings []"},
      // The reader before this one took the whole line as one name and found neither library, and read a
      // single colour value as red only.
      {"two_libraries_on_one_line_and_grey_colours",
       {{"pair.obj", "mtllib a.mtl b.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\nusemtl b\nf 3 2 1\n"},
        {"a.mtl", "newmtl a\nKd 0.25\n"},
        {"b.mtl", "newmtl b\nKd 0 0 1\n"}},
       "meshes 1, primitives 2, vertices 6, triangles 2, attributes POSITION, nodes [defaultobject:0] [pair.obj:-1], "
       "materials [a [0.25,0.25,0.25,1.0]] [b [0.0,0.0,1.0,1.0]], images 0, samplers, bounds 0 0 0 .. 1 1 0, "
       "warnings []"},
      {"layout_continuations_crlf_comments",
       {{"layout.obj",
         "\xEF\xBB\xBF# a comment\r\n\r\nv 0 0 0\r\nv 1 \\\r\n 0 0\r\nv 0 1 0  # trailing\r\n\tv 2 2 2\r\n"
         "s 1\r\ns off\r\nf 1 2 \\\n 3\r\n\r\n"}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, "
       "nodes [defaultobject:0] [layout.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"lines_and_points_beside_faces",
       {{"mixed.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\nl 1 2 4\np 4\nf 1 2 3\n"}}, 
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, "
       "nodes [defaultobject:0] [mixed.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 1 0, warnings []"},
      {"homogeneous_and_3d_texture_coordinates",
       {{"w.obj", "v 0 0 0 1\nv 2 0 0 2\nv 0 4 0 2\nvt 0 0 0\nvt 1 0 0\nvt 0 1 0\nf 1/1 2/2 3/3\n"}}, 
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION TEXCOORD_0, "
       "nodes [defaultobject:0] [w.obj:-1], "
       "materials [DefaultMaterial [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, "
       "samplers, bounds 0 0 0 .. 1 2 0, warnings []"},
      {"missing_material_library_falls_back",
       {{"fallback.obj", "mtllib gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n"},
        {"fallback.mtl", "newmtl m\nKd 0 1 0\n"}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, "
       "nodes [defaultobject:0] [fallback.obj:-1], materials [m [0.0,1.0,0.0,1.0]], images 0, samplers, "
       "bounds 0 0 0 .. 1 1 0, "
       "warnings [\"material library gone.mtl named by fallback.obj was not found; fallback.mtl beside it was read "
       "instead\"]"},
      {"missing_material_library_is_said",
       {{"alone.obj", "mtllib gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n"}},
       "meshes 1, primitives 1, vertices 3, triangles 1, attributes POSITION, "
       "nodes [defaultobject:0] [alone.obj:-1], "
       "materials [m [0.6000000238418579,0.6000000238418579,0.6000000238418579,1.0]], images 0, samplers, "
       "bounds 0 0 0 .. 1 1 0, "
       "warnings [\"material library gone.mtl named by alone.obj was not found; its materials have default colours "
       "and no textures\"]"},
  };
  // Each expected line is compared whole, so a reader change that adds one warning or reorders
  // nodes fails the matching case.
  return cases;
}

// This fixture has no state; each ObjCase value runs GlbKeepsWhatTheModelHolds once in a fresh
// TempDir.
class EngineObjReader : public ::testing::TestWithParam<ObjCase> {};

TEST_P(EngineObjReader, GlbKeepsWhatTheModelHolds) {
  const ObjCase& c = GetParam();
  TempDir dir;
  // Parent directories are created first because a name can hold a folder. For example,
  // "Textures/two.png" must exist for the MTL's "Textures\\two.png" to resolve, which the case's
  // "images 2" relies on.
  for (const auto& [name, text] : c.files) {
    fs::create_directories((dir / "in" / name).parent_path());
    write_file(dir / "in" / name, text);
  }
  const fs::path output = dir / "out" / "model.glb";
  // Only the first file is handed to the engine; the MTL files and images are left for the reader
  // to find beside it.
  const EngineRun run = convert(dir.path(), dir / "in" / c.files.begin()->first, "obj", "glb", output);
  // ASSERT stops the case here, so the facts are never read from a glb that a failed run did not
  // write.
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(glb_facts(output, run.result), c.facts);
}

// Case names become test names, so each must be unique and made of letters, digits and
// underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Models, EngineObjReader, ::testing::ValuesIn(obj_cases()),
                         [](const auto& info) { return std::string(info.param.name); });


// A malformed file fails the conversion with a line that says what is wrong
// and where, as any other bad input does.
struct MalformedCase {
  // Like ObjCase, but it names the message expected instead of the glb's facts.
  const char* name;
  Files files;  // the first is the input
  // This is matched as a substring after the "cannot read obj input: " prefix, so it may be only
  // the start of the engine's message.
  const char* error;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// A separate fixture, so these failing conversions form their own parameterised suite beside the
// successful ones.
class EngineObjReaderRefuses : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(EngineObjReaderRefuses, MalformedFileWithAClearError) {
  const MalformedCase& c = GetParam();
  TempDir dir;
  // These files are written flat under in/, with no subfolders, unlike the successful cases.
  for (const auto& [name, text] : c.files) write_file(dir / "in" / name, text);
  const fs::path output = dir / "out" / "model.glb";
  const EngineRun run = convert(dir.path(), dir / "in" / c.files.front().first, "obj", "glb", output);
  // The exit code must be exactly 1; a crash or any other code fails here.
  EXPECT_EQ(run.status.code, std::optional<int>(1)) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(std::string("cannot read obj input: ") + c.error), std::string::npos)
      << run.stderr_text;
  // Any sanitizer report on stderr fails the case even when the exit code is 1, so malformed input
  // must be refused before it is misused.
  EXPECT_EQ(run.stderr_text.find("Sanitizer"), std::string::npos) << run.stderr_text;
  // A refused input leaves no output file behind.
  EXPECT_FALSE(fs::exists(output));
}

const std::string kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

INSTANTIATE_TEST_SUITE_P(
    Files, EngineObjReaderRefuses,
    ::testing::Values(
        MalformedCase{"vertex_index_past_the_end", {{"m.obj", kTriangle + "f 1 2 4\n"}},
                      "a face refers to vertex 4, but the file has 3"},
        MalformedCase{"index_beyond_any_file", {{"m.obj", kTriangle + "f 1 2 99999999999\n"}},
                      "m.obj line 4: vertex index 99999999999 is too large"},
        MalformedCase{"index_zero", {{"m.obj", kTriangle + "f 0 1 2\n"}}, "m.obj line 4: vertex index 0"},
        MalformedCase{"relative_index_before_the_first", {{"m.obj", kTriangle + "f -1 -2 -4\n"}},
                      "m.obj line 4: vertex index -4 reaches before the first of 3"},
        MalformedCase{"normal_index_past_the_end", {{"m.obj", kTriangle + "vn 0 0 1\nf 1//1 2//1 3//2\n"}},
                      "a face refers to normal 2, but the file has 1"},
        MalformedCase{"texture_coordinate_past_the_end", {{"m.obj", kTriangle + "vt 0 0\nf 1/1 2/3 3/1\n"}},
                      "a face refers to texture coordinate 3, but the file has 1"},
        MalformedCase{"garbage_coordinate", {{"m.obj", "v 0 0 0\nv 1 0x 0\nv 0 1 0\nf 1 2 3\n"}},
                      "m.obj line 2: \"0x\" is not a number"},
        MalformedCase{"garbage_index", {{"m.obj", kTriangle + "f 1 2 three\n"}},
                      "m.obj line 4: \"three\" is not a vertex index"},
        MalformedCase{"continued_line_counts_from_its_start",
                      {{"m.obj", "v 0 0 0\r\nv 1 \\\r\n zero 0\r\nv 0 1 0\r\nf 1 2 3\r\n"}},
                      "m.obj line 2: \"zero\" is not a number"},
        MalformedCase{"vertex_of_two_numbers", {{"m.obj", "v 0 0\n"}},
                      "m.obj line 1: a vertex needs 3, 4 or 6 numbers, not 2"},
        // One number past each statement's most, which must be refused before it is stored.
        MalformedCase{"vertex_of_seven_numbers", {{"m.obj", "v 0 0 0 1 1 1 1\n"}},
                      "m.obj line 1: a vertex has more than 6 numbers"},
        MalformedCase{"texture_coordinate_of_four_numbers", {{"m.obj", kTriangle + "vt 0 0 0 1\n"}},
                      "m.obj line 4: a texture coordinate has more than 3 numbers"},
        MalformedCase{"normal_of_four_numbers", {{"m.obj", kTriangle + "vn 0 0 1 1\n"}},
                      "m.obj line 4: a normal has more than 3 numbers"},
        MalformedCase{"corner_of_four_indices", {{"m.obj", kTriangle + "f 1/1/1/1 2 3\n"}},
                      "m.obj line 4: the face corner \"1/1/1/1\" has more than three indices"},
        MalformedCase{"vertices_without_faces", {{"m.obj", kTriangle}}, "the file holds no faces"},
        // Names of objects and groups are no faces, whatever follows them.
        MalformedCase{"only_a_group_name", {{"m.obj", "g lonely\n"}}, "the file holds no faces"},
        MalformedCase{"named_parts_without_faces", {{"m.obj", kTriangle + "o thing\ng lonely\ns 1\n"}},
                      "the file holds no faces"},
        MalformedCase{"garbage_material_colour",
                      {{"m.obj", "mtllib m.mtl\n" + kTriangle + "usemtl red\nf 1 2 3\n"},
                       {"m.mtl", "newmtl red\nKd 1 nought 0\n"}},
                      "m.mtl line 2: \"nought\" is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelt::testing
