// Leveled log events with a target (the emitting module's path) and named fields.
// One line per event on standard output:
//   <RFC 3339 UTC timestamp> <LEVEL> <target>: <message> name=value ...
// The filter comes from the TORVO_LOG environment variable: comma-separated
// directives, each "level" or "target-prefix=level"; unset or unparsable means "info".
// ANSI colours unless NO_COLOR is set to a non-empty value.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterEnvVar = "TORVO_LOG";

struct Field {
  std::string_view name;
  std::string value;
};

// A parsed filter: the most specific (longest) matching target prefix decides.
class Filter {
 public:
  // Returns nothing when the text is not a valid filter.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Reads TORVO_LOG and NO_COLOR and installs the process-wide logger.
void init_from_env();
// Installs an explicit filter and colour choice (tests).
void init(Filter filter, bool color);

bool enabled(Level level, std::string_view target);

// Formats one line without the trailing newline (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Writes one event if the filter lets it pass; whole lines never interleave.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// One event as it was written.
struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value
  bool operator==(const Event&) const = default;
};

namespace detail {
// Hands an event to every recording open on this thread.
void record(const Event& event);
}  // namespace detail

// While it lives, keeps every event that this thread writes and the filter lets pass,
// oldest first, so that work whose result is kept can have its lines written again
// where the result is used again (write_again). Recordings nest: an event goes to
// every recording open on the thread. Create and destroy on the same thread.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The events kept so far; the recording goes on, empty.
  std::vector<Event> take() { return std::move(events_); }

 private:
  friend void detail::record(const Event& event);
  Recording* outer_;
  std::vector<Event> events_;
};

// Writes a recorded event once more (stamped with the present time), if the filter
// lets it pass; recordings open on this thread keep it too.
void write_again(const Event& event);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace support::log
