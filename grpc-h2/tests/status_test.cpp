/*
 * Unit tests of the gRPC helpers that need no server: parsing and formatting of grpc-timeout
 * values, percent-encoding of status messages, the length-prefixed message framing and its
 * Deframer, and status code names. Each test calls the free functions or a fresh Deframer directly
 * and compares the results with fixed values. The timeout format test also checks that formatting
 * and then parsing gives back a duration no shorter than the one it started with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "grpc_h2/framing.hpp"
#include "grpc_h2/status.hpp"

namespace grpc = grpc_h2;
using namespace std::chrono_literals;

TEST(GrpcTimeout, ParsesEveryUnitAndRefusesMalformedValues) {
  const struct {
    const char* text;
    // An empty optional means the text must be refused; the cases show that the unit letter is
    // case-sensitive ("5s" fails) and that eight digits pass while nine ("123456789S") fail.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"1H", 1h},          {"2M", 2min},       {"3S", 3s},        {"40m", 40ms}, {"5u", 5us},
      {"6n", 6ns},         {"0S", 0s},         {"99999999S", 99999999s},
      {"", std::nullopt},  {"S", std::nullopt}, {"5", std::nullopt}, {"5s", std::nullopt},
      {"123456789S", std::nullopt}, {"-1S", std::nullopt}, {"+1S", std::nullopt}, {" 1S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grpc::parse_grpc_timeout(c.text), c.want) << c.text;
  // Far deadlines saturate instead of overflowing.
  EXPECT_EQ(grpc::parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
}

TEST(GrpcTimeout, FormatRoundsUpToAUnitThatFits) {
  // 250 ms is 250000000 ns, nine digits, which is too many, so the value moves to microseconds,
  // where 250000 fits.
  EXPECT_EQ(grpc::format_grpc_timeout(250ms), "250000u");
  EXPECT_EQ(grpc::format_grpc_timeout(100s), "100000m");
  // 100000000001 ns is 100000000.001 us, which rounds up to a nine-digit count; in milliseconds it
  // is 100000.000001, which rounds up to 100001.
  EXPECT_EQ(grpc::format_grpc_timeout(std::chrono::nanoseconds(100'000'000'001)), "100001m");
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(999us),
                                     std::chrono::nanoseconds(3s), std::chrono::nanoseconds(5000s),
                                     std::chrono::nanoseconds(36'000'000'000'000'000)}) {
    const auto back = grpc::parse_grpc_timeout(grpc::format_grpc_timeout(d));
    ASSERT_TRUE(back);
    // Formatting rounds up, so a value that comes back may be longer than the original but never
    // shorter.
    EXPECT_GE(*back, d);
  }
}

TEST(GrpcMessage, PercentEncodingEscapesExactlyTheListedBytes) {
  EXPECT_EQ(grpc::percent_encode_message("initial_route required"), "initial_route%20required");
  EXPECT_EQ(grpc::percent_encode_message("\"#<>?`{}"), "%22%23%3C%3E%3F%60%7B%7D");
  // A '%' is left as it is, which is why decoding can change text that has a '%' before two hex
  // digits.
  EXPECT_EQ(grpc::percent_encode_message("50% ok: a/b=c;d!~'()[]"), "50%%20ok:%20a/b=c;d!~'()[]");
  EXPECT_EQ(grpc::percent_encode_message(std::string("\x00\x1f\x7f\xc3\xa9", 5)), "%00%1F%7F%C3%A9");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Decoding undoes encoding, except for a literal '%' that happens to precede two hex digits.
  EXPECT_EQ(grpc::percent_decode_message(grpc::percent_encode_message(all)), all);
  // A '%' that is not followed by two hex digits stays literal when decoded.
  EXPECT_EQ(grpc::percent_decode_message("100%"), "100%");
  EXPECT_EQ(grpc::percent_decode_message("%zz%4"), "%zz%4");
}

TEST(GrpcFraming, DeframerSplitsMessagesFedByteByByte) {
  std::string body;
  ASSERT_TRUE(grpc::append_frame(body, "hello"));
  ASSERT_TRUE(grpc::append_frame(body, ""));
  ASSERT_TRUE(grpc::append_frame(body, std::string(70000, 'x')));
  grpc::Deframer d;
  std::vector<std::string> got;
  std::string m;
  // Feeding one byte at a time splits the prefix and the payload at every possible point.
  for (char c : body) {
    d.feed(std::string_view(&c, 1));
    while (d.next(m) == grpc::Deframer::Step::Message) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "hello");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(70000, 'x'));
  EXPECT_FALSE(d.mid_frame());
  // Two bytes of a new prefix leave the Deframer mid-frame and asking for more.
  d.feed(std::string_view("\0\0", 2));
  EXPECT_EQ(d.next(m), grpc::Deframer::Step::NeedMore);
  EXPECT_TRUE(d.mid_frame());
}

TEST(GrpcFraming, LimitIsCheckedOnThePrefixAndFlagsAreReported) {
  std::uint8_t prefix[5];
  std::string m;
  // 4194304 bytes is the 4 MiB limit, which is inclusive, so the Deframer waits for the payload
  // instead of refusing it.
  grpc::encode_frame_prefix(prefix, 4194304);
  grpc::Deframer ok;
  ok.feed(std::string_view(reinterpret_cast<const char*>(prefix), 5));
  EXPECT_EQ(ok.next(m), grpc::Deframer::Step::NeedMore);  // exactly the limit: waits for the bytes

  // One byte over the limit is refused from the prefix alone, before any payload arrives.
  grpc::encode_frame_prefix(prefix, 4194305);
  grpc::Deframer big;
  big.feed(std::string_view(reinterpret_cast<const char*>(prefix), 5));
  EXPECT_EQ(big.next(m), grpc::Deframer::Step::TooLarge);
  EXPECT_EQ(big.length(), 4194305u);

  // The third argument sets the flag byte; a flag of 2 is reported as BadFlag.
  grpc::encode_frame_prefix(prefix, 1, 2);
  grpc::Deframer flagged;
  flagged.feed(std::string_view(reinterpret_cast<const char*>(prefix), 5));
  EXPECT_EQ(flagged.next(m), grpc::Deframer::Step::BadFlag);
  EXPECT_EQ(flagged.flag(), 2);
}

TEST(GrpcStatus, NamesAndParsing) {
  EXPECT_EQ(grpc::status_code_name(grpc::StatusCode::OutOfRange), "OUT_OF_RANGE");
  // A code with no name, such as 99, maps to UNKNOWN.
  EXPECT_EQ(grpc::status_code_name(static_cast<grpc::StatusCode>(99)), "UNKNOWN");
  EXPECT_EQ(grpc::parse_status_code("12"), 12u);
  EXPECT_EQ(grpc::parse_status_code(""), std::nullopt);
  EXPECT_EQ(grpc::parse_status_code("1x"), std::nullopt);
  EXPECT_EQ(grpc::describe(grpc::Status(grpc::StatusCode::Unavailable, "down")),
            "status: UNAVAILABLE (14), message: \"down\"");
}
