// Byte-level behaviour of the message codec: what the encoder writes, what the
// decoder accepts, and the exact error texts clients receive.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torvo_router/proto/nav_proto.hpp"
#include "torvo_router/proto/proto.hpp"

namespace {

namespace pb = torvo_router::proto;
namespace nav = torvo_router::nav_proto;

// "0a 02 08 01" -> bytes
std::string hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

template <class M>
std::string encode_hex(const M& m) {
  auto bytes = pb::encode(m);
  EXPECT_EQ(bytes.size(), pb::encoded_len(m));
  return to_hex(bytes);
}

// Display text of a failed decode, or "ok".
template <class M>
std::string decode_text(const std::string& bytes) {
  auto r = pb::decode<M>(bytes);
  return r.ok() ? "ok" : r.error().display();
}

template <class M>
M decode_ok(const std::string& bytes) {
  auto r = pb::decode<M>(bytes);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::move(r).value() : M{};
}

// ---------------------------------------------------------------------------
// Encoding

TEST(ProtoEncode, DefaultsAreOmitted) {
  // An empty record writes no bytes, so each of these four default-built messages must encode to
  // an empty string.
  EXPECT_EQ(encode_hex(pb::PlanRouteResponse{}), "");
  EXPECT_EQ(encode_hex(pb::TorvoEvRouteResponse{}), "");
  EXPECT_EQ(encode_hex(pb::NavigationUpdate{}), "");
  EXPECT_EQ(encode_hex(pb::Empty{}), "");

  pb::RouteLeg negative_zero;
  negative_zero.distance_m = -0.0;
  negative_zero.time_s = -0.0;
  negative_zero.energy_wh = -0.0;
  negative_zero.departure_soc_percent = -0.0;
  negative_zero.arrival_soc_percent = -0.0;
  // Negative zero counts as a default here: all five fields are set to -0.0 and the leg still
  // encodes to nothing.
  EXPECT_EQ(encode_hex(negative_zero), "");

  pb::PlanRouteResponse r;
  r.legs.push_back(negative_zero);
  // A leg inside a repeated field is still written even though its own body is empty. 0x52 is (10
  // << 3) | 2, so field 10 is length-delimited, followed by length 0.
  EXPECT_EQ(encode_hex(r), "52 00");
}

TEST(ProtoEncode, ExactBytes) {
  // One case per row: a label shown on failure, a lambda that builds and encodes one message, and
  // the expected lowercase hex.
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> encode;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"polyline point at 0,0",
       [] {
         pb::PlanRouteResponse r;
         r.route_polyline.push_back({});
         return pb::encode(r);
       },
       "2a 00"},
      {"empty warning",
       [] {
         pb::PlanRouteResponse r;
         r.warnings.push_back("");
         return pb::encode(r);
       },
       "72 00"},
      {"route_mode -1 takes ten bytes",
       [] {
         pb::PlanRouteResponse r;
         r.route_mode = -1;
         return pb::encode(r);
       },
       "20 ff ff ff ff ff ff ff ff ff 01"},
      {"NaN is written",
       [] {
         pb::RouteLeg l;
         l.distance_m = std::numeric_limits<double>::quiet_NaN();
         return pb::encode(l);
       },
       "09 00 00 00 00 00 00 f8 7f"},
      {"negative node id packed",
       [] {
         pb::PlanRouteResponse r;
         r.osm_node_ids = {1, -1, 300};
         return pb::encode(r);
       },
       "6a 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02"},
      {"present empty nested record",
       [] {
         pb::StartNavigationRequest s;
         s.initial_route.emplace();
         return pb::encode(s);
       },
       "0a 00"},
      {"optional present with zero",
       [] {
         pb::TorvoEvRouteRequest q;
         q.vehicle_can_snapshot_unix_ms = 0;
         // An explicitly present optional is written even when it holds 0: field 3 as a varint
         // with value 0.
         return pb::encode(q);
       },
       "18 00"},
      {"optional label present and empty",
       [] {
         pb::TorvoWaypoint w;
         w.label = "";
         return pb::encode(w);
       },
       "1a 00"},
      {"fields in ascending order, bool as 1, enum as int32",
       [] {
         pb::TorvoEvRouteResponse r;
         r.total_energy_wh = 1.0;
         r.success = true;
         r.precheck_failure = pb::TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale;
         r.message = "ok";
         return pb::encode(r);
       },
       "08 01 12 02 6f 6b 18 02 41 00 00 00 00 00 00 f0 3f"},
      {"map entry with key and true",
       [] {
         pb::TollAvoidance t;
         t.avoid_tolls.emplace_back("CH", true);
         return pb::encode(t);
       },
       "0a 06 0a 02 43 48 10 01"},
      {"map entry of defaults",
       [] {
         pb::TollAvoidance t;
         t.avoid_tolls.emplace_back("", false);
         return pb::encode(t);
       },
       "0a 00"},
      {"navigation update",
       [] {
         pb::NavigationUpdate u;
         u.status = 2;
         u.message = "x";
         return pb::encode(u);
       },
       "08 02 3a 01 78"},
      {"gps request at 1 Hz",
       [] { return pb::encode(nav::StreamGpsRequest{1.0}); },
       "09 00 00 00 00 00 00 f0 3f"},
      {"telemetry request at 0 Hz", [] { return pb::encode(nav::StreamVehicleTelemetryRequest{0.0}); }, ""},
  };
  // Each case's label is attached to its failure message, so a mismatch names the case.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.encode()), c.expected) << c.what;
  }
}

