// Materials keep their maps, samplers and vertex colours through every mesh
// direction that goes through the scene reader, tile contents included; what
// glTF has no place for is named in the warnings.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "engine/engine_fixtures.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

std::string data_uri(const std::string& png) {
  return "data:image/png;base64," + engine::mesh::base64_encode(png);
}

// A triangle whose material has all five glTF maps (each its own image), a
// clear-coat texture, and samplers that mirror and clamp.
fs::path write_fully_mapped_gltf(const fs::path& dir) {
  json doc = textured_triangle_gltf();
  json images = json::array();
  for (int i = 0; i < 6; ++i) images.push_back({{"uri", data_uri(png_bytes(2 + i, 2))}});
  doc["extensionsUsed"] = {"KHR_materials_clearcoat"};
  doc["materials"] = {
      {{"name", "lacquer"},
       {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"metallicRoughnessTexture", {{"index", 1}}}}},
       {"normalTexture", {{"index", 2}, {"scale", 0.5}}},
       {"occlusionTexture", {{"index", 3}, {"strength", 0.75}}},
       {"emissiveTexture", {{"index", 4}}},
       {"emissiveFactor", {1, 0.5, 0.25}},
       {"extensions", {{"KHR_materials_clearcoat", {{"clearcoatFactor", 1}, {"clearcoatTexture", {{"index", 5}}}}}}}}};
  doc["samplers"] = {{{"wrapS", 33648}, {"wrapT", 33071}}};
  doc["textures"] = {{{"source", 0}, {"sampler", 0}}, {{"source", 1}}, {{"source", 2}},
                     {{"source", 3}}, {{"source", 4}}, {{"source", 5}}};
  doc["images"] = images;
  fs::create_directories(dir);
  write_file(dir / "lacquer.gltf", doc.dump());
  return dir / "lacquer.gltf";
}

