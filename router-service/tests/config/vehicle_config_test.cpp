/*
 * Tests loading an electric-vehicle configuration from YAML. A fixture gives each test a fresh
 * temporary directory, writes texts into it and loads them with load_ev_config_yaml.
 * load_ev_config_named is checked to build its path from a config directory, the "vehicles"
 * subdirectory and the name plus ".yaml". Successful loads are compared field by field, against
 * the built-in defaults where the text sets nothing. Failures are checked as an error chain: first
 * a "parse" or "read" message naming the path, then the reader's cause, matched by substring so
 * only the stable part of its wording is pinned.
 */
#include "torvo_router/config/vehicle_config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using brevane_routing::config::EvConfig;
using torvo_router::vehicle_config::load_ev_config_named;
using torvo_router::vehicle_config::load_ev_config_yaml;

class VehicleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable buffer; a failure
    // aborts the test before any file is written.
    std::string templ = (fs::temp_directory_path() / "vehicle_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing from
    // teardown.
    fs::remove_all(dir_, ec);
  }

  // Parent directories are created so names with subpaths such as "config/vehicles/van.yaml" work.
  // Binary mode keeps the bytes exactly as given, which the byte-exact size limit and the
  // non-UTF-8 text depend on. An existing file of the same name is overwritten.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  EvConfig load_ok(const std::string& text) {
    auto r = load_ev_config_yaml(write("v.yaml", text));
    // The error text is only built when the load failed. Defaults are then returned so the
    // caller's checks still run and report.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().joined());
    return r.ok() ? *r : EvConfig{};
  }

  // Loads text that must fail to map; returns the reader's message (the cause).
  std::string load_fail(const std::string& text) {
    const fs::path p = write("v.yaml", text);
    auto r = load_ev_config_yaml(p);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    if (r.ok()) return {};
    // A parse failure carries exactly two entries: this path-naming message and the reader's
    // cause, which is what load_fail returns.
    EXPECT_EQ(r.error().message(), "parse vehicle YAML " + p.string());
    EXPECT_EQ(r.error().chain().size(), 2u);
    return r.error().chain().back();
  }

  // Per-test directory, removed with all its contents in TearDown.
  fs::path dir_;
};