TEST(ProtoEncode, AppendsAndMatchesEncodedLength) {
  pb::PlanRouteResponse r;
  r.success = true;
  r.message = "ok";
  r.route_polyline = {{1.5, 2.5}, {}, {-3.0, 4.0}};
  r.legs.resize(2);
  r.legs[1].start_label = "A";
  r.osm_node_ids = {std::numeric_limits<std::int64_t>::min(), 0, 1};
  // Two sentinel bytes already sit in the buffer so the test can show that encode_append keeps
  // them and writes after them.
  std::vector<std::uint8_t> out = {0xAA, 0xBB};
  pb::encode_append(r, out);
  // The buffer grows by exactly encoded_len. The node ids include INT64 min, a ten-byte varint,
  // which exercises the longest length path.
  ASSERT_EQ(out.size(), 2 + pb::encoded_len(r));
  EXPECT_EQ(out[0], 0xAA);
  // The appended bytes must be identical to a standalone encode of the same message.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 2, out.end()), pb::encode(r));
}

TEST(ProtoEncode, PrecheckNames) {
  using F = pb::TorvoRoutePrecheckFailure;
  EXPECT_EQ(pb::as_str_name(F::TorvoRoutePrecheckNone), "TorvoRoutePrecheckNone");
  EXPECT_EQ(pb::as_str_name(F::TorvoRoutePrecheckCanStaleOrMissing), "TorvoRoutePrecheckCanStaleOrMissing");
  EXPECT_EQ(pb::as_str_name(F::TorvoRoutePrecheckGpsMissingOrStale), "TorvoRoutePrecheckGpsMissingOrStale");
  // A value outside the three named ones maps to an empty name.
  EXPECT_EQ(pb::as_str_name(static_cast<F>(7)), "");
}

// ---------------------------------------------------------------------------
// Decoding: accepted inputs

TEST(ProtoDecode, EmptyBodyIsAllDefaults) {
  // Empty input is a valid message whose fields all hold their defaults.
  EXPECT_EQ(decode_ok<pb::StopNavigationRequest>(""), pb::StopNavigationRequest{});
  auto plan = decode_ok<pb::PlanRouteRequest>("");
  // Optional nested records that are absent from the wire stay unset rather than being
  // default-constructed.
  EXPECT_FALSE(plan.current_position.has_value());
  EXPECT_FALSE(plan.destination.has_value());
  EXPECT_EQ(plan, pb::PlanRouteRequest{});
  EXPECT_FALSE(decode_ok<pb::StartNavigationRequest>("").initial_route.has_value());
}

TEST(ProtoDecode, ExplicitPresence) {
  // "18 00" is field 3 as a varint with value 0. It makes the optional present with 0, which
  // differs from the nullopt you get from empty input on the next line.
  EXPECT_EQ(decode_ok<pb::TorvoEvRouteRequest>(hex("18 00")).vehicle_can_snapshot_unix_ms, std::optional<std::int64_t>(0));
  EXPECT_EQ(decode_ok<pb::TorvoEvRouteRequest>("").vehicle_can_snapshot_unix_ms, std::nullopt);
  // 0x21 is field 4 as fixed64. An explicit 0.0 is kept as present.
  EXPECT_EQ(decode_ok<pb::TorvoCurrentPosition>(hex("21 00 00 00 00 00 00 00 00")).horizontal_accuracy_m,
            std::optional<double>(0.0));
  EXPECT_EQ(decode_ok<pb::TorvoCurrentPosition>("").horizontal_accuracy_m, std::nullopt);
  EXPECT_EQ(decode_ok<pb::TorvoWaypoint>(hex("1a 00")).label, std::optional<std::string>(""));
  EXPECT_EQ(decode_ok<pb::TorvoWaypoint>("").label, std::nullopt);
}