TEST(EngineMaterials, EveryGltfMapAndSamplerReachesTheTiles) {
  TempDir dir;
  const fs::path output = dir / "out" / "tiles";
  const EngineRun run = convert(dir.path(), write_fully_mapped_gltf(dir / "in"), "gltf", "3dtiles", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json doc = glb_json(output / "tiles" / "0.glb");
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["images"].size(), 5u);
  const json& material = doc["materials"][0];
  for (const char* map : {"normalTexture", "occlusionTexture", "emissiveTexture"}) EXPECT_TRUE(material.contains(map)) << map;
  EXPECT_TRUE(material["pbrMetallicRoughness"].contains("metallicRoughnessTexture"));
  EXPECT_EQ(material["normalTexture"]["scale"], 0.5);
  EXPECT_EQ(material["occlusionTexture"]["strength"], 0.75);
  EXPECT_EQ(material["emissiveFactor"], json({1, 0.5, 0.25}));
  const int base = material["pbrMetallicRoughness"]["baseColorTexture"]["index"];
  const json& sampler = doc["samplers"][doc["textures"][base]["sampler"].get<int>()];
  EXPECT_EQ(sampler["wrapS"], 33648);
  EXPECT_EQ(sampler["wrapT"], 33071);
  EXPECT_EQ(run.result["texture_count"], 5);
  const std::string warnings = run.result["warnings"].dump();
  EXPECT_NE(warnings.find("clear-coat texture"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("material lacquer"), std::string::npos) << warnings;
  const json report = validate_gltf(output / "tiles" / "0.glb");
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
}

// On the way to 3D Tiles every extension a document uses is honoured or
// named: unlit, emissive strength and ior reach the tile's material as the
// document wrote them; what else changes the look or carries meaning
// (per-feature ids and their properties, the other material extensions, a
// texture whose only image the engine cannot read) is named in one warning;
// lights, which tiles have no place for, are named in another, required or
// not; an image extension beside a PNG it can read costs nothing.
// What tile contents carry of a material as the document wrote it.
json carried_extensions() {
  return {{"KHR_materials_unlit", json::object()},
          {"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}},
          {"KHR_materials_ior", {{"ior", 1.4}}}};
}

// Material extensions that change the look and that tile contents are written without.
json look_extensions() {
  return {{"KHR_materials_sheen", {{"sheenColorFactor", {1, 0, 0}}}},
          {"KHR_materials_clearcoat", {{"clearcoatFactor", 1}}},
          {"KHR_materials_transmission", {{"transmissionFactor", 0.5}}},
          {"KHR_materials_volume", {{"thicknessFactor", 0.1}}},
          {"KHR_materials_specular", {{"specularFactor", 0.5}}},
          {"KHR_materials_iridescence", {{"iridescenceFactor", 1}}},
          {"KHR_materials_anisotropy", {{"anisotropyStrength", 0.5}}}};
}

// The triangle's base colour texture: a KTX2 image its `images` extension
// names, with a PNG beside it as the texture's own source when `fallback`.
void texture_by_extension(json& doc, const char* images, bool fallback) {
  doc["images"] = {{{"uri", data_uri(png_bytes(2, 2))}}, {{"uri", "data:image/ktx2;base64,q0tUWCAyMLsNChoK"}}};
  json texture = {{"extensions", {{images, {{"source", 1}}}}}};
  if (fallback) texture["source"] = 0;
  doc["textures"] = {texture};
  doc["materials"][0]["pbrMetallicRoughness"] = {{"baseColorTexture", {{"index", 0}}}};
  doc["extensionsUsed"] = {images};
}

TEST(EngineMaterials, TilesCarryOrNameEveryExtensionUsed) {
  struct Case {
    const char* name;
    std::function<void(json& doc)> edit;
    json material_extensions;  // the tile material's
    json warnings;
    size_t images;             // the tile's
  };
  const std::vector<Case> cases = {
      {"carried_as_written",
       [](json& doc) {
         doc["materials"][0]["extensions"] = carried_extensions();
         doc["extensionsUsed"] = {"KHR_materials_unlit", "KHR_materials_emissive_strength", "KHR_materials_ior"};
       },
       carried_extensions(), json::array(), 0},
      {"meaning_and_looks_named",
       [](json& doc) {
         json extensions = look_extensions();
         extensions["KHR_materials_unlit"] = json::object();
         doc["materials"][0]["extensions"] = extensions;
         doc["meshes"][0]["primitives"][0]["extensions"] = {{"EXT_mesh_features", {{"featureIds", {{{"featureCount", 3}}}}}}};
         doc["extensions"] = json::parse(R"({
           "EXT_structural_metadata": {"schema": {"id": "city", "classes": {"building": {"properties":
             {"height": {"type": "SCALAR", "componentType": "FLOAT32"}}}}}},
           "KHR_lights_punctual": {"lights": [{"type": "point"}, {"type": "spot", "spot": {}, "name": "porch"}]}})");
         doc["extensionsUsed"] = {"EXT_mesh_features", "EXT_structural_metadata", "KHR_lights_punctual",
                                  "KHR_materials_unlit"};
         for (const auto& [name, value] : extensions.items()) {
           if (name != "KHR_materials_unlit") doc["extensionsUsed"].push_back(name);
         }
       },
       {{"KHR_materials_unlit", json::object()}},
       {"extensions of the gltf input left out of the 3D Tiles: EXT_mesh_features, EXT_structural_metadata, "
        "KHR_materials_anisotropy, KHR_materials_clearcoat, KHR_materials_iridescence, KHR_materials_sheen, "
        "KHR_materials_specular, KHR_materials_transmission, KHR_materials_volume",
        "lights of the gltf input left out of the 3D Tiles: light 0, porch"},
       0},
      // A mesh no node draws puts nothing in the tiles: its material's extensions are not named as left out.
      {"material_of_a_mesh_not_drawn",
       [](json& doc) {
         doc["materials"][0]["extensions"] = carried_extensions();
         doc["materials"].push_back({{"name", "spare"}, {"extensions", {{"KHR_materials_unlit", json::object()}}}});
         json spare = doc["meshes"][0]["primitives"][0];
         spare["material"] = 1;
         doc["meshes"].push_back({{"primitives", {spare}}});
         doc["extensionsUsed"] = {"KHR_materials_unlit", "KHR_materials_emissive_strength", "KHR_materials_ior"};
       },
       carried_extensions(), json::array(), 0},
      // As a modelling tool writes a scene with its lights: required, and placed by nodes.
      {"lights_required",
       [](json& doc) {
         doc["extensions"] = json::parse(R"({"KHR_lights_punctual": {"lights": [
           {"type": "point", "name": "Light", "intensity": 54351.4}, {"type": "directional", "name": "Sun"}]}})");
         doc["nodes"].push_back({{"name", "Light"}, {"translation", {4, 1, 6}},
                                 {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
         doc["nodes"].push_back({{"name", "Sun"}, {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}}});
         doc["scenes"][0]["nodes"].push_back(doc["nodes"].size() - 2);
         doc["scenes"][0]["nodes"].push_back(doc["nodes"].size() - 1);
         doc["extensionsUsed"] = {"KHR_lights_punctual"};
         doc["extensionsRequired"] = {"KHR_lights_punctual"};
       },
       nullptr, {"lights of the gltf input left out of the 3D Tiles: Light, Sun"}, 0},
      {"image_beside_a_png", [](json& doc) { texture_by_extension(doc, "KHR_texture_basisu", true); }, nullptr,
       json::array(), 1},
      {"image_alone", [](json& doc) { texture_by_extension(doc, "EXT_texture_avif", false); }, nullptr,
       {"extensions of the gltf input left out of the 3D Tiles: EXT_texture_avif"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json doc = textured_triangle_gltf();
    doc["materials"] = {{{"name", "facade"}, {"emissiveFactor", {1, 0.5, 0}}}};
    c.edit(doc);
    const fs::path input = dir / "in" / "extended.gltf";
    write_file(input, doc.dump());
    const fs::path output = dir / "out" / "tiles";
    const EngineRun run = convert(dir.path(), input, "gltf", "3dtiles", output);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["warnings"], c.warnings);
    const fs::path content = output / "tiles" / "0.glb";
    const json report = validate_gltf(content);
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
    const json tile = glb_json(content);
    const json& material = tile["materials"][0];
    EXPECT_EQ(material.value("extensions", json()), c.material_extensions) << material;
    json used = json::array();
    for (const auto& [name, value] : c.material_extensions.items()) used.push_back(name);
    EXPECT_EQ(tile.value("extensionsUsed", json::array()), used);
    EXPECT_EQ(tile.value("images", json::array()).size(), c.images);
  }
}

TEST(EngineMaterials, ObjVertexColoursNormalAndEmissiveMapsReachTheGlb) {
  TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in);
  write_file(in / "tex.png", png_bytes(4, 4));
  write_file(in / "bumps.png", png_bytes(3, 3));
  write_file(in / "glow.png", png_bytes(5, 5));
  write_file(in / "shine.png", png_bytes(6, 6));
  write_file(in / "tri.mtl", "newmtl lit\nKd 1 1 1\nmap_Kd tex.png\nnorm bumps.png\nmap_Ke glow.png\nmap_Ks shine.png\n");
  write_file(in / "tri.obj",
             "mtllib tri.mtl\nv 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\n"
             "usemtl lit\nf 1/1 2/2 3/3\n");
  const fs::path output = dir / "out" / "tri.glb";
  const EngineRun run = convert(dir.path(), in / "tri.obj", "obj", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json doc = glb_json(output);
  const json& primitive = doc["meshes"][0]["primitives"][0];
  ASSERT_TRUE(primitive["attributes"].contains("COLOR_0")) << primitive.dump();
  const json& material = doc["materials"][0];
  EXPECT_TRUE(material.contains("normalTexture")) << material.dump();
  EXPECT_TRUE(material.contains("emissiveTexture")) << material.dump();
  EXPECT_EQ(material["emissiveFactor"], json({1, 1, 1})) << "a map without a factor must still show";
  EXPECT_EQ(doc["images"].size(), 3u);
  const std::string warnings = run.result["warnings"].dump();
  EXPECT_NE(warnings.find("specular texture shine.png of material lit"), std::string::npos) << warnings;
  const json report = validate_gltf(output);
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
}

// An emission brighter than glTF's factor can hold (OBJ's Ke, FBX's colour
// times its factor) keeps its colour, its strength written with
// KHR_materials_emissive_strength, in the glb and the tiles alike; one within
// the factor is written as it is.
TEST(EngineMaterials, BrightEmissionKeepsItsColourAndStrength) {
  struct Case {
    const char* name;
    const char* format;
    std::function<fs::path(const fs::path&)> make;
    std::array<double, 3> factor;
    double strength;  // 0: no extension
  };
  const auto obj_glowing = [](const char* ke) {
    return [ke](const fs::path& d) {
      fs::create_directories(d);
      write_file(d / "glow.mtl", std::string("newmtl painted\nKd 1 1 1\nKe ") + ke + "\n");
      return write_cube_obj(d, "glow.mtl");
    };
  };
  const std::vector<Case> cases = {
      {"obj_strength_3", "obj", obj_glowing("3.0 0.9 0.3"), {1, 0.3, 0.1}, 3},
      {"obj_within_the_factor", "obj", obj_glowing("0.5 0.2 0.1"), {0.5, 0.2, 0.1}, 0},
      {"fbx_strength_3", "fbx",
       [](const fs::path& d) {
         return fbx_text_with(write_cube_obj(d / "src", "none.mtl"), d / "glow.fbx",
                              {{"EmissiveColor", "1, 0.3, 0.1"}, {"EmissiveFactor", "3"}});
       },
       {1, 0.3, 0.1}, 3},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"glb", "3dtiles"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + target);
      TempDir dir;
      const fs::path input = c.make(dir / "in");
      const fs::path output = dir / "out" / (target == "glb" ? "glow.glb" : "tiles");
      const EngineRun run = convert(dir.path(), input, c.format, target, output);
      ASSERT_TRUE(run.status.success()) << run.stderr_text;
      const fs::path glb = target == "glb" ? output : output / "tiles" / "0.glb";
      const json doc = glb_json(glb);
      ASSERT_EQ(doc["materials"].size(), 1u) << doc["materials"];
      const json& material = doc["materials"][0];
      const json factor = material.value("emissiveFactor", json::array());
      ASSERT_EQ(factor.size(), 3u) << material;
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(factor[a].get<double>(), c.factor[a], 1e-6) << material;
      if (c.strength > 0) {
        EXPECT_EQ(material.value("extensions", json()), json::parse(R"({"KHR_materials_emissive_strength":
                    {"emissiveStrength": )" + std::to_string(c.strength) + "}}"))
            << material;
        EXPECT_EQ(doc.value("extensionsUsed", json()), json::array({"KHR_materials_emissive_strength"}));
      } else {
        EXPECT_FALSE(material.contains("extensions")) << material;
        EXPECT_FALSE(doc.contains("extensionsUsed")) << doc["extensionsUsed"];
      }
      const json report = validate_gltf(glb);
      EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
    }
  }
}

