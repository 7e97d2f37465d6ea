/*
 * Table-driven checks of the plug and power rules in soc_forecast. offer_matches_vehicle compares
 * one plug text with a vehicle's plug list. charger_has_compatible_plug applies that match to a
 * charger's offers or, lacking them, to its comma-separated plug list.
 * charger_effective_kw_and_display turns the matching offers into a kW figure and a label. The
 * builders with_offers and with_plug_list each make a record with one plug source set, so every
 * case isolates which source decides. A last test writes a charger file, loads it through the
 * overlay loader and checks what ChargerRecord::from_overlay keeps.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "routing_store/charger_overlay.hpp"
#include "support/gcc_warnings.hpp"
#include "testdata/charger_file.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

using Plugs = std::vector<std::string>;
using routing_store::ConnectorOffer;
using spine::ChargerRecord;

// The expected results show that matching ignores surrounding whitespace and ASCII case and treats
// type2 and type2_cable as one pair in either direction. Otherwise the text must be exact: ccs
// fails against ccs2, and the inner space in "type 2" breaks the match.
TEST(OfferMatchesVehicle, NormalFormsAndTheType2Pair) {
  struct Case {
    const char* plug;
    Plugs vehicle;
    bool expected;
  };
  // An empty vehicle list accepts every plug, even an empty one. With a non-empty list, an empty
  // plug matches only an empty entry.
  const std::vector<Case> cases = {
      {"anything", {}, true},
      {"", {}, true},
      {" Type2 ", {"type2_cable"}, true},
      {"TYPE2_CABLE", {"type2"}, true},
      {"type2", {" Type2\t"}, true},
      {"type2_cable", {"type2_cable"}, true},
      {"ccs", {"ccs2"}, false},
      {"ccs", {"chademo", "CCS"}, true},
      {"chademo", {"ccs", "type2"}, false},
      {"type 2", {"type2"}, false},
      {"type1", {"type2"}, false},
      {"\xC2\xA0"
       "ccs\xE3\x80\x80",
       {"ccs"},
       true},                                // no-break space and ideographic space trimmed
      {"\xC3\x9C"
       "ber",
       {"\xC3\xBC"
        "ber"},
       false},                               // only A to Z change case
      {"", {""}, true},
      {"", {"ccs"}, false},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the plug text labels any failure.
    SCOPED_TRACE(c.plug);
    EXPECT_EQ(offer_matches_vehicle(c.plug, c.vehicle), c.expected);
  }
}

// Only connector_offers is set, so any result must come from the offers.
ChargerRecord with_offers(std::vector<ConnectorOffer> offers) {
  ChargerRecord r;
  r.id = 1;
  r.connector_offers = std::move(offers);
  return r;
}

// Only plug_types is set; std::nullopt stands for a charger with no list at all, which differs
// from an empty string.
ChargerRecord with_plug_list(std::optional<std::string> plugs) {
  ChargerRecord r;
  r.id = 2;
  r.plug_types = std::move(plugs);
  return r;
}

// Once a charger has offers its plug_types text is ignored: the ccs offer fails a type2 vehicle
// although the list names type2. The list is split on commas and blank parts are skipped, so a
// list of blanks or no text matches nothing.
TEST(ChargerHasCompatiblePlug, OffersFirstThenThePlugList) {
  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    bool expected;
  };
  // A charger with both plug sources, used to show which one wins.
  ChargerRecord offers_and_list = with_offers({{"ccs", 1, 50.0f}});
  offers_and_list.plug_types = "type2";
  const std::vector<Case> cases = {
      {"matching offer", with_offers({{"type2", 1, 22.0f}, {"ccs", 2, 50.0f}}), {"ccs"}, true},
      {"offers decide over the list", offers_and_list, {"type2"}, false},
      {"no offers and no list", with_plug_list(std::nullopt), {"type2"}, false},
      {"blank parts around type2", with_plug_list(",, type2,"), {"TYPE2"}, true},
      {"only blank parts", with_plug_list(" , ,"), {"type2"}, false},
      {"empty list text", with_plug_list(""), {"type2"}, false},
      {"cable matches socket", with_plug_list("ccs,Type2_Cable"), {"type2"}, true},
      {"no match in list", with_plug_list("ccs,chademo"), {"type2", "schuko"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charger_has_compatible_plug(c.charger, c.vehicle), c.expected);
  }
}

// Power is the strongest matching offer, optionally capped; the cap changes the figure but never
// the label. Plug-list chargers give an empty label and take type2_max_kw or type2_cable_max_kw
// for a type2 vehicle, else power_kw. The floor sits at 0.05 kW: 0.05f passes, while 0.04 fails
// whether it comes from the record or from the cap.
TEST(ChargerEffectiveKw, PowerCapAndDisplay) {
  const ChargerRecord two_offers = with_offers({{"ccs", 2, 50.0f}, {"type2", 1, 22.0f}});
  // The label holds each matching offer's text, joined by a middle dot; a count above 1 adds a
  // times sign and the count.
  const std::string both = "CCS 50 kW \u00D7 2 \u00B7 Typ 2 Dose 22 kW";
  ChargerRecord listed = with_plug_list("type2,ccs");
  listed.power_kw = 11.0f;
  listed.type2_max_kw = 22.0f;
  ChargerRecord cable_only = with_plug_list("type2");
  cable_only.type2_cable_max_kw = 30.0f;
  ChargerRecord list_no_power = with_plug_list("ccs");
  list_no_power.type2_max_kw = 22.0f;
  ChargerRecord tiny_list = with_plug_list("ccs");
  tiny_list.power_kw = 0.04f;
  ChargerRecord floor_list = with_plug_list("ccs");
  floor_list.power_kw = 0.05f;

  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    std::optional<float> cap;
    // nullopt means no usable power for this vehicle; otherwise the pair holds the kW figure and
    // the display label.
    std::optional<std::pair<double, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"best matching offer", two_offers, {"type2", "ccs"}, std::nullopt, std::make_pair(50.0, both)},
      {"capped, same text", two_offers, {"type2", "ccs"}, 11.0f, std::make_pair(11.0, both)},
      {"cap above power", two_offers, {"ccs"}, 400.0f, std::make_pair(50.0, std::string("CCS 50 kW \u00D7 2"))},
      {"only the matching entries", two_offers, {"type2_cable"}, std::nullopt,
       std::make_pair(22.0, std::string("Typ 2 Dose 22 kW"))},
      {"no plug of the vehicle", two_offers, {"chademo"}, std::nullopt, std::nullopt},
      {"empty vehicle list takes every offer", two_offers, {}, std::nullopt, std::make_pair(50.0, both)},
      {"list: type2 vehicle gets type2 power", listed, {"type2"}, std::nullopt, std::make_pair(22.0, std::string())},
      {"list: ccs vehicle gets the station power", listed, {"ccs"}, std::nullopt,
       std::make_pair(11.0, std::string())},
      {"list: cable power for a type2 vehicle", cable_only, {"type2"}, std::nullopt,
       std::make_pair(30.0, std::string())},
      {"list: no candidate power", list_no_power, {"ccs"}, std::nullopt, std::nullopt},
      {"list: incompatible", listed, {"chademo"}, std::nullopt, std::nullopt},
      {"below the floor", tiny_list, {"ccs"}, std::nullopt, std::nullopt},
      {"capped below the floor", two_offers, {"ccs"}, 0.04f, std::nullopt},
      {"at the floor", floor_list, {"ccs"}, std::nullopt,
       std::make_pair(static_cast<double>(0.05f), std::string())},
      {"offer of 0 kW", with_offers({{"ccs", 1, 0.0f}}), {"ccs"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charger_effective_kw_and_display(c.charger, c.vehicle, c.cap), c.expected);
  }
}

// GCC 12 takes the clean-up of this table of strings for a read of members never set.
TORVO_GCC_IGNORE_BEGIN("-Wmaybe-uninitialized")
TEST(ChargerEffectiveKw, DisplayLabelsCountsAndRounding) {
  struct Case {
    ConnectorOffer offer;
    std::string text;
  };
  // Known lower-case plug texts map to display names and others pass through unchanged. The kW in
  // the label rounds half to even (7.5 to 8, 6.5 to 6, 0.5 to 0, 1.5 to 2), and a count of 0 or 1
  // adds no suffix.
  const std::vector<Case> cases = {
      {{"ccs", 1, 150.0f}, "CCS 150 kW"},
      {{"type2", 0, 22.0f}, "Typ 2 Dose 22 kW"},
      {{"type1", 3, 7.4f}, "Typ 1 7 kW \u00D7 3"},
      {{"schuko", 1, 2.3f}, "Schuko 2 kW"},
      {{"chademo", 2, 50.0f}, "CHAdeMO 50 kW \u00D7 2"},
      {{"type2_cable", 1, 11.0f}, "Typ 2 Stecker 11 kW"},
      {{"Type2", 1, 11.0f}, "Type2 11 kW"},  // labels go by the stored text, not its normal form
      {{"tesla_sc", 12, 250.0f}, "tesla_sc 250 kW \u00D7 12"},
      {{"ccs", 1, 7.5f}, "CCS 8 kW"},
      {{"ccs", 1, 6.5f}, "CCS 6 kW"},
      {{"ccs", 1, 0.5f}, "CCS 0 kW"},
      {{"ccs", 4294967295u, 1.5f}, "CCS 2 kW \u00D7 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty vehicle list lets the single offer count whatever its plug, so only the labelling
    // is under test.
    auto got = charger_effective_kw_and_display(with_offers({c.offer}), {}, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, c.text);
    // The reported power stays the unrounded offer value; only the label rounds.
    EXPECT_EQ(got->first, static_cast<double>(c.offer.power_kw));
  }
}
TORVO_GCC_IGNORE_END

TEST(ChargerRecord, FromOverlayKeepsFileOrderAndDropsOfflineValues) {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer; hence dir.data()
  // on a non-const string.
  std::string dir = ::testing::TempDir() + "charger_record_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/chargers.json";

  // The ids run 30, 10, 20, not ascending, so the checks below can show that file order, not id
  // order, survives loading.
  std::vector<testdata::ChargerSpec> specs(3);
  specs[0].id = 30;
  specs[0].source = "osm";
  specs[0].lat = 48.5;
  specs[0].lon = 11.25;
  specs[0].power_kw = 150.0;
  specs[0].connector_offers = std::vector<testdata::ChargerOfferSpec>{{"ccs", 2, 150.0, false}, {"type2", 1, 22.0, true}};
  specs[0].operator_name = "Ionity";
  specs[0].plug_types = "ccs,type2";
  specs[0].is_fast_dc = true;
  specs[0].nearest_node_id = 77;
  specs[0].edge_offset_m = 3.5;
  specs[1].id = 10;
  specs[1].network = "Hubject";
  specs[1].type2_max_kw = 22.0;
  specs[1].type2_cable_max_kw = 11.0;
  specs[2].id = 20;
  specs[2].lat = -33.9;
  // Fields left unset in a spec are expected to come back unset after loading.
  ASSERT_TRUE(testdata::write_charger_file(path, specs, testdata::ChargerForm::Array).ok());

  auto loaded = routing_store::load_charger_overlay_records(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  std::vector<ChargerRecord> chargers;
  // from_overlay takes each loaded record by move; the loaded vector's elements are spent
  // afterwards.
  for (auto& rec : *loaded) chargers.push_back(ChargerRecord::from_overlay(std::move(rec)));

  ASSERT_EQ(chargers.size(), 3u);
  EXPECT_EQ(chargers[0].id, 30);
  EXPECT_EQ(chargers[1].id, 10);
  EXPECT_EQ(chargers[2].id, 20);
  const ChargerRecord& a = chargers[0];
  EXPECT_EQ(a.lat, 48.5);
  EXPECT_EQ(a.lon, 11.25);
  EXPECT_EQ(a.power_kw, 150.0f);
  ASSERT_EQ(a.connector_offers.size(), 2u);
  EXPECT_EQ(a.connector_offers[1].plug, "type2");
  EXPECT_EQ(a.connector_offers[1].power_kw, 22.0f);
  EXPECT_EQ(a.operator_, "Ionity");
  // network was never set on the first spec, so it must load empty although operator_name was
  // given.
  EXPECT_FALSE(a.network);
  EXPECT_EQ(a.plug_types, "ccs,type2");
  EXPECT_TRUE(a.is_fast_dc);
  const ChargerRecord& b = chargers[1];
  EXPECT_EQ(b.network, "Hubject");
  EXPECT_EQ(b.type2_max_kw, 22.0f);
  EXPECT_EQ(b.type2_cable_max_kw, 11.0f);
  // The second spec set only network and the type2 limits. Every other optional must stay unset
  // rather than become zero or empty text.
  EXPECT_FALSE(b.power_kw || b.operator_ || b.plug_types);
  EXPECT_TRUE(b.connector_offers.empty());
  EXPECT_EQ(chargers[2].lat, -33.9);
}

}  // namespace
}  // namespace torvo_router::soc_forecast