TEST(ProtoDecode, PackedAndUnpackedNodeIdsAppendInWireOrder) {
  // 0x68 is field 13 as an unpacked varint. Each occurrence appends one value.
  EXPECT_EQ(decode_ok<pb::PlanRouteResponse>(hex("68 05 68 06")).osm_node_ids, (std::vector<std::int64_t>{5, 6}));
  // Packed (0x6a) and unpacked forms may be interleaved. Values append in wire order, and an empty
  // packed run (6a 00) adds nothing.
  EXPECT_EQ(decode_ok<pb::PlanRouteResponse>(hex("68 01 6a 02 02 03 68 04 6a 00")).osm_node_ids,
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  // TorvoEvRouteResponse carries its node ids on field 5 (0x2a). The ten-byte varint decodes to
  // -1.
  EXPECT_EQ(decode_ok<pb::TorvoEvRouteResponse>(hex("2a 0a ff ff ff ff ff ff ff ff ff 01")).osm_node_ids,
            (std::vector<std::int64_t>{-1}));
}

TEST(ProtoDecode, SingularMessageOccurrencesMerge) {
  // initial_route { legs{distance 1}, polyline{lat 1}, total_distance 5, message "a" }
  // initial_route { legs{distance 2}, polyline{lat 2}, success, message "b" }
  std::string first = hex("52 09 09 00 00 00 00 00 00 f0 3f  2a 09 09 00 00 00 00 00 00 f0 3f"
                          "31 00 00 00 00 00 00 14 40  12 01 61");
  std::string second = hex("52 09 09 00 00 00 00 00 00 00 40  2a 09 09 00 00 00 00 00 00 00 40"
                           "08 01  12 01 62");
  // Each record is wrapped as field 1 with a single-byte length. That works because both records
  // are under 128 bytes; the first is 2+9+2+9+9+3 = 34.
  std::string body = std::string("\x0a") + static_cast<char>(first.size()) + first + "\x0a" +
                     static_cast<char>(second.size()) + second;
  auto s = decode_ok<pb::StartNavigationRequest>(body);
  ASSERT_TRUE(s.initial_route.has_value());
  const auto& r = *s.initial_route;
  // For repeated fields, the second occurrence appends: legs and polyline each end up with two
  // entries.
  ASSERT_EQ(r.legs.size(), 2u);
  EXPECT_EQ(r.legs[0].distance_m, 1.0);
  EXPECT_EQ(r.legs[1].distance_m, 2.0);
  ASSERT_EQ(r.route_polyline.size(), 2u);
  EXPECT_EQ(r.route_polyline[1].latitude, 2.0);
  // The scalar set only in the first record survives. Fields set in both take the value from the
  // later record.
  EXPECT_EQ(r.total_distance_m, 5.0);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "b");

  // The first position sets field 1 (latitude 1.0) and the second sets field 2 (0x11, longitude
  // 2.0). They merge into one point rather than the second replacing the first.
  auto gps = decode_ok<nav::GpsUpdate>(hex("0a 09 09 00 00 00 00 00 00 f0 3f  0a 09 11 00 00 00 00 00 00 00 40"));
  ASSERT_TRUE(gps.position.has_value());
  EXPECT_EQ(*gps.position, (nav::Point{1.0, 2.0}));
}

TEST(ProtoDecode, ScalarsLastWinsAndNarrow) {
  // 0x28 is field 5 as a varint. Of two occurrences, the later one wins.
  EXPECT_EQ(decode_ok<pb::PlanRouteRequest>(hex("28 01 28 02")).profile, 2);
  // 2^32 + 5: an int32 keeps the low 32 bits.
  EXPECT_EQ(decode_ok<pb::PlanRouteRequest>(hex("28 85 80 80 80 10")).profile, 5);
  // The bytes "ff ff ff ff 0f" encode 2^32 - 1. Its low 32 bits read as int32 give -1.
  EXPECT_EQ(decode_ok<pb::PlanRouteRequest>(hex("28 ff ff ff ff 0f")).profile, -1);
  // Over-long but valid varint.
  EXPECT_EQ(decode_ok<pb::PlanRouteRequest>(hex("28 80 80 00")).profile, 0);
  // Strings follow the same rule: the later occurrence replaces the earlier one instead of being
  // concatenated.
  EXPECT_EQ(decode_ok<pb::PlanRouteWaypoint>(hex("1a 01 61 1a 02 62 63")).label, "bc");
  // The key "b0 02" is 0x30 + 2 * 128 = 304, which is field 38 as a varint. The value 2 reads as
  // true because any nonzero value counts.
  EXPECT_TRUE(decode_ok<nav::VehicleTelemetryUpdate>(hex("b0 02 02")).ignition_on);
  // A precheck value outside the named ones stays a number.
  EXPECT_EQ(static_cast<int>(decode_ok<pb::PlanRouteResponse>(hex("18 07")).precheck_failure), 7);
  // The key "c8 01" is 200, which is field 25 as a varint. A uint64 field keeps the whole 64-bit
  // range, from 2^63 up to the all-ones maximum.
  EXPECT_EQ(decode_ok<nav::VehicleTelemetryUpdate>(hex("c8 01 80 80 80 80 80 80 80 80 80 01")).can_timestamp_ms,
            std::uint64_t{1} << 63);
  EXPECT_EQ(decode_ok<nav::VehicleTelemetryUpdate>(hex("c8 01 ff ff ff ff ff ff ff ff ff 01")).can_timestamp_ms,
            std::numeric_limits<std::uint64_t>::max());
}