void expect_defaults(const EvConfig& c) {
  EXPECT_FALSE(c.name.has_value());
  EXPECT_EQ(c.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(c.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(c.regen_efficiency, 0.65f);
  EXPECT_EQ(c.motor_efficiency, 0.9f);
  EXPECT_EQ(c.aero_factor, 0.6f);
  EXPECT_FALSE(c.time_weight.has_value());
  EXPECT_TRUE(c.road_class_factors.empty());
  EXPECT_TRUE(c.speed_table.empty());
  EXPECT_FALSE(c.initial_charge_kwh.has_value());
  EXPECT_FALSE(c.min_charge_kwh.has_value());
  EXPECT_EQ(c.charge_target_pct, 0.8f);
  EXPECT_FALSE(c.max_charge_power_kw.has_value());
  EXPECT_TRUE(c.plug_types.empty());
  EXPECT_FALSE(c.forecast_drive_speed_factor.has_value());
  EXPECT_FALSE(c.forecast_intersection_delay_s.has_value());
  EXPECT_FALSE(c.forecast_intersection_min_out_degree.has_value());
}

TEST_F(VehicleConfigTest, BuiltInDefaults) { expect_defaults(EvConfig::defaults()); }

TEST_F(VehicleConfigTest, TextsWithoutContentGiveTheDefaults) {
  // Only comments, only whitespace, a bare document start, and a start and end marker with nothing
  // between all count as a document without content.
  for (const char* text : {"", "# just a comment\n\n", "   \n\t\n", "---\n", "--- # nothing\n...\n"}) {
    SCOPED_TRACE(text);
    expect_defaults(load_ok(text));
  }
}

TEST_F(VehicleConfigTest, EveryKeyIsRead) {
  // Exercises each number form the reader accepts: hex (0x10 is 16), a leading-dot decimal, an
  // exponent, a negative value and the largest u32, 4294967295.
  const EvConfig c = load_ok(R"(
name: van
vehicle_mass_kg: 950
battery_capacity_kwh: 60.5
base_consumption_wh_per_km: 0x10
regen_efficiency: .5
motor_efficiency: 1e0
aero_factor: -0.25
time_weight: 3
road_class_factors: {residential: 1.3}
speed_table:
  motorway: 110
  motorway: 130
  "1": 5
initial_charge_kwh: 40
min_charge_kwh: 7.5
charge_target_pct: 0.9
max_charge_power_kw: 150
plug_types: [type2, ccs]
forecast_drive_speed_factor: 0.95
forecast_intersection_delay_s: 2
forecast_intersection_min_out_degree: 4294967295
)");
  EXPECT_EQ(c.name, "van");
  EXPECT_EQ(c.vehicle_mass_kg, 950.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 60.5f);
  EXPECT_EQ(c.base_consumption_wh_per_km, 16.0f);
  EXPECT_EQ(c.regen_efficiency, 0.5f);
  EXPECT_EQ(c.motor_efficiency, 1.0f);
  EXPECT_EQ(c.aero_factor, -0.25f);  // not range-checked
  EXPECT_EQ(c.time_weight, 3.0f);
  EXPECT_EQ(c.road_class_factors, (std::map<std::string, float>{{"residential", 1.3f}}));
  // A key repeated inside speed_table keeps its last value.
  EXPECT_EQ(c.speed_table, (std::map<std::string, float>{{"motorway", 130.0f}, {"1", 5.0f}}));
  EXPECT_EQ(c.initial_charge_kwh, 40.0f);
  EXPECT_EQ(c.min_charge_kwh, 7.5f);
  EXPECT_EQ(c.charge_target_pct, 0.9f);
  EXPECT_EQ(c.max_charge_power_kw, 150.0f);
  EXPECT_EQ(c.plug_types, (std::vector<std::string>{"type2", "ccs"}));
  EXPECT_EQ(c.forecast_drive_speed_factor, 0.95f);
  EXPECT_EQ(c.forecast_intersection_delay_s, 2.0f);
  EXPECT_EQ(c.forecast_intersection_min_out_degree, 4294967295u);
}

TEST_F(VehicleConfigTest, NumbersAreReadWideThenNarrowed) {
  // 0.1 read as a 64-bit float and narrowed is the 32-bit float nearest to 0.1.
  EXPECT_EQ(load_ok("regen_efficiency: 0.1\n").regen_efficiency, static_cast<float>(0.1));
  // 16777217 is not a 32-bit float: it rounds to 16777216.
  EXPECT_EQ(load_ok("vehicle_mass_kg: 16777217\n").vehicle_mass_kg, 16777216.0f);
  // 1e300 fits a 64-bit float but exceeds the 32-bit range, so narrowing gives infinity rather
  // than an error.
  EXPECT_EQ(load_ok("vehicle_mass_kg: 1e300\n").vehicle_mass_kg, INFINITY);
  EXPECT_EQ(load_ok("aero_factor: -.inf\n").aero_factor, -INFINITY);
  EXPECT_TRUE(std::isnan(load_ok("aero_factor: .nan\n").aero_factor));
  // The integer -0 is zero; the decimal -0.0 keeps its sign.
  EXPECT_FALSE(std::signbit(load_ok("aero_factor: -0\n").aero_factor));
  EXPECT_TRUE(std::signbit(load_ok("aero_factor: -0.0\n").aero_factor));
}

TEST_F(VehicleConfigTest, NullsWhereAllowed) {
  // "~", "null", an empty value and "Null" all read as null, which leaves an optional field unset.
  const EvConfig c = load_ok(
      "name: ~\ntime_weight: null\nmin_charge_kwh:\nforecast_intersection_min_out_degree: Null\n");
  expect_defaults(c);
  expect_defaults(load_ok("name: null\n"));
  // A required float refuses null, and a map field refuses an empty value.
  EXPECT_NE(load_fail("vehicle_mass_kg: ~\n").find("invalid type: null, expected f32"), std::string::npos);
  EXPECT_NE(load_fail("speed_table:\n").find("expected a map"), std::string::npos);
}

TEST_F(VehicleConfigTest, UnknownKeysAreSkippedWithTheirValues) {
  // Nested unknown structures, a tagged scalar and a key differing only in case are all skipped.
  // Matching is case-sensitive, so the string under Vehicle_Mass_Kg never reaches the float field.
  const EvConfig c = load_ok(R"(
extras:
  wheels: [front, {rear: [1, 2, {x: ~}]}]
  colour: blue
vehicle_mass_kg: 1800
Vehicle_Mass_Kg: "not a number"
extras2: !custom tag
)");
  EXPECT_EQ(c.vehicle_mass_kg, 1800.0f);
}

TEST_F(VehicleConfigTest, ValuesOfTheWrongKindFailWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Duplicate top-level keys fail, unlike a repeated key inside speed_table. Positions count from
  // 1: "forecast_intersection_min_out_degree: " is 38 characters, so its value starts at column
  // 39, and after "vehicle_mass_kg: " at column 18. A second document is refused even when it is
  // empty.
  const Case cases[] = {
      {"vehicle_mass_kg: 1\nbattery_capacity_kwh: 2\nvehicle_mass_kg: 3\n",
       "duplicate field `vehicle_mass_kg` at line 3, column 1"},
      {"- a\n- b\n", "invalid type: sequence, expected struct EvConfig at line 1, column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct EvConfig at line 1, column 1"},
      {"--- ~\n", "invalid type: null, expected struct EvConfig"},
      {"forecast_intersection_min_out_degree: -1\n",
       "invalid value: integer `-1`, expected u32 at line 1, column 39"},
      {"forecast_intersection_min_out_degree: 2.5\n", "invalid type: floating point `2.5`, expected u32"},
      {"forecast_intersection_min_out_degree: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"vehicle_mass_kg: \"950\"\n", "invalid type: string \"950\", expected f32 at line 1, column 18"},
      {"vehicle_mass_kg: true\n", "invalid type: boolean `true`, expected f32"},
      {"speed_table: [1, 2]\n", "invalid type: sequence, expected a map"},
      {"speed_table: {motorway: fast}\n", "invalid type: string \"fast\", expected f32"},
      {"plug_types: type2\n", "invalid type: string \"type2\", expected a sequence"},
      {"plug_types: [[type2]]\n", "invalid type: sequence, expected a string"},
      {"name: {first: a}\n", "invalid type: map, expected a string"},
      {"vehicle_mass_kg: 1\n---\nvehicle_mass_kg: 2\n", "more than one document"},
      {"---\n---\n", "more than one document"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::string message = load_fail(k.text);
    EXPECT_NE(message.find(k.message), std::string::npos) << message;
  }
}

TEST_F(VehicleConfigTest, SyntaxErrorsCarryTheReadersPosition) {
  // The flow sequence is never closed, so the reader stops with a syntax error rather than a type
  // error.
  const std::string message = load_fail("vehicle_mass_kg: [1\nbattery_capacity_kwh: 2\n");
  EXPECT_NE(message.find("line"), std::string::npos) << message;
  EXPECT_NE(message.find("column"), std::string::npos) << message;
  // Deep nesting is refused by the reader, not by the stack.
  load_fail("x: " + std::string(100000, '['));
}

// Texts that once made the reader allocate without end: each is refused at once,
// with the position the reader stopped at.
TEST_F(VehicleConfigTest, HostileTextsAreRefusedAtOnce) {
  // Each text must fail with a message that includes a position. The last one is balanced nesting
  // 499 deep that is still refused, so the reader's depth limit lies below 499.
  for (const std::string& text : {std::string(","), std::string("&a ,"), std::string("!e\x1a\n\n/\n>\n?\n"),
                                 std::string("a: &x [*x, *x]\nb: [*x, *x, *x]\nc: *y\n"),
                                 "x: " + std::string(499, '[') + std::string(499, ']')}) {
    SCOPED_TRACE(text);
    const std::string message = load_fail(text);
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
  // An alias is the node it names, not a copy: a thousand aliases of a large list
  // cost no more than the list.
  std::string shared = "big: &b [" + std::string(1000, 'x') + "]\nmany: [";
  for (int i = 0; i < 1000; ++i) shared += "*b, ";
  // The trailing ", " before the closing bracket is accepted, so the thousand aliases parse and
  // the known key after them is still read.
  EXPECT_EQ(load_ok(shared + "]\nvehicle_mass_kg: 7\n").vehicle_mass_kg, 7.0f);
}

TEST_F(VehicleConfigTest, UnreadableFiles) {
  // Failures to read use "read vehicle YAML" rather than "parse", with the operating system's
  // error text as the cause.
  const fs::path missing = dir_ / "missing.yaml";
  auto r = load_ev_config_yaml(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read vehicle YAML " + missing.string());
  EXPECT_EQ(r.error().chain().at(1), "No such file or directory (os error 2)");

  auto dir = load_ev_config_yaml(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read vehicle YAML " + dir_.string());
  EXPECT_EQ(dir.error().chain().at(1), "Is a directory (os error 21)");

  // The lone byte 0xe9 is not valid UTF-8, so the text is refused while reading, before any
  // parsing.
  const fs::path latin1 = write("latin1.yaml", "name: caf\xe9\n");
  auto bad = load_ev_config_yaml(latin1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read vehicle YAML " + latin1.string());
  EXPECT_EQ(bad.error().chain().at(1), "stream did not contain valid UTF-8");

  // A path that is not UTF-8 is shown with replacement characters.
  auto odd = load_ev_config_yaml(dir_ / "v\xff\xfe.yaml");
  ASSERT_FALSE(odd.ok());
  // Each invalid path byte becomes one U+FFFD, whose UTF-8 encoding is EF BF BD.
  EXPECT_EQ(odd.error().message(), "read vehicle YAML " + (dir_ / "v\xEF\xBF\xBD\xEF\xBF\xBD.yaml").string());
}

// A file is read up to the limit: one of exactly the limit loads, one byte more fails
// before any parsing, and so does a device that never ends.
TEST_F(VehicleConfigTest, FilesAreReadUpToTheLimit) {
  using torvo_router::vehicle_config::kMaxFileBytes;
  const std::string head = "vehicle_mass_kg: 950\n#";
  // The head is 22 bytes. The filler is kMaxFileBytes minus 23 x's, plus a final newline, giving
  // exactly the limit. The x's sit inside a comment, so they leave the configuration unchanged.
  std::string text = head + std::string(kMaxFileBytes - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxFileBytes);
  EXPECT_EQ(load_ok(text).vehicle_mass_kg, 950.0f);

  const std::string cause = "longer than 1048576 bytes, the limit for a vehicle file";
  const fs::path longer = write("long.yaml", text + "\n");
  // /dev/zero never ends, so it can only fail with this cause if bytes are counted as they are
  // read.
  for (const fs::path& p : {longer, fs::path("/dev/zero")}) {
    auto r = load_ev_config_yaml(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"read vehicle YAML " + p.string(), cause}));
  }
}

TEST_F(VehicleConfigTest, UnicodeTextIsKept) {
  // The UTF-8 bytes of a quoted name come back unchanged.
  EXPECT_EQ(load_ok("name: \"Caf\xc3\xa9 \xe2\x9a\xa1\"\n").name, "Caf\xc3\xa9 \xe2\x9a\xa1");
}

TEST_F(VehicleConfigTest, NamedVehicleIsReadFromTheVehiclesDirectory) {
  write("config/vehicles/van.yaml", "name: van\nvehicle_mass_kg: 3100\n");
  // "van" resolves to config/vehicles/van.yaml under the test directory.
  auto r = load_ev_config_named(dir_ / "config", "van");
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->name, "van");
  EXPECT_EQ(r->vehicle_mass_kg, 3100.0f);

  auto missing = load_ev_config_named(dir_ / "config", "truck");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "read vehicle YAML " + (dir_ / "config" / "vehicles" / "truck.yaml").string());
  EXPECT_EQ(missing.error().chain().at(1), "No such file or directory (os error 2)");

  // A relative directory composes as written.
  auto relative = load_ev_config_named("config", "van-does-not-exist");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "read vehicle YAML config/vehicles/van-does-not-exist.yaml");

  // An absolute name replaces the directory.
  write("elsewhere/bus.yaml", "vehicle_mass_kg: 12000\n");
  // ".yaml" is still appended, so the absolute name loads elsewhere/bus.yaml.
  auto absolute = load_ev_config_named(dir_ / "config", (dir_ / "elsewhere" / "bus").string());
  ASSERT_TRUE(absolute.ok()) << absolute.error().joined();
  EXPECT_EQ(absolute->vehicle_mass_kg, 12000.0f);
}

}  // namespace
