/*
 * Tests log filter parsing and matching, the plain and coloured line layouts, escaping of control
 * characters, and per-thread recordings. The line tests call format_line directly, so nothing is
 * written. The recording test installs a global filter and restores the Info filter at the end.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using support::log::Filter;
using support::log::Level;

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  // A longer matching prefix overrides the bare level, whether it is stricter or looser. A level
  // alone applies to targets no prefix matches, and level names ignore case.
  const Case cases[] = {
      {"info", Level::Info, "brevane_routing::graph", true},
      {"info", Level::Debug, "brevane_routing::graph", false},
      {"warn", Level::Info, "torvo_router_server", false},
      {"warn", Level::Warn, "torvo_router_server", true},
      {"info,brevane_routing=debug", Level::Debug, "brevane_routing::router", true},
      {"info,brevane_routing=debug", Level::Debug, "torvo_router::spine", false},
      {"debug,torvo_router::nav_session=error", Level::Info, "torvo_router::nav_session", false},
      {"debug,torvo_router::nav_session=error", Level::Info, "torvo_router::spine", true},
      {"off", Level::Error, "x", false},
      {"torvo_router=warn", Level::Warn, "torvo_router::telemetry_sub", true},
      {"torvo_router=warn", Level::Info, "brevane_routing::graph", false},
      {"WARN", Level::Warn, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
}

TEST(LogFilter, UnparsableTextsAreRefused) {
  // These are refused in turn: no directive, an unknown level, an unknown second directive, a
  // level part "b=c", a level that is not one of the six names, an empty target, and a space in
  // the target.
  for (const char* text : {"", "loud", "debug,verbose", "a=b=c", "x=verbose", "=info", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(LogLine, PlainFormat) {
  auto line = support::log::format_line(Level::Warn, "torvo_router_server", "charger overlay missing",
                                        {{"path", "/tmp/c.json"}}, false);
  std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN torvo_router_server: charger overlay missing path=/tmp/c.json$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, ColouredFormatKeepsTextInOrder) {
  auto line = support::log::format_line(Level::Info, "t::m", "hello", {{"addr", "0.0.0.0:1"}}, true);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  // Removing every escape sequence must leave text in the plain layout.
  std::string stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  std::regex re(R"(^\S+Z  INFO t::m: hello addr=0\.0\.0\.0:1$)");
  EXPECT_TRUE(std::regex_match(stripped, re)) << stripped;
}

// A message or value cannot forge a line of its own or send escape sequences to the
// terminal: control characters (C0, DEL, C1) are escaped, other text is kept.
TEST(LogLine, ControlCharactersAreEscaped) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"x\n2026-01-01T00:00:00.000000Z  WARN torvo_router_server: forged\x1b[31m",
       "x\\n2026-01-01T00:00:00.000000Z  WARN torvo_router_server: forged\\u{1b}[31m"},
      {"a\rb\tc\x01" "d\x7f", "a\\rb\\tc\\u{1}d\\u{7f}"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\x9f end", "c1 \\u{85} \\u{9b} \\u{9f} end"},
      {"ordinary: caf\xc3\xa9 \xc2\xa0 \\n \"q\" \xe2\x9a\xa1", "ordinary: caf\xc3\xa9 \xc2\xa0 \\n \"q\" \xe2\x9a\xa1"},
      {std::string("nul\0", 4), "nul\\u{0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool color : {false, true}) {
      const std::string line = support::log::format_line(Level::Info, "t::m", c.text, {{"label", c.text}}, color);
      const std::string stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
      // The comparison starts at " INFO ", skipping the timestamp, and covers both the message and
      // the field value.
      EXPECT_EQ(stripped.substr(stripped.find(" INFO ")), " INFO t::m: " + c.shown + " label=" + c.shown);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (!color) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
      }
    }
  }
}

// A recording keeps what its thread writes past the filter, in order, and every
// recording open at the time gets it; a line written again is kept like a new one.
TEST(LogRecording, KeepsThisThreadsLinesForWritingAgain) {
  using support::log::Event;
  support::log::init(*Filter::parse("info,quiet=warn"), false);
  support::log::Recording outer;
  std::vector<Event> inner_events;
  {
    support::log::Recording inner;
    support::log::info("t::a", "first {}", 1);
    // quiet=warn rejects this Info line, so it is never recorded.
    support::log::info("quiet::x", "filtered out");
    support::log::write(Level::Warn, "t::b", "second", {{"path", "/x"}});
    // The other thread has no recording open, so this line is written but recorded nowhere.
    std::thread([] { support::log::info("t::c", "another thread"); }).join();
    // take hands over the kept events and empties the recording, as the final check on outer
    // confirms.
    inner_events = inner.take();
  }
  const std::vector<Event> expected = {{Level::Info, "t::a", "first 1", {}},
                                       {Level::Warn, "t::b", "second", {{"path", "/x"}}}};
  EXPECT_EQ(inner_events, expected);
  support::log::info("t::d", "after the inner one");
  // Lines written again pass the filter and reach the outer recording a second time, so outer
  // holds them twice.
  for (const Event& e : inner_events) support::log::write_again(e);
  std::vector<Event> outer_expected = expected;
  outer_expected.push_back({Level::Info, "t::d", "after the inner one", {}});
  outer_expected.insert(outer_expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(outer.take(), outer_expected);
  EXPECT_TRUE(outer.take().empty());
  // Restores the Info filter so later tests do not inherit "quiet=warn".
  support::log::init(Filter::info(), false);
}