using Entries = std::vector<std::pair<std::string, bool>>;

// The map a record's entries stand for: a later entry of a key replaces an earlier one.
std::unordered_map<std::string, bool> as_map(const Entries& entries) {
  std::unordered_map<std::string, bool> m;
  // insert_or_assign overwrites the value of an existing key, so the last entry for each key wins.
  for (const auto& [key, value] : entries) m.insert_or_assign(key, value);
  return m;
}

TEST(ProtoDecode, TollMapEntries) {
  // CH=true, then CH=false, an entry without key (true), an entry without value. The
  // record keeps every entry in wire order and writes them back in that order.
  const std::string wire = hex("0a 06 0a 02 43 48 10 01  0a 04 0a 02 43 48  0a 02 10 01  0a 04 0a 02 41 54");
  auto t = decode_ok<pb::TollAvoidance>(wire);
  // The decoded record keeps duplicate keys and missing halves exactly as sent. A missing key
  // reads as "" and a missing value reads as false.
  EXPECT_EQ(t.avoid_tolls, (Entries{{"CH", true}, {"CH", false}, {"", true}, {"AT", false}}));
  // Collapsed into a map, "CH" takes its later value false, and the keyless entry becomes key "".
  EXPECT_EQ(as_map(t.avoid_tolls), (std::unordered_map<std::string, bool>{{"CH", false}, {"", true}, {"AT", false}}));
  const auto rewritten = pb::encode(t);
  // Because entries are stored in wire order, re-encoding reproduces the input byte for byte.
  EXPECT_EQ(std::string(rewritten.begin(), rewritten.end()), wire);
  // Unknown fields inside an entry are skipped; value before key is fine.
  auto u = decode_ok<pb::TollAvoidance>(hex("0a 0d 10 01 18 07 0a 02 44 45 25 00 00 00 00"));
  EXPECT_EQ(u.avoid_tolls, (Entries{{"DE", true}}));
  // The map field's own wire type is not checked: a varint 0 reads as an empty entry.
  auto v = decode_ok<pb::TollAvoidance>(hex("08 00"));
  // "08 00" is field 1 as a varint with value 0.
  EXPECT_EQ(v.avoid_tolls, (Entries{{"", false}}));
}

TEST(ProtoDecode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Field 51 of the telemetry update as varint, fixed64, bytes, group, fixed32,
  // around a known soc_percent.
  std::string body = hex(
      "98 03 96 01"                      // 51 varint
      "99 03 01 02 03 04 05 06 07 08"    // 51 fixed64
      "9a 03 03 61 62 63"                // 51 bytes
      "9b 03 08 01 12 01 78 0b 0c 9c 03" // 51 group { 1: 1, 2: "x", group 1 {} }
      "9d 03 01 02 03 04"                // 51 fixed32
      "21 00 00 00 00 00 00 59 40");     // soc_percent 100
  // Only the known fixed64 field 4 at the end is applied. Every field-51 occurrence before it is
  // consumed without error.
  auto t = decode_ok<nav::VehicleTelemetryUpdate>(body);
  EXPECT_EQ(t.soc_percent, 100.0);
  // Field 1 as a varint, field 2 as an empty string, and an empty group on field 1 are all unknown
  // here, so the result equals a default message.
  EXPECT_EQ(decode_ok<pb::StopNavigationRequest>(hex("08 01 12 00 0b 0c")), pb::StopNavigationRequest{});
}

TEST(ProtoDecode, GpsPosition) {
  // 0x11 is field 2 as fixed64. It does not set position, so position stays absent.
  EXPECT_FALSE(decode_ok<nav::GpsUpdate>(hex("11 00 00 00 00 00 00 f0 3f")).position.has_value());
  // An empty nested record is enough to make position present, with both coordinates at 0.
  auto g = decode_ok<nav::GpsUpdate>(hex("0a 00"));
  ASSERT_TRUE(g.position.has_value());
  EXPECT_EQ(*g.position, (nav::Point{0.0, 0.0}));
}

