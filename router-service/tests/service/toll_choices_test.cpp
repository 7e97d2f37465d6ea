// The request's avoid_tolls map as the routing copy takes it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include "torvo_router/service/grpc_service.hpp"

using brevane_routing::profile::TollTable;
using torvo_router::grpc_service::TorvoRouterGrpc;

namespace {

using RequestTolls = std::unordered_map<std::string, bool>;

TEST(TollChoices, KeysAreUpperCased) {
  struct Case {
    const char* key;
    const char* upper;
  };
  const Case cases[] = {
      {"at", "AT"},         {"It", "IT"},           {"\u0131t", "IT"} /* dotless i */,
      {"\u017Fe", "SE"} /* long s */,               {"\uFB00", "FF"}, {"\uFB06", "ST"},
      {"\u0130T", "\u0130T"} /* dotted capital I stays */,            {"\xFFz", "\xFFZ"} /* a stray byte stays */,
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TorvoRouterGrpc::toll_choices({{c.key, true}}), (TollTable{{c.upper, true}})) << c.key;
  }
}

TEST(TollChoices, KeysThatMeetTakeTheValueOfTheGreatestOriginal) {
  // Byte order: "AT" < "At" < "aT" < "at" < "\u0131t".
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"AT", true}, {"at", false}}), (TollTable{{"AT", false}}));
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"aT", false}, {"At", true}, {"AT", true}}), (TollTable{{"AT", false}}));
  EXPECT_EQ(TorvoRouterGrpc::toll_choices({{"\u0131t", true}, {"it", false}, {"ch", false}}),
            (TollTable{{"IT", true}, {"CH", false}}));
}

// The plain reading: the entries in key order, each upper-cased and written over any
// earlier entry of the same upper-cased key.
TollTable plain_toll_choices(const RequestTolls& request) {
  const std::map<std::string, bool> sorted(request.begin(), request.end());
  TollTable out;
  for (const auto& [key, avoid] : sorted) {
    const TollTable alone = TorvoRouterGrpc::toll_choices({{key, avoid}});
    out.insert_or_assign(alone.begin()->first, avoid);
  }
  return out;
}

TEST(TollChoices, AgreeWithThePlainReading) {
  static const char* const kPieces[] = {"a", "A", "t", "T", "i", "I", "\u0131", "s", "S", "\u017F",
                                        "\uFB00", "f", "F", "\u0130", "\xFF", "1", "ch", "CH"};
  std::mt19937 rng(6103);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 500; ++round) {
    RequestTolls request;
    for (std::size_t n = below(round % 10 == 0 ? 400 : 12); n > 0; --n) {
      std::string key;
      for (std::size_t len = below(4); len > 0; --len) key += kPieces[below(std::size(kPieces))];
      request.insert_or_assign(std::move(key), below(2) == 0);
    }
    ASSERT_EQ(TorvoRouterGrpc::toll_choices(request), plain_toll_choices(request)) << "round " << round;
  }
}

}  // namespace