// An image's type is told by its bytes, whatever its name: a glTF keeps any
// type glTF knows, a material read through the scene only what glTF embeds
// without an extension.
TEST(EngineMaterials, ImageTypeIsToldByItsBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* gltf_type;  // the mimeType a glTF → glb keeps, or null when left out
    const char* obj_type;   // the same for an OBJ → glb
    const char* warning;    // part of the warning when left out
  };
  const std::vector<Case> cases = {
      {"png", png_bytes(2, 2), "image/png", "image/png", ""},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j'), "image/jpeg", "image/jpeg", ""},
      {"webp", std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + std::string(60, 'w'), "image/webp", nullptr,
       "neither PNG nor JPEG"},
      {"text", "not an image at all", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    for (const char* source : {"gltf", "obj"}) {
      SCOPED_TRACE(std::string(c.name) + " from " + source);
      TempDir dir;
      const fs::path in = dir / "in";
      fs::path input;
      if (std::string(source) == "gltf") {
        json doc = textured_triangle_gltf();
        doc["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
        doc["textures"] = {{{"source", 0}}};
        doc["images"] = {{{"uri", "picture.dat"}}};
        input = in / "tri.gltf";
        write_file(input, doc.dump());
      } else {
        input = write_textured_obj(in, false, "picture.dat");
      }
      write_file(in / "picture.dat", c.bytes);
      const fs::path output = dir / "out" / "model.glb";
      const EngineRun run = convert(dir.path(), input, source, "glb", output);
      ASSERT_TRUE(run.status.success()) << run.stderr_text;
      const json images = glb_json(output).value("images", json::array());
      const char* expected = std::string(source) == "gltf" ? c.gltf_type : c.obj_type;
      if (expected) {
        ASSERT_EQ(images.size(), 1u) << run.result.dump();
        EXPECT_EQ(images[0]["mimeType"], expected);
      } else {
        EXPECT_EQ(images, json::array());
        const std::string warnings = run.result["warnings"].dump();
        EXPECT_NE(warnings.find("picture.dat"), std::string::npos) << warnings;
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
      }
    }
  }
}

// glTF says how a material's alpha is used; an OBJ's dissolve below 1 is
// translucency.
TEST(EngineMaterials, AlphaModeInTheTilesIsTheInputs) {
  struct Case {
    const char* name;
    json material;        // glTF, or null for an OBJ material with "d 0.5"
    const char* written;  // the tile material's alphaMode, or null for none (opaque)
  };
  const json half = {{"baseColorFactor", {1, 0.5, 0.5, 0.5}}};
  const std::vector<Case> cases = {
      {"gltf_opaque_ignores_alpha", {{"pbrMetallicRoughness", half}}, nullptr},
      {"gltf_blend", {{"pbrMetallicRoughness", half}, {"alphaMode", "BLEND"}}, "BLEND"},
      {"gltf_mask", {{"pbrMetallicRoughness", half}, {"alphaMode", "MASK"}}, "MASK"},
      {"obj_dissolve", nullptr, "BLEND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path input;
    if (c.material.is_null()) {
      input = write_cube_obj(dir / "in", "cube.mtl");
      write_file(dir / "in" / "cube.mtl", "newmtl painted\nKd 1 0.5 0.5\nd 0.5\n");
    } else {
      json doc = textured_triangle_gltf();
      doc["materials"] = {c.material};
      input = dir / "in" / "alpha.gltf";
      write_file(input, doc.dump());
    }
    const fs::path output = dir / "out" / "tiles";
    const EngineRun run = convert(dir.path(), input, c.material.is_null() ? "obj" : "gltf", "3dtiles", output);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    const json material = glb_json(output / "tiles" / "0.glb")["materials"][0];
    if (c.written) {
      EXPECT_EQ(material.value("alphaMode", ""), c.written) << material;
    } else {
      EXPECT_EQ(material.value("alphaMode", "OPAQUE"), "OPAQUE") << material;
    }
    EXPECT_EQ(material["pbrMetallicRoughness"]["baseColorFactor"][3], 0.5);
    const json report = validate_gltf(output / "tiles" / "0.glb");
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
  }
}

}  // namespace
}  // namespace yelt::testing
