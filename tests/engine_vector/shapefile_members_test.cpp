// A shapefile whose .dbf does not match its shapes is refused with one line
// saying so, never converted into fewer features or features without their
// attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "engine_error.h"
#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;

struct MemberCase {
  const char* name;
  std::function<void(std::string& dbf)> damage;
  const char* reason;
};

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

std::vector<MemberCase> member_cases() {
  return {
      {"dbf_cut_in_half", [](std::string& dbf) { dbf.resize(u16_at(dbf, 8) + (dbf.size() - u16_at(dbf, 8)) / 2); },
       "its .dbf attribute file is cut short: it declares"},
      {"dbf_with_a_record_less",
       [](std::string& dbf) {
         const uint32_t records = u32_at(dbf, 4) - 1;
         std::memcpy(dbf.data() + 4, &records, 4);
         dbf.resize(u16_at(dbf, 8) + records * u16_at(dbf, 10));
       },
       "but its .dbf attribute file has"},
      {"dbf_header_damaged", [](std::string& dbf) { dbf[32 + 16] = static_cast<char>(dbf[32 + 16] + 7); },
       "its .dbf attribute file has a damaged header"},
      {"dbf_header_unterminated",
       [](std::string& dbf) {
         const uint16_t header = u16_at(dbf, 8);
         std::memset(dbf.data() + header - 1, 'x', 1);
       },
       "its .dbf attribute file has a damaged header"},
  };
}

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class ShapefileMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ShapefileMembers, MismatchIsRefusedNotShortened) {
  const MemberCase& c = GetParam();
  for (const std::string target : {"geojson", "kml"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path input = write_fixture(dir / "in", "shp", features_of_kind("point"));
    const fs::path dbf = fs::path(input).replace_extension(".dbf");
    std::string bytes = read_file(dbf);
    c.damage(bytes);
    write_file(dbf, bytes);
    const fs::path output = dir / ("out." + target);
    std::string error;
    try {
      engine::vector::convert(input, "shp", target, output, {}, nullptr);
    } catch (const engine::EngineError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("shapefile " + input.filename().string() + " cannot be read whole: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapefileMembers, ::testing::ValuesIn(member_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelt::testing
