/*
 * Checks how output names are chosen: a job's given name or input path is reduced to a stem, and
 * the target format adds an extension or, for folder outputs, a suffix. A batch of jobs sharing
 * one folder gets distinct names by numbering, and a typed default output is split into a folder
 * and a name. Each helper is called directly, and its string or optional result is compared with
 * literal expectations.
 */
#include "jobs/exports/output_naming.h"

#include <gtest/gtest.h>

namespace yelt {
namespace {

JobRecord job(const std::string& input, const std::string& to) {
  JobRecord r;
  r.input = input;
  r.dst_format = to;
  return r;
}

// substr(5) strips the five characters of "/out/", so only the chosen names are compared.
std::vector<std::string> names(const std::vector<JobRecord>& jobs) {
  std::vector<std::string> out;
  for (const auto& t : batch_export_names("/out", jobs)) out.push_back(t.substr(5));  // drop "/out/"
  return out;
}

TEST(OutputNaming, BatchNamesCountFirstChoicesCaseInsensitively) {
  // city, city and City collide when case is ignored, so the second and third are numbered 2 and
  // 3, and each keeps its own spelling of the stem.
  EXPECT_EQ(names({job("D:\\data\\city.obj", "glb"), job("D:\\data\\city.obj", "glb"), job("D:\\data\\City.obj", "glb")}),
            (std::vector<std::string>{"city.glb", "city-2.glb", "City-3.glb"}));
  // Backslash and slash paths, with or without a trailing slash, both give the stem campus. Folder
  // formats add a suffix such as -3dtiles or -terrain instead of an extension, and udb maps to
  // .udbx.
  EXPECT_EQ(names({job("D:\\data\\campus", "3dtiles"), job("D:/data/campus/", "3dtiles"), job("dem.tif", "cesium-terrain"),
                   job("city.obj", "udb")}),
            (std::vector<std::string>{"campus-3dtiles", "campus-3dtiles-2", "dem-terrain", "city.udbx"}));
  // Parentheses become hyphens and the trailing one is trimmed. A stem that cleans to nothing, an
  // empty input and a path ending in .. all fall back to converted. converted.kml stays unnumbered
  // because only converted.glb repeats.
  EXPECT_EQ(names({job("/data/新城区 规划(2024).shp", "geojson"), job("/data/((( .obj", "glb"), job("", "glb"),
                   job("/data/..", "kml")}),
            (std::vector<std::string>{"新城区 规划-2024.geojson", "converted.glb", "converted-2.glb", "converted.kml"}));
}

TEST(OutputNaming, NumberedNamesNeverCollideWithOtherJobsNames) {
  // "city-2" is the third job's own first choice and the second job's numbered name.
  const auto got = names({job("city.obj", "glb"), job("city.obj", "glb"), job("city-2.obj", "glb")});
  // Names are given in job order: the second job takes city-2 first, so the third job's own first
  // choice is already taken and it becomes city-2-2.
  EXPECT_EQ(got, (std::vector<std::string>{"city.glb", "city-2.glb", "city-2-2.glb"}));
  const auto first_taken = names({job("city-2.obj", "glb"), job("city.obj", "glb"), job("city.obj", "glb")});
  // When the first job already holds city-2, the numbering skips it and the third job gets city-3.
  EXPECT_EQ(first_taken, (std::vector<std::string>{"city-2.glb", "city.glb", "city-3.glb"}));
  const auto folders = names({job("a", "3dtiles"), job("a-3dtiles-2", "3dtiles"), job("a", "3dtiles")});
  // The input stem a-3dtiles-2 gets its own suffix, a-3dtiles-2-3dtiles, so the numbered name
  // a-3dtiles-2 is still free for the third job.
  EXPECT_EQ(folders, (std::vector<std::string>{"a-3dtiles", "a-3dtiles-2-3dtiles", "a-3dtiles-2"}));
}

// filter_file_name_chars replaces each character that is not a letter or number sign in any
// script, a space, an underscore or a hyphen with one hyphen; a whole emoji becomes a single
// hyphen. clean_file_stem then trims spaces, underscores and hyphens from both ends and yields
// nothing if no character is left.
TEST(OutputNaming, CharacterFilterAndStemCleaning) {
  struct Case {
    const char* in;
    const char* filtered;
    const char* cleaned;  // nullptr: none
  } cases[] = {
      {"a.b c/d", "a-b c-d", "a-b c-d"},
      {" _-x-_ ", " _-x-_ ", "x"},
      {"---", "---", nullptr},
      {"", "", nullptr},
      {"Ⅻ²7é日本語한국", "Ⅻ²7é日本語한국", "Ⅻ²7é日本語한국"},
      {"a\tb:c\\d(e)", "a-b-c-d-e-", "a-b-c-d-e"},
      {"😀x", "-x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_file_name_chars(c.in), c.filtered) << c.in;
    const auto cleaned = clean_file_stem(c.in);
    if (c.cleaned) {
      EXPECT_EQ(cleaned, std::optional<std::string>(c.cleaned)) << c.in;
    } else {
      EXPECT_FALSE(cleaned.has_value()) << c.in;
    }
  }
}

TEST(OutputNaming, ExtensionsSuffixesAndDefaultNames) {
  const std::pair<const char*, const char*> extensions[] = {
      {"glb", "glb"}, {"GLTF", "gltf"}, {"shp", "shp"}, {"geojson", "geojson"}, {"kml", "kml"}, {"kmz", "kmz"},
      {"udb", "udbx"}, {"udbx", "udbx"}, {"docx", "docx"}, {"3dtiles", nullptr}, {"", nullptr}, {"obj", nullptr},
  };
  for (const auto& [format, ext] : extensions) {
    // Format names match in any case, udb maps to udbx, and folder or unlisted formats give
    // nullopt.
    EXPECT_EQ(format_extension(format), ext ? std::optional<std::string>(ext) : std::nullopt) << format;
  }
  EXPECT_EQ(directory_output_suffix("Cesium-Terrain"), "terrain");
  EXPECT_EQ(directory_output_suffix("3dtiles"), "3dtiles");
  EXPECT_EQ(directory_output_suffix("..."), "converted");

  // The given name wins over the input path: "My Model (final)" filters to "My Model -final-", and
  // the trailing hyphen is then trimmed.
  EXPECT_EQ(default_output_name("My Model (final)", std::nullopt, "gltf"), "My Model -final.gltf");
  EXPECT_EQ(default_output_name("", std::string("city.obj"), "udb"), "city.udbx");
  EXPECT_EQ(default_output_name("", std::string("C:\\data\\(((.obj"), "glb"), "converted.glb");
  EXPECT_EQ(default_output_name("", std::nullopt, "glb"), "converted.glb");
}

TEST(OutputNaming, SplitDefaultOutput) {
  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(split_default_output(std::string("  /out/city.glb  ")), Split("/out", "city.glb"));
  EXPECT_EQ(split_default_output(std::string("city.glb")), Split(std::nullopt, "city.glb"));
  EXPECT_EQ(split_default_output(std::string("/city.glb")), Split("/", "city.glb"));
  EXPECT_EQ(split_default_output(std::string("/")), Split());
  EXPECT_EQ(split_default_output(std::string("   ")), Split());
  // Trimming also removes the ideographic space and the no-break space; a last part of .. leaves
  // the name empty.
  EXPECT_EQ(split_default_output(std::string("\u3000/out/city.glb\u00a0")), Split("/out", "city.glb"));
  EXPECT_EQ(split_default_output(std::string("\u3000\t")), Split());
  EXPECT_EQ(split_default_output(std::nullopt), Split());
  EXPECT_EQ(split_default_output(std::string("/out/..")), Split("/out", std::nullopt));
}

}  // namespace
}  // namespace yelt
