/*
 * Loads charger overlay files through load_charger_overlay_records and checks both the decoded
 * records and the exact error chain on failure. Files are either written from ChargerSpec values
 * by the testdata writer, in object or array form, or given as raw JSON text, so the reader's
 * strictness is tested directly. A successful load is compared field by field, with 32-bit fields
 * compared after the same float narrowing. A failed load must give a two-entry chain: an outer
 * "Failed to read" or "Failed to parse" line with the path, then the reader's message with its
 * line and column.
 */
#include "routing_store/charger_overlay.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testdata/charger_file.hpp"

namespace routing_store {
namespace {

using testdata::ChargerForm;
using testdata::ChargerOfferSpec;
using testdata::ChargerSpec;

// Each test gets its own fresh temporary directory, so files written under a fixed name such as
// "case.json" never collide across tests.
class ChargerOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "charger_overlay_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer from data();
    // a failed ASSERT here stops the test before any file is written.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
  // void; a failed write still returns the path, and the load that follows then fails visibly.
  std::string write(const std::string& name, std::string_view text) {
    const std::string p = path(name);
    EXPECT_TRUE(testdata::write_charger_text(p, text).ok());
    return p;
  }

  std::string dir_;
};

// The required keys of a valid record, so a case adds only what it is about.
std::string record(const std::string& extra = "") {
  // The six keys the loader requires; record() is 82 characters, so in "[" + record() + ",]" the
  // comma is at column 84 and the closing bracket at column 85, where the trailing-comma error is
  // reported.
  std::string r = R"({"id":1,"source":"osm","lat":48.1,"lon":11.5,"is_fast_ac":false,"is_fast_dc":true)";
  if (!extra.empty()) r += "," + extra;
  return r + "}";
}

// One record that sets every field, with values at the edges: the extreme i64 ids, a string
// needing escapes, a non-ASCII operator, an empty but present network, and fractions that do not
// fit exactly in a float.
ChargerSpec full_spec() {
  ChargerSpec s;
  // Written as minus one because 9223372036854775808 does not fit in long long, so the minimum
  // cannot be written as a single negative literal.
  s.id = -9223372036854775807LL - 1;
  s.source = "ocm \"quoted\" \\ back\nslash";
  s.lat = 48.137154;
  s.lon = -11.576124;
  s.power_kw = 150.1;
  s.connector_offers = std::vector<ChargerOfferSpec>{{"ccs", 4, 300.0, false}, {"type2", 0, 22.5, true}};
  s.type2_max_kw = 22.0;
  s.type2_cable_max_kw = 11.1;
  s.operator_name = "Stadtwerke München";
  // An empty string must come back as a present empty value, not as an absent field.
  s.network = "";
  s.plug_types = "ccs, Type2 ,";
  s.is_fast_ac = true;
  s.is_fast_dc = true;
  s.nearest_node_id = 9223372036854775807LL;
  s.nearest_edge_from_node = -5;
  s.nearest_edge_to_node = 0;
  s.edge_offset_m = 12.34;
  return s;
}

// 64-bit fields must round-trip exactly; f32 fields are compared with the spec value cast to
// float, the same narrowing the loader applies after reading the nearest double.
void expect_full(const ChargerOverlayRecord& r, const ChargerSpec& s) {
  EXPECT_EQ(r.id, s.id);
  EXPECT_EQ(r.source, s.source);
  EXPECT_EQ(r.lat, s.lat);
  EXPECT_EQ(r.lon, s.lon);
  EXPECT_EQ(r.power_kw, static_cast<float>(*s.power_kw));
  ASSERT_EQ(r.connector_offers.size(), 2u);
  EXPECT_EQ(r.connector_offers[0].plug, "ccs");
  EXPECT_EQ(r.connector_offers[0].count, 4u);
  EXPECT_EQ(r.connector_offers[0].power_kw, 300.0f);
  EXPECT_EQ(r.connector_offers[1].plug, "type2");
  EXPECT_EQ(r.connector_offers[1].count, 0u);
  EXPECT_EQ(r.connector_offers[1].power_kw, 22.5f);
  EXPECT_EQ(r.type2_max_kw, 22.0f);
  EXPECT_EQ(r.type2_cable_max_kw, static_cast<float>(11.1));
  EXPECT_EQ(r.operator_, s.operator_name);
  EXPECT_EQ(r.network, std::optional<std::string>(""));
  EXPECT_EQ(r.plug_types, s.plug_types);
  EXPECT_TRUE(r.is_fast_ac);
  EXPECT_TRUE(r.is_fast_dc);
  EXPECT_EQ(r.nearest_node_id, s.nearest_node_id);
  EXPECT_EQ(r.nearest_edge_from_node, s.nearest_edge_from_node);
  EXPECT_EQ(r.nearest_edge_to_node, s.nearest_edge_to_node);
  EXPECT_EQ(r.edge_offset_m, static_cast<float>(12.34));
}

// The same spec must decode identically whether the writer emits each record as a keyed object or
// as a positional array.
TEST_F(ChargerOverlayTest, ObjectAndArrayFormsCarryEveryValue) {
  for (ChargerForm form : {ChargerForm::Object, ChargerForm::Array}) {
    const std::vector<ChargerSpec> specs = {full_spec()};
    const std::string p = path("full.json");
    ASSERT_TRUE(testdata::write_charger_file(p, specs, form).ok());
    auto loaded = load_charger_overlay_records(p);
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
    ASSERT_EQ(loaded->size(), 1u);
    expect_full((*loaded)[0], specs[0]);
  }
}

TEST_F(ChargerOverlayTest, RequiredKeysAloneLeaveEverythingElseAbsent) {
  auto loaded = load_charger_overlay_records(write("min.json", "[" + record() + "]"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  ASSERT_EQ(loaded->size(), 1u);
  const ChargerOverlayRecord& r = (*loaded)[0];
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.source, "osm");
  EXPECT_EQ(r.lat, 48.1);
  EXPECT_EQ(r.lon, 11.5);
  EXPECT_FALSE(r.is_fast_ac);
  EXPECT_TRUE(r.is_fast_dc);
  EXPECT_TRUE(r.connector_offers.empty());
  // Optional fields are tested for engagement, not value: any present field here would mean the
  // loader made up a default.
  EXPECT_FALSE(r.power_kw || r.type2_max_kw || r.type2_cable_max_kw || r.edge_offset_m);
  EXPECT_FALSE(r.operator_ || r.network || r.plug_types);
  EXPECT_FALSE(r.nearest_node_id || r.nearest_edge_from_node || r.nearest_edge_to_node);
}

TEST_F(ChargerOverlayTest, AcceptedValueForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const ChargerOverlayRecord&)> check;
  };
  // Each case holds a whole file or a single record; the loop below wraps single records in an
  // array before writing.
  const std::vector<Case> cases = {
      {"null optionals are absent",
       record(R"("power_kw":null,"operator":null,"network":null,"plug_types":null,"type2_max_kw":null,)"
              R"("type2_cable_max_kw":null,"nearest_node_id":null,"nearest_edge_from_node":null,)"
              R"("nearest_edge_to_node":null,"edge_offset_m":null)"),
       [](const ChargerOverlayRecord& r) {
         // nearest_edge_from_node and nearest_edge_to_node are left out of this check, so a null
         // for them is only shown to parse.
         EXPECT_FALSE(r.power_kw || r.operator_ || r.network || r.plug_types || r.type2_max_kw ||
                      r.type2_cable_max_kw || r.nearest_node_id || r.edge_offset_m);
       }},
      {"integer latitude", R"([{"id":2,"source":"s","lat":48,"lon":-7,"is_fast_ac":true,"is_fast_dc":false}])",
       [](const ChargerOverlayRecord& r) {
         // Integer tokens are accepted for f64 fields, while the reverse (a fraction for an i64)
         // is refused in RefusedFiles.
         EXPECT_EQ(r.lat, 48.0);
         EXPECT_EQ(r.lon, -7.0);
       }},
      {"32-bit narrowing", record(R"("power_kw":0.1,"edge_offset_m":1e39,"type2_max_kw":3)"),
       [](const ChargerOverlayRecord& r) {
         // 0.1 has no exact float; the loader must round it the same way as a cast from the double
         // 0.1, and 1e39, being beyond the float maximum of about 3.4e38, becomes infinity instead
         // of being an error.
         EXPECT_EQ(*r.power_kw, static_cast<float>(0.1));
         EXPECT_TRUE(std::isinf(*r.edge_offset_m));
         EXPECT_EQ(*r.type2_max_kw, 3.0f);
       }},
      {"numbers beyond the 32-bit range become infinities",
       record(R"("power_kw":1e39,"type2_max_kw":-1e39,"type2_cable_max_kw":3.4028235677973366e38,)"
              R"("edge_offset_m":3.4028235677973362e38,"connector_offers":[{"plug":"ccs","count":1,"power_kw":-1e300}])"),
       [](const ChargerOverlayRecord& r) {
         constexpr float kInf = std::numeric_limits<float>::infinity();
         EXPECT_EQ(*r.power_kw, kInf);
         EXPECT_EQ(*r.type2_max_kw, -kInf);
         EXPECT_EQ(*r.type2_cable_max_kw, kInf);  // halfway above the largest float rounds up
         // Slightly above the largest float but below the halfway point, so it rounds down to the
         // largest finite float, not to infinity.
         EXPECT_EQ(*r.edge_offset_m, std::numeric_limits<float>::max());
         ASSERT_EQ(r.connector_offers.size(), 1u);
         EXPECT_EQ(r.connector_offers[0].power_kw, -kInf);
       }},
      {"exponent and negative zero",
       R"([{"id":-0,"source":"s","lat":4.81E1,"lon":-0.0,"is_fast_ac":true,"is_fast_dc":false}])",
       [](const ChargerOverlayRecord& r) {
         EXPECT_EQ(r.id, 0);
         EXPECT_EQ(r.lat, 48.1);
         // -0 as an integer id is just 0, but -0.0 as a float keeps its sign bit, which plain
         // equality with 0.0 would not show.
         EXPECT_TRUE(std::signbit(r.lon));
       }},
      {"unknown keys skipped whatever their value",
       record(R"("address":{"street":["a",{"b":[1,2.5e3,null,true]}],"x":"\u00e9"},"Id":"not the id","zz":-0.5)"),
       [](const ChargerOverlayRecord& r) { EXPECT_EQ(r.id, 1); }},
      {"escapes decoded", record(R"("operator":"A\u00e9\ud83d\ude00\n\/\"","network":"tab\there")"),
       [](const ChargerOverlayRecord& r) {
         EXPECT_EQ(*r.operator_, "A\xC3\xA9\xF0\x9F\x98\x80\n/\"");
         EXPECT_EQ(*r.network, "tab\there");
       }},
      {"escaped key names its field", record(R"("oper\u0061tor":"X")"),
       [](const ChargerOverlayRecord& r) { EXPECT_EQ(*r.operator_, "X"); }},
      {"offers in any key order, arrays and extra keys",
       record(R"("connector_offers":[{"power_kw":50,"extra":[1],"count":4294967295,"plug":"ccs"},["type2",0,11]])"),
       [](const ChargerOverlayRecord& r) {
         ASSERT_EQ(r.connector_offers.size(), 2u);
         // 4294967295 is the largest u32, so the range check must accept it; one more is refused
         // in RefusedFiles.
         EXPECT_EQ(r.connector_offers[0].count, 4294967295u);
         EXPECT_EQ(r.connector_offers[0].power_kw, 50.0f);
         EXPECT_EQ(r.connector_offers[1].plug, "type2");
         EXPECT_EQ(r.connector_offers[1].power_kw, 11.0f);
       }},
      {"empty offer list", record(R"("connector_offers":[])"),
       [](const ChargerOverlayRecord& r) { EXPECT_TRUE(r.connector_offers.empty()); }},
      {"no validation beyond type",
       R"([{"id":1,"source":"","lat":999,"lon":-500,"is_fast_ac":true,"is_fast_dc":false,"power_kw":-5,)"
       R"("plug_types":""},{"id":1,"source":"","lat":0,"lon":0,"is_fast_ac":true,"is_fast_dc":false}])",
       [](const ChargerOverlayRecord& r) {
         // Values far out of range for coordinates, a negative power and a repeated id across
         // records all load, so any such checks belong to the callers.
         EXPECT_EQ(r.lat, 999.0);
         EXPECT_EQ(*r.power_kw, -5.0f);
         EXPECT_EQ(*r.plug_types, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // Only the first element is checked; wrapping makes single-record texts into valid top-level
    // arrays.
    if (text.front() != '[') text = "[" + text + "]";
    auto loaded = load_charger_overlay_records(write("case.json", text));
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
    ASSERT_FALSE(loaded->empty());
    c.check((*loaded)[0]);
  }
}

TEST_F(ChargerOverlayTest, EmptyArrayAndWhitespace) {
  // White space, including \r, may come before, inside and after the top-level array.
  for (const char* text : {"[]", " \n\t[ \r\n ]\n\n  ", "[\n]"}) {
    auto loaded = load_charger_overlay_records(write("empty.json", text));
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
    EXPECT_TRUE(loaded->empty());
  }
}

TEST_F(ChargerOverlayTest, KeepsFileOrderOverManyRecords) {
  // 3000 records make the reader cross many records and keys, so any state left over from one
  // record to the next would show up as a wrong value.
  const auto specs = testdata::generate_chargers(3000, 7, 47.0, 55.0, 5.0, 15.0);
  for (ChargerForm form : {ChargerForm::Object, ChargerForm::Array}) {
    const std::string p = path("many.json");
    ASSERT_TRUE(testdata::write_charger_file(p, specs, form).ok());
    auto loaded = load_charger_overlay_records(p);
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
    ASSERT_EQ(loaded->size(), specs.size());
    // ASSERT stops at the first mismatch, so a shifted record gives one failure instead of
    // thousands.
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const auto& r = (*loaded)[i];
      const auto& s = specs[i];
      ASSERT_EQ(r.id, s.id);
      ASSERT_EQ(r.lat, s.lat);
      ASSERT_EQ(r.lon, s.lon);
      ASSERT_EQ(r.operator_, s.operator_name);
      ASSERT_EQ(r.plug_types, s.plug_types);
      ASSERT_EQ(r.connector_offers.size(), s.connector_offers ? s.connector_offers->size() : 0u);
      ASSERT_EQ(r.edge_offset_m.has_value(), s.edge_offset_m.has_value());
    }
  }
}

// Every failure of the mapping: the outer message names the file, the cause is
// the reader's message with the position.
TEST_F(ChargerOverlayTest, RefusedFiles) {
  // A minimal array-form record of seventeen positional values, with only the required ones set;
  // cases below cut, extend or patch it by character position.
  const std::string r17 = R"([1,"osm",48.1,11.5,null,[],null,null,null,null,null,false,true,null,null,null,null])";
  struct Case {
    const char* name;
    std::string text;
    std::string cause;  // exact reader message
  };
  // Columns are 1-based and point at the offending character or value, e.g. for connector_offers
  // null the extra text starts at column 84 after "[" and the 81-character record prefix plus its
  // comma, so the 18-character key ends at 101, the colon is at 102 and null at 103.
  const std::vector<Case> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 1"},
      {"top-level object", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"top-level string", " \"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 2"},
      {"second value after the array", "[]\n[]", "trailing characters at line 2 column 1"},
      {"garbage after the array", "[] x", "trailing characters at line 1 column 4"},
      {"element is a number", "[5]", "invalid type: integer `5`, expected struct ChargerOverlayRecord at line 1 column 2"},
      {"element is null", "[null]", "invalid type: null, expected struct ChargerOverlayRecord at line 1 column 2"},
      {"connector_offers null", "[" + record(R"("connector_offers":null)") + "]",
       "invalid type: null, expected a sequence at line 1 column 103"},
      {"lat and is_fast_ac missing", R"([{"id":1,"source":"s","lon":1,"is_fast_dc":true}])",
       "missing field `lat` at line 1 column 49"},
      {"only is_fast_dc missing", R"([{"is_fast_ac":true,"id":1,"source":"s","lat":1,"lon":1}])",
       "missing field `is_fast_dc` at line 1 column 57"},
      {"id given twice", R"([{"id":1,"id":2}])", "duplicate field `id` at line 1 column 15"},
      {"duplicate optional", "[" + record(R"("network":null,"network":"x")") + "]",
       "duplicate field `network` at line 1 column 109"},
      {"id with fraction", R"([{"id":7.0}])", "invalid type: floating point `7.0`, expected i64 at line 1 column 8"},
      {"id with exponent", R"([{"id":7e0}])", "invalid type: floating point `7e0`, expected i64 at line 1 column 8"},
      {"id above range", R"([{"id":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 8"},
      {"node id below range", "[" + record(R"("nearest_node_id":-9223372036854775809)") + "]",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 102"},
      {"id as string", R"([{"id":"1"}])", "invalid type: string \"1\", expected i64 at line 1 column 8"},
      {"source null", R"([{"source":null}])", "invalid type: null, expected a string at line 1 column 12"},
      {"lat as string", R"([{"lat":"48"}])", "invalid type: string \"48\", expected f64 at line 1 column 9"},
      {"is_fast_ac not a boolean", R"([{"is_fast_ac":1}])", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {"power as boolean", R"([{"power_kw":true}])", "invalid type: boolean `true`, expected f32 at line 1 column 14"},
      {"count with fraction", "[" + record(R"("connector_offers":[["ccs",2.0,50]])") + "]",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 111"},
      {"count negative", "[" + record(R"("connector_offers":[["ccs",-1,50]])") + "]",
       "invalid value: integer `-1`, expected u32 at line 1 column 111"},
      {"count too large", "[" + record(R"("connector_offers":[{"plug":"ccs","count":4294967296,"power_kw":1}])") + "]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 126"},
      {"offer missing power and count", "[" + record(R"("connector_offers":[{"plug":"ccs"}])") + "]",
       "missing field `count` at line 1 column 118"},
      {"offer key twice", "[" + record(R"("connector_offers":[{"plug":"ccs","plug":"x"}])") + "]",
       "duplicate field `plug` at line 1 column 125"},
      {"offer as string", "[" + record(R"("connector_offers":["ccs"])") + "]",
       "invalid type: string \"ccs\", expected struct ConnectorOffer at line 1 column 104"},
      {"offer array of two", "[" + record(R"("connector_offers":[["ccs",2]])") + "]",
       "invalid length 2, expected struct ConnectorOffer with 3 elements at line 1 column 113"},
      {"offer array of four", "[" + record(R"("connector_offers":[["ccs",2,3,4]])") + "]",
       "invalid length 4, expected struct ConnectorOffer with 3 elements at line 1 column 117"},
      {"record array of 16", "[" + r17.substr(0, r17.size() - 6) + "]]",
       "invalid length 16, expected struct ChargerOverlayRecord with 17 elements at line 1 column 80"},
      {"record array of 18", "[" + r17.substr(0, r17.size() - 1) + ",{\"a\":[1]}]]",
       "invalid length 18, expected struct ChargerOverlayRecord with 17 elements at line 1 column 95"},
      {"record array null id", "[[null" + r17.substr(2) + "]",
       "invalid type: null, expected i64 at line 1 column 3"},
      {"record array null is_fast_dc", "[" + r17.substr(0, 58) + "null" + r17.substr(62) + "]",
       "invalid type: null, expected a boolean at line 1 column 60"},
      {"empty record array", "[[]]",
       "invalid length 0, expected struct ChargerOverlayRecord with 17 elements at line 1 column 4"},
      {"trailing comma in list", "[" + record() + ",]", "trailing comma at line 1 column 85"},
      {"trailing comma in object", R"([{"id":1,}])", "trailing comma at line 1 column 10"},
      {"cut short", "[" + record().substr(0, 30), "EOF while parsing an object at line 1 column 32"},
      {"cut inside string", R"([{"source":"os)", "EOF while parsing a string at line 1 column 15"},
      {"unterminated list", "[" + record(), "EOF while parsing a list at line 1 column 84"},
      {"leading zero", R"([{"lat":01}])", "invalid number at line 1 column 10"},
      {"bare minus", R"([{"lat":-}])", "invalid number at line 1 column 10"},
      {"fraction without digits", R"([{"lat":1.}])", "invalid number at line 1 column 11"},
      {"number out of range", R"([{"lat":1e400}])", "number out of range at line 1 column 9"},
      {"misspelt literal", R"([{"power_kw":nul}])", "expected ident at line 1 column 14"},
      {"single quotes", "['a']", "expected value at line 1 column 2"},
      {"non-string key", R"([{id:1}])", "key must be a string at line 1 column 3"},
      {"missing colon", R"([{"id" 1}])", "expected `:` at line 1 column 8"},
      {"missing comma", R"([{"id":1 "x":2}])", "expected `,` or `}` at line 1 column 10"},
      {"raw control character", "[{\"source\":\"a\tb\"}]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"bad escape", R"([{"source":"\x"}])", "invalid escape at line 1 column 14"},
      {"lone surrogate", R"([{"source":"\ud800x"}])", "unexpected end of hex escape at line 1 column 19"},
      {"error on a later line", "[\n" + record() + ",\n" + record(R"("id":2)") + "\n]",
       "duplicate field `id` at line 3 column 88"},
  };
  // Every case writes the same bad.json path, so each load sees only that case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("bad.json", c.text);
    auto loaded = load_charger_overlay_records(p);
    ASSERT_FALSE(loaded.ok());
    const auto& chain = loaded.error().chain();
    // Exactly two entries: the outer context with the path, and the reader's message; a deeper or
    // shallower chain would mean the error was wrapped differently.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to parse charger overlay records: " + p);
    EXPECT_EQ(chain[1], c.cause);
  }
}

// Damaged files come from the same writer as valid ones, so these cases follow its output format
// rather than hand-written text.
TEST_F(ChargerOverlayTest, DamagedFilesFromTheWriter) {
  const auto specs = testdata::generate_chargers(5, 3, 47.0, 48.0, 8.0, 9.0);
  struct Case {
    testdata::ChargerDamage damage;
    const char* outer;  // "read" or "parse"
    const char* cause_starts;
  };
  const std::vector<Case> cases = {
      {testdata::ChargerDamage::kTruncated, "parse", "EOF while parsing"},
      {testdata::ChargerDamage::kTrailingValue, "parse", "trailing characters at line"},
      {testdata::ChargerDamage::kTopLevelObject, "parse", "invalid type: map, expected a sequence"},
      {testdata::ChargerDamage::kDuplicateId, "parse", "duplicate field `id`"},
      {testdata::ChargerDamage::kMissingLat, "parse", "missing field `lat`"},
      {testdata::ChargerDamage::kNullOffers, "parse", "invalid type: null, expected a sequence"},
      {testdata::ChargerDamage::kFractionalId, "parse", "invalid type: floating point `7.5`, expected i64"},
      {testdata::ChargerDamage::kShortArrayRecord, "parse",
       "invalid length 16, expected struct ChargerOverlayRecord with 17 elements"},
      {testdata::ChargerDamage::kInvalidUtf8, "read", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause_starts);
    const std::string p = write("damaged.json", testdata::damaged_charger_file_json(specs, c.damage));
    auto loaded = load_charger_overlay_records(p);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain()[0], std::string("Failed to ") + c.outer + " charger overlay records: " + p);
    // rfind with start position 0 is a starts-with test; only the message prefix is fixed because
    // the positions depend on the generated content.
    EXPECT_EQ(loaded.error().chain()[1].rfind(c.cause_starts, 0), 0u) << loaded.error().chain()[1];
  }
}

TEST_F(ChargerOverlayTest, DeepNestingInAnUnknownKeyIsRefusedNotFollowed) {
  // 200000 unclosed brackets in an unknown key; the expected message shows the nesting limit is
  // reached before the reader would report the missing end of the text.
  const std::string deep(200000, '[');
  const std::string p = write("deep.json", "[" + record(R"("x":)" + deep));
  auto loaded = load_charger_overlay_records(p);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().chain()[1].find("recursion limit exceeded"), std::string::npos);
}

TEST_F(ChargerOverlayTest, UnreadableFiles) {
  const std::string missing = path("missing.json");
  auto a = load_charger_overlay_records(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().chain(),
            (std::vector<std::string>{"Failed to read charger overlay records: " + missing,
                                      "No such file or directory (os error 2)"}));

  // Passing the directory itself gives an OS error from reading, kept in the chain with its errno
  // as "(os error 21)".
  auto b = load_charger_overlay_records(dir_);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().chain(), (std::vector<std::string>{"Failed to read charger overlay records: " + dir_,
                                                         "Is a directory (os error 21)"}));

  // A lone \xE9 byte followed by a quote is not valid UTF-8, so the file fails in the read step,
  // before any JSON is parsed.
  const std::string latin1 = write("latin1.json", "[" + record("\"operator\":\"Caf\xE9\"") + "]");
  auto c = load_charger_overlay_records(latin1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().chain(), (std::vector<std::string>{"Failed to read charger overlay records: " + latin1,
                                                         "stream did not contain valid UTF-8"}));
}

}  // namespace
}  // namespace routing_store
