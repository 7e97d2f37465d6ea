#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text = support::text;

// Well-formed UTF-8 is what the wire decoder, the vehicle YAML reader and the charger
// JSON reader accept; each row is one rule of it. The long rows put the offending
// byte after a run of ASCII that is checked eight bytes at a time.
TEST(Text, ValidUtf8FollowsUnicodesRules) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong '/'
      {"\xF0\x80\x80\xAF", false},                     // overlong '/'
      {"\xED\xA0\x80", false},                         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                                 // continuation without a lead
      {"\xE2\x82", false},                             // cut short
      {"0123456789abcdef\xC3", false},
      {"0123456789abcdef\xC3\xA9", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// One U+FFFD per longest prefix of a sequence, as shown for file names in messages.
TEST(Text, LossyDisplayReplacesEachMaximalPrefixOnce) {
  struct Case {
    std::string_view bytes, shown;
  };
  constexpr Case kCases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x9F\x98z", "a\xEF\xBF\xBDz"},                      // three bytes of a four-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // no sequence starts with C0
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // ED takes no A0
      {"\xFF/x", "\xEF\xBF\xBD/x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(text::utf8_lossy(c.bytes), c.shown) << testing::PrintToString(c.bytes);
}

// Forced-stop labels and plug texts lose Unicode white space at both ends; the log
// filter loses only ASCII white space. Malformed bytes are never white space.
TEST(Text, TrimsUnicodeOrAsciiWhiteSpace) {
  struct Case {
    std::string_view in, unicode, ascii;
  };
  constexpr Case kCases[] = {
      {" \t type2 \r\n", "type2", "type2"},
      {"\xE3\x80\x80Lunch stop\xC2\xA0\xE2\x80\xAF", "Lunch stop", "\xE3\x80\x80Lunch stop\xC2\xA0\xE2\x80\xAF"},
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x81\x9F", "x", "\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x81\x9F"},
      {"\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B"},  // U+200B is not
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
      {"\x85 x \xA0", "\x85 x \xA0", "\x85 x \xA0"},                    // nor a stray continuation byte
      {" \v\f ", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(text::trim_white_space(c.in), c.unicode) << testing::PrintToString(c.in);
    EXPECT_EQ(text::trim_ascii_space(c.in), c.ascii) << testing::PrintToString(c.in);
  }
}

TEST(Text, AsciiCaseMappingLeavesOtherBytes) {
  EXPECT_EQ(text::to_ascii_lower("Type2 \xC3\x84 HTTP"), "type2 \xC3\x84 http");
  EXPECT_EQ(text::ascii_upper('z'), 'Z');
  EXPECT_EQ(text::ascii_upper('{'), '{');
  EXPECT_EQ(text::ascii_lower('@'), '@');
  EXPECT_EQ(text::ascii_lower('\xC4'), '\xC4');
}
