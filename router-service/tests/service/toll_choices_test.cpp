// The request's avoid_tolls entries as the routing copy takes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "torvo_router/service/grpc_service.hpp"

using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::profile::TollTable;
using torvo_router::grpc_service::TorvoRouterGrpc;

namespace {

// The entries of a request's map in wire order, repeated keys included.
using RequestTolls = std::vector<std::pair<std::string, bool>>;

bool is_country_code(const std::string& key) { return brevane_routing::graph::country_code_to_bit(key).has_value(); }

TEST(TollChoices, KeysAreUpperCased) {
  struct Case {
    const char* key;
    const char* upper;
  };
  const Case cases[] = {
      {"at", "AT"},         {"It", "IT"},           {"\u0131t", "IT"} /* dotless i */,
      {"\u017Fe", "SE"} /* long s */,               {"\uFB00", "FF"}, {"\uFB06", "ST"},
      {"\uFB01", "FI"} /* a ligature that spells a code */,           {"\u0131\u017F", "IS"},
      {"\u0130T", "\u0130T"} /* dotted capital I stays */,            {"\xFFz", "\xFFZ"} /* a stray byte stays */,
      {"", ""},             {"ch-x", "CH-X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TorvoRouterGrpc::toll_key_upper(c.key), c.upper) << c.key;
    // Only a key whose upper case is a code an edge can carry reaches the routing copy.
    const TollTable expected = is_country_code(c.upper) ? TollTable{{c.upper, true}} : TollTable{};
    EXPECT_EQ(TorvoRouterGrpc::toll_choices({{c.key, true}}), expected) << c.key;
  }
}

TEST(TollChoices, KeysThatMeetTakeTheValueOfTheGreatestOriginal) {
  // Byte order: "AT" < "At" < "aT" < "at" < "\u0131t".
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"AT", true}, {"at", false}}), (TollTable{{"AT", false}}));
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"at", false}, {"AT", true}}), (TollTable{{"AT", false}}));
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"aT", false}, {"At", true}, {"AT", true}}), (TollTable{{"AT", false}}));
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"\u0131t", true}, {"it", false}, {"ch", false}}),
            (TollTable{{"IT", true}, {"CH", false}}));
}

TEST(TollChoices, ARepeatedKeyKeepsItsLastEntry) {
  struct Case {
    RequestTolls request;
    TollTable expected;
  };
  const Case cases[] = {
      {{{"AT", true}, {"AT", false}}, {{"AT", false}}},
      {{{"AT", false}, {"AT", true}}, {{"AT", true}}},
      // The greatest original key is "at"; its last entry stands, whatever "AT" says.
      {{{"at", true}, {"AT", false}, {"at", false}, {"AT", true}}, {{"AT", false}}},
      {{{"de", false}, {"ch", true}, {"de", true}, {"ch", false}}, {{"DE", true}, {"CH", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(TorvoRouterGrpc::toll_choices(c.request), c.expected);
}

TEST(TollChoices, KeysNoEdgeCarriesAreLeftOut) {
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"", true}, {"xx", true}, {"A", true}, {"ATX", true}, {"\uFB03", true}}),
            TollTable{});
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"xx", true}, {"fr", false}, {"", false}}), (TollTable{{"FR", false}}));
}

// The plain reading of the whole map: the entries into a map as a decoder builds it (a
// later entry of a key replacing an earlier one), then its keys in order, each
// upper-cased and written over any earlier entry of the same upper-cased key.
TollTable plain_whole_table(const RequestTolls& request) {
  std::map<std::string, bool> sorted;
  for (const auto& [key, avoid] : request) sorted.insert_or_assign(key, avoid);
  TollTable out;
  for (const auto& [key, avoid] : sorted) out.insert_or_assign(TorvoRouterGrpc::toll_key_upper(key), avoid);
  return out;
}

// Random requests: short keys of pieces that upper-case alike or to codes (so keys meet
// often), now and then a long key, empty keys, stray and non-ASCII bytes, and entries
// that repeat an earlier key with a new value.
RequestTolls random_request(std::mt19937& rng, int round) {
  static const char* const kPieces[] = {"a",      "A",      "t",      "T", "i",  "I",  "\u0131", "s", "S",  "\u017F",
                                        "\uFB00", "\uFB01", "\uFB06", "f", "F",  "e",  "E",      "d", "\u0130",
                                        "\xFF",   "\xC3",   "\u00E9", "1", "ch", "CH", "de",     "DE"};
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  RequestTolls request;
  for (std::size_t n = below(round % 10 == 0 ? 400 : 12); n > 0; --n) {
    if (!request.empty() && below(5) == 0) {
      request.emplace_back(request[below(request.size())].first, below(2) == 0);
      continue;
    }
    std::string key;
    for (std::size_t len = below(20) == 0 ? 8 + below(40) : below(4); len > 0; --len) {
      key += kPieces[below(std::size(kPieces))];
    }
    request.emplace_back(std::move(key), below(2) == 0);
  }
  return request;
}

TEST(TollChoices, AgreeWithThePlainReading) {
  std::mt19937 rng(6103);
  for (int round = 0; round < 2000; ++round) {
    const RequestTolls request = random_request(rng, round);
    TollTable expected = plain_whole_table(request);
    std::erase_if(expected, [](const auto& entry) { return !is_country_code(entry.first); });
    ASSERT_EQ(TorvoRouterGrpc::toll_choices(request), expected) << "round " << round;
  }
}

// The routing copy built from the country entries refuses exactly the toll edges the
// copy built from the whole plain table refuses, over a shared profile that has toll
// entries of its own.
TEST(TollChoices, RoutingCopyAgreesWithTheWholeTable) {
  RoutingProfile shared(EvProfile::from_config(brevane_routing::config::EvConfig::defaults()));
  shared.set_avoid_toll("AT", true);
  shared.set_avoid_toll("DE", false);
  shared.set_avoid_toll("de", true);
  shared.set_avoid_toll("XX", true);
  std::mt19937 rng(4102);
  for (int round = 0; round < 500; ++round) {
    const RequestTolls request = random_request(rng, round);
    RoutingProfile whole = shared.clone();
    whole.set_avoid_tolls(plain_whole_table(request));
    RoutingProfile routing = shared.clone();
    routing.set_avoid_tolls(TorvoRouterGrpc::toll_choices(request));
    const TollTable& whole_map = whole.ev()->avoid_tolls();
    const TollTable& routing_map = routing.ev()->avoid_tolls();
    for (unsigned byte = 0; byte < 256; ++byte) {
      const auto code = static_cast<std::uint8_t>(byte);
      ASSERT_EQ(routing.ev()->avoids_toll(code), whole.ev()->avoids_toll(code)) << "round " << round << " byte " << byte;
      const auto name = brevane_routing::graph::country_name(code);
      if (!name) continue;
      const auto w = whole_map.find(*name);
      const auto r = routing_map.find(*name);
      ASSERT_EQ(r != routing_map.end(), w != whole_map.end()) << "round " << round << " " << *name;
      if (w != whole_map.end()) {
        ASSERT_EQ(r->second, w->second) << "round " << round << " " << *name;
      }
    }
  }
}

}  // namespace