TEST(ProtoDecode, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // The rejected forms are an invalid lead byte, overlong encodings (c0 80, c1 bf, e0 80 80), a
  // surrogate (ed a0 80), code points above U+10FFFF (f4 90 80 80, f5 ...), truncated sequences,
  // and a stray continuation byte. The final pair checks that a sequence cut off at the end is
  // caught after an ASCII run.
  const Case cases[] = {
      {"61 62 63", true},         {"c3 a4", true},          {"e2 9c 93", true},
      {"f0 9f 9a 97", true},      {"f4 8f bf bf", true},    {"ef bf bf", true},
      {"ff", false},              {"c0 80", false},         {"c1 bf", false},
      {"e0 80 80", false},        {"ed a0 80", false},      {"f4 90 80 80", false},
      {"f5 80 80 80", false},     {"c3", false},            {"e2 9c", false},
      {"80", false},              {"61 62 63 64 65 66 67 68 c3", false},
      {"61 62 63 64 65 66 67 68 c3 a4", true},
  };
  for (const auto& c : cases) {
    std::string text = hex(c.bytes);
    // 0x1a is field 3 (label), length-delimited. A single length byte is enough because every case
    // is short.
    std::string body = std::string("\x1a") + static_cast<char>(text.size()) + text;
    auto r = pb::decode<pb::PlanRouteWaypoint>(body);
    EXPECT_EQ(r.ok(), c.valid) << c.bytes;
    if (r.ok()) {
      // Accepted text is stored unchanged.
      EXPECT_EQ(r->label, text);
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding: errors and their display texts

TEST(ProtoDecode, ErrorTexts) {
  // Every display text starts with this prefix. Field context, when present, follows as
  // "Type.field: " pairs with the innermost first, then the description.
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    std::function<std::string(const std::string&)> decode;
    const char* bytes;
    std::string expected;
  };
  // Each alias is a decode_text instantiation turned into a function value, so a case can name the
  // message type to decode.
  auto plan = decode_text<pb::PlanRouteRequest>;
  auto resp = decode_text<pb::PlanRouteResponse>;
  auto stop = decode_text<pb::StopNavigationRequest>;
  auto start = decode_text<pb::StartNavigationRequest>;
  auto toll = decode_text<pb::TollAvoidance>;
  auto wp = decode_text<pb::PlanRouteWaypoint>;
  auto tel = decode_text<nav::VehicleTelemetryUpdate>;
  auto gps = decode_text<nav::GpsUpdate>;
  // The key cases cover a truncated varint, a tenth byte above 1, an eleventh byte, and keys at or
  // above 2^32 (80 80 80 80 10 is 2^32). They also cover wire types 6 and 7 and field number 0.
  // None of these errors carries a field pair.
  const std::vector<Case> cases = {
      // keys
      {stop, "80", p + "invalid varint"},
      {stop, "ff ff ff ff ff ff ff ff ff 02", p + "invalid varint"},
      {stop, "ff ff ff ff ff ff ff ff ff ff 01", p + "invalid varint"},
      {stop, "80 80 80 80 10", p + "invalid key value: 4294967296"},
      {stop, "ff ff ff ff ff ff ff ff ff 01", p + "invalid key value: 18446744073709551615"},
      {stop, "0e", p + "invalid wire type value: 6"},
      {stop, "0f", p + "invalid wire type value: 7"},
      {stop, "06", p + "invalid wire type value: 6"},
      {stop, "00", p + "invalid tag value: 0"},
      {stop, "02 00", p + "invalid tag value: 0"},
      // wire types of known fields
      {plan, "0a 02 08 01",
       p + "TorvoCurrentPosition.latitude: PlanRouteRequest.current_position: invalid wire type: Varint (expected SixtyFourBit)"},
      {plan, "0c", p + "PlanRouteRequest.current_position: invalid wire type: EndGroup (expected LengthDelimited)"},
      {plan, "1d 00 00 00 00", p + "PlanRouteRequest.waypoints: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {plan, "2b", p + "PlanRouteRequest.profile: invalid wire type: StartGroup (expected Varint)"},
      {resp, "69 00 00 00 00 00 00 00 00", p + "PlanRouteResponse.osm_node_ids: invalid wire type: SixtyFourBit (expected Varint)"},
      {resp, "70 00", p + "PlanRouteResponse.warnings: invalid wire type: Varint (expected LengthDelimited)"},
      {resp, "12 01 61 11 00", p + "PlanRouteResponse.message: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {wp, "22 00", p + "PlanRouteWaypoint.r#type: invalid wire type: LengthDelimited (expected Varint)"},
      {tel, "20 01", p + "VehicleTelemetryUpdate.soc_percent: invalid wire type: Varint (expected SixtyFourBit)"},
      {tel, "92 03 02 11 00", p + "Esp32TripMeter.distance_km: VehicleTelemetryUpdate.esp32_trip_meters: buffer underflow"},
      {gps, "0a 02 10 01", p + "Point.longitude: GpsUpdate.position: invalid wire type: Varint (expected SixtyFourBit)"},
      // values
      {plan, "39 00 00", p + "PlanRouteRequest.initial_soc_percent: buffer underflow"},
      {plan, "28 80", p + "PlanRouteRequest.profile: invalid varint"},
      {wp, "1a 05 61 62", p + "PlanRouteWaypoint.label: buffer underflow"},
      {wp, "1a 80", p + "PlanRouteWaypoint.label: invalid varint"},
      {plan, "1a 03 1a 01 ff",
       p + "PlanRouteWaypoint.label: PlanRouteRequest.waypoints: invalid string value: data is not UTF-8 encoded"},
      {start, "0a 05 52 03 32 01 ff",
       p + "RouteLeg.start_label: PlanRouteResponse.legs: StartNavigationRequest.initial_route: invalid string value: data is not UTF-8 encoded"},
      // nested lengths
      {plan, "0a 05 09", p + "PlanRouteRequest.current_position: buffer underflow"},
      {plan, "0a 01 09 00 00 00 00 00 00 00 00", p + "PlanRouteRequest.current_position: delimited length exceeded"},
      {plan, "0a 01 09 00 00", p + "TorvoCurrentPosition.latitude: PlanRouteRequest.current_position: buffer underflow"},
      {plan, "0a 01 80", p + "PlanRouteRequest.current_position: invalid varint"},
      {plan, "0a 02 80 80 00", p + "PlanRouteRequest.current_position: invalid tag value: 0"},
      {plan, "0a 02 88 80 01 00", p + "PlanRouteRequest.current_position: delimited length exceeded"},
      {resp, "6a 01 80 01", p + "PlanRouteResponse.osm_node_ids: delimited length exceeded"},
      {resp, "6a 02 80", p + "PlanRouteResponse.osm_node_ids: buffer underflow"},
      {resp, "6a 01 80", p + "PlanRouteResponse.osm_node_ids: invalid varint"},
      // map entries add no pair of their own
      {toll, "0a 02 08 01", p + "TollAvoidance.avoid_tolls: invalid wire type: Varint (expected LengthDelimited)"},
      {plan, "32 04 0a 02 08 01",
       p + "TollAvoidance.avoid_tolls: PlanRouteRequest.toll_avoidance: invalid wire type: Varint (expected LengthDelimited)"},
      {toll, "0a 02 11 00", p + "TollAvoidance.avoid_tolls: invalid wire type: SixtyFourBit (expected Varint)"},
      {toll, "0a 03 0a 01 ff", p + "TollAvoidance.avoid_tolls: invalid string value: data is not UTF-8 encoded"},
      {toll, "0a 01 0a 00", p + "TollAvoidance.avoid_tolls: delimited length exceeded"},
      {toll, "0a 02 1c 00", p + "TollAvoidance.avoid_tolls: unexpected end group tag"},
      // skipping unknown fields adds no pair
      {stop, "9a 06 05 61", p + "buffer underflow"},
      {stop, "99 06 00 00 00", p + "buffer underflow"},
      {stop, "9d 06 00", p + "buffer underflow"},
      {stop, "98 06 80", p + "invalid varint"},
      {stop, "9c 06", p + "unexpected end group tag"},
      {stop, "0b 14", p + "unexpected end group tag"},
      {stop, "0b", p + "invalid varint"},
      {stop, "0b 0e", p + "invalid wire type value: 6"},
      {plan, "0a 02 9c 06", p + "PlanRouteRequest.current_position: unexpected end group tag"},
  };
  // The input hex is attached to each failure so the offending case is visible.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(hex(c.bytes)), c.expected) << c.bytes;
  }
}

TEST(ProtoDecode, ErrorStackAndDisplay) {
  auto r = pb::decode<pb::PlanRouteRequest>(hex("0a 02 08 01"));
  ASSERT_FALSE(r.ok());
  const auto& e = r.error();
  // The description holds only the innermost reason, without the prefix or the field pairs.
  EXPECT_EQ(e.description, "invalid wire type: Varint (expected SixtyFourBit)");
  ASSERT_EQ(e.stack.size(), 2u);
  // The stack lists pairs from the innermost field outward: the latitude inside the position, then
  // the position inside the request.
  EXPECT_EQ(e.stack[0], (std::pair<std::string_view, std::string_view>("TorvoCurrentPosition", "latitude")));
  EXPECT_EQ(e.stack[1], (std::pair<std::string_view, std::string_view>("PlanRouteRequest", "current_position")));
  // Converting to a general error keeps the same text that display gives.
  EXPECT_EQ(e.to_error().message(), e.display());
}

// Groups are the only unbounded nesting the schema allows; 100 levels pass.
TEST(ProtoDecode, GroupNestingBudget) {
  // Start and end keys of group field 1 (unknown to StopNavigationRequest) or
  // field 9 (unknown to TorvoCurrentPosition).
  auto nested = [](int levels, char start = '\x0b', char end = '\x0c') {
    // The result is `levels` start keys followed by the same number of end keys. By default these
    // are 0x0b and 0x0c, the group start and end keys for field 1, which give properly nested
    // empty groups.
    return std::string(static_cast<std::size_t>(levels), start) + std::string(static_cast<std::size_t>(levels), end);
  };
  // Exactly 100 nested groups decode, and a 101st exceeds the budget.
  EXPECT_EQ(decode_text<pb::StopNavigationRequest>(nested(100)), "ok");
  EXPECT_EQ(decode_text<pb::StopNavigationRequest>(nested(101)), "failed to decode Protobuf message: recursion limit reached");
  // One level of message nesting uses one unit of the budget.
  std::string in_position = "\x0a" + std::string(1, static_cast<char>(200)) + "\x01" + nested(100, '\x4b', '\x4c');
  EXPECT_EQ(decode_text<pb::PlanRouteRequest>(in_position),
            "failed to decode Protobuf message: PlanRouteRequest.current_position: recursion limit reached");
  // The length 198 is written as c6 01. With 99 groups plus the message level, the input stays
  // within the budget.
  std::string fits = "\x0a" + std::string(1, static_cast<char>(198)) + "\x01" + nested(99, '\x4b', '\x4c');
  EXPECT_EQ(decode_text<pb::PlanRouteRequest>(fits), "ok");
  // A varint inside the 100th group is skipped at budget 0.
  std::string deepest = std::string(100, '\x0b') + "\x08\x01" + std::string(100, '\x0c');
  EXPECT_EQ(decode_text<pb::StopNavigationRequest>(deepest), "failed to decode Protobuf message: recursion limit reached");
}

// ---------------------------------------------------------------------------
// Round trips and truncation

pb::PlanRouteResponse random_response(std::mt19937_64& rng, int points) {
  std::uniform_real_distribution<double> coord(-180.0, 180.0);
  auto text = [&](std::size_t n) {
    static const char* words[] = {"", "A", "Zürich", "✓", "leg", "🚗"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += words[rng() % 6];
    return s;
  };
  pb::PlanRouteResponse r;
  r.success = rng() % 2;
  r.message = text(rng() % 4);
  // Only the three named precheck values are drawn.
  r.precheck_failure = static_cast<pb::TorvoRoutePrecheckFailure>(rng() % 3);
  // A full random int32 often comes out negative, which exercises the ten-byte varint form.
  r.route_mode = static_cast<std::int32_t>(rng());
  for (int i = 0; i < points; ++i) r.route_polyline.push_back({coord(rng), coord(rng)});
  r.total_distance_m = coord(rng);
  r.total_time_s = coord(rng);
  // In one case out of three the value is exactly 0.0, so it is omitted and must still come back
  // equal.
  r.arrival_soc_percent = rng() % 3 == 0 ? 0.0 : coord(rng);
  for (std::size_t i = rng() % 4; i > 0; --i) {
    // Two of the leg's numbers are fixed at 0.0 and -0.0, so every leg carries omitted defaults.
    r.legs.push_back({coord(rng), coord(rng), 0.0, coord(rng), -0.0, text(2), text(1)});
  }
  for (std::size_t i = rng() % 3; i > 0; --i) {
    pb::ChargeStop c;
    c.latitude = coord(rng);
    c.station_label = text(3);
    c.station_id = static_cast<std::int64_t>(rng());
    c.is_user_requested = rng() % 2;
    c.station_plug_display = text(1);
    r.charge_stops.push_back(c);
  }
  for (std::size_t i = rng() % 5; i > 0; --i) r.soc_profile.push_back({coord(rng), coord(rng)});
  // Shifting by a random amount spreads the ids across all magnitudes, and therefore across varint
  // lengths from one to ten bytes.
  for (std::size_t i = rng() % 50; i > 0; --i) r.osm_node_ids.push_back(static_cast<std::int64_t>(rng() >> (rng() % 64)));
  for (std::size_t i = rng() % 3; i > 0; --i) r.warnings.push_back(text(rng() % 3));
  for (std::size_t i = rng() % 5; i > 0; --i) r.elevation_profile.push_back({coord(rng), coord(rng)});
  return r;
}

TEST(ProtoRoundTrip, RandomResponsesAndRequests) {
  // The seed is fixed, so every run checks the same 200 messages.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200; ++i) {
    pb::PlanRouteResponse r = random_response(rng, static_cast<int>(rng() % 30));
    auto bytes = pb::encode(r);
    auto back = pb::decode<pb::PlanRouteResponse>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    // -0.0 is not written and comes back as 0.0, which compares equal.
    EXPECT_EQ(*back, r);
    // Decoding and re-encoding must give back the exact bytes, not just an equal value.
    EXPECT_EQ(pb::encode(*back), bytes);

    // The same random route is embedded as a nested record, to check round trips one level deeper.
    pb::NavigationUpdate u;
    u.status = static_cast<std::int32_t>(rng());
    u.message = r.message;
    u.remaining_distance_m = r.total_distance_m;
    u.route = r;
    u.charge_stops = r.charge_stops;
    auto ub = pb::decode<pb::NavigationUpdate>(pb::encode(u));
    ASSERT_TRUE(ub.ok());
    EXPECT_EQ(*ub, u);
  }

  pb::PlanRouteRequest q;
  q.current_position = pb::TorvoCurrentPosition{52.5, 13.4, 1765700000000, 0.0};
  q.destination = pb::PlanRouteWaypoint{47.3, 8.5, "Zürich", 1};
  // The second waypoint is all defaults and must survive as a separate, empty element.
  q.waypoints = {{50.0, 8.0, "", -3}, {}};
  q.vehicle_config = pb::VehicleConfig{77.0, 0.0, 160.0, "car"};
  q.profile = -9;
  q.toll_avoidance.emplace();
  // The entries include an empty key. They are compared in order because the field is a list of
  // pairs.
  q.toll_avoidance->avoid_tolls = {{"CH", true}, {"AT", false}, {"", true}};
  q.initial_soc_percent = 80.0;
  q.learned_downhill_energy_factor = 0.5;
  auto qb = pb::decode<pb::PlanRouteRequest>(pb::encode(q));
  ASSERT_TRUE(qb.ok());
  EXPECT_EQ(*qb, q);

  pb::TorvoEvRouteRequest e;
  e.current_position.emplace();
  // The three waypoints cover the three label states: absent, present and empty, and present with
  // text. All three must stay distinct after a round trip.
  e.waypoints = {{1.0, 2.0, std::nullopt}, {3.0, 4.0, std::string()}, {5.0, 6.0, std::string("x")}};
  e.vehicle_can_snapshot_unix_ms = 0;
  auto eb = pb::decode<pb::TorvoEvRouteRequest>(pb::encode(e));
  ASSERT_TRUE(eb.ok());
  EXPECT_EQ(*eb, e);

  nav::VehicleTelemetryUpdate t;
  t.source_ok = true;
  // These values sit at the extremes: the uint64 maximum and negative signed values.
  t.can_timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  t.doors_open = -1;
  t.estimated_charge_complete_unix_ms = -5;
  t.instant_power_kw = 12.5;
  t.esp32_trip_meters = {{true, 1.0, 2.0, 3.0, 4.0}, {}};
  auto tb = pb::decode<nav::VehicleTelemetryUpdate>(pb::encode(t));
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(*tb, t);
}

// Every prefix of a valid message decodes or fails cleanly.
TEST(ProtoRoundTrip, TruncatedInputsFailCleanly) {
  std::mt19937_64 rng(7);
  pb::StartNavigationRequest s;
  s.initial_route = random_response(rng, 20);
  s.initial_route->legs.push_back({1, 2, 3, 4, 5, "start", "end"});
  // The value 1 << 20 needs a three-byte varint, which gives the loop more places to cut inside a
  // value.
  s.initial_route->osm_node_ids = {-1, 1, 1 << 20};
  auto bytes = pb::encode(s);
  int failures = 0;
  // Decodes every proper prefix, from length 0 up to one byte short. The empty prefix is itself a
  // valid message.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = pb::decode<pb::StartNavigationRequest>(std::span<const std::uint8_t>(bytes.data(), n));
    if (!r.ok()) {
      ++failures;
      // rfind with position 0 returning 0 means the text starts with the standard prefix.
      EXPECT_EQ(r.error().display().rfind("failed to decode Protobuf message: ", 0), 0u);
    }
  }
  // At least one cut must land inside a value or nested record and fail.
  EXPECT_GT(failures, 0);
  // The untruncated bytes still decode, which shows that the failures come from cutting the input.
  EXPECT_TRUE(pb::decode<pb::StartNavigationRequest>(bytes).ok());
}

}  // namespace
