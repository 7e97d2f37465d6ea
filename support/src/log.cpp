/*
 * Filters, formats and writes log lines to standard output, and copies lines that pass the filter
 * into every Recording open on the calling thread. A Filter is a list of prefix/level directives
 * parsed from comma-separated text, and the longest matching prefix decides. The filter and colour
 * choice live in an immutable Logger published through an atomic pointer, so emit reads them
 * without a lock. Only the write to stdout is serialised. Each accepted line is recorded first,
 * then formatted with control characters escaped, then written whole.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>

#include "support/text.hpp"

namespace support::log {
namespace {

using support::text::trim_ascii_space;

// Matching is case-insensitive, so "WARN" and "warn" are the same. An unknown name gives nullopt,
// which makes Filter::parse reject the whole text.
std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = support::text::to_ascii_lower(s);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// An empty target is refused, so "=info" fails. So is any character outside letters, digits, '_',
// ':' and '-', so "a b=info" fails too.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

struct Logger {
  Filter filter = Filter::info();
  bool color = true;
};

std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_write_mutex;

// Until the first init, the fallback is used: a default Logger with the Info filter and colour on.
const Logger& logger() {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (!l) {
    static const Logger fallback{};
    return fallback;
  }
  return *l;
}

void install(Logger l) {
  // Loggers are installed rarely (start-up, tests); old ones are kept alive so a
  // concurrent reader never sees a freed object.
  static std::mutex m;
  static std::vector<std::unique_ptr<Logger>> all;
  std::lock_guard lock(m);
  all.push_back(std::make_unique<Logger>(std::move(l)));
  // This release store pairs with the acquire load in logger(), so a reader that sees the new
  // pointer also sees the fully built Logger.
  g_logger.store(all.back().get(), std::memory_order_release);
}

// Every name is padded to five characters so the columns line up. With the separating space this
// gives two spaces before " WARN" and " INFO".
const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "  OFF";
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

// The result looks like YYYY-MM-DDThh:mm:ss.uuuuuuZ in UTC. micros is the remainder below the
// whole second, so it always fits in six digits.
std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Appends text with its control characters (C0, DEL and C1) escaped, so that a
// message or value can neither start a line of its own nor reach the terminal as an
// escape sequence: "\n", "\r", "\t", else "\u{1b}" and the like. Other text,
// backslashes included, is appended as it is.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned code;
    std::size_t width = 1;
    if (b < 0x20 || b == 0x7F) {
      code = b;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+009F
      width = 2;
    } else {
      continue;
    }
    // The run of ordinary bytes before this control character is flushed first, so output order
    // matches input order.
    out.append(text, plain, i - plain);
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code); break;
    }
    // For a C1 character this skips its second byte. The next plain run starts just after the
    // escaped sequence.
    i += width - 1;
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

}  // namespace

// The text is split on commas and each part is trimmed. Empty parts such as in "info,,warn" are
// skipped, but text with no directive at all is refused. For example "info,x=debug" gives the
// directives {"", Info} and {"x", Debug}.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        trim_ascii_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Moving start past the end ends the loop after the last part. Text that ends in a comma runs
    // once more with an empty part, which is then skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A directive is a level or "prefix=level"; anything else makes the text invalid.
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.directives_.push_back({"", *lvl});
    } else {
      std::string_view target = trim_ascii_space(part.substr(0, eq));
      auto lvl = parse_level(trim_ascii_space(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Prefixes are compared as raw strings, so "ab" also matches target "abc::x". An empty prefix
    // matches every target. When prefixes are equally long, ">=" lets the later directive win.
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  if (!best) return false;
  // The message passes when it is not Off and its level is numerically at or below the chosen
  // directive's. With "debug,a::b=error", target "a::b::c" at Info picks a::b=error and is
  // refused.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

void init_from_env() {
  Filter filter = Filter::info();
  // A variable that does not parse is ignored silently, and the Info filter stays.
  if (const char* v = std::getenv(kFilterEnvVar)) {
    if (auto parsed = Filter::parse(v)) filter = std::move(*parsed);
  }
  const char* nc = std::getenv("NO_COLOR");
  // Colour is turned off only when NO_COLOR is set to a non-empty value.
  const bool color = !(nc && *nc);
  init(std::move(filter), color);
}

void init(Filter filter, bool color) { install(Logger{std::move(filter), color}); }

bool enabled(Level level, std::string_view target) { return logger().filter.enabled(level, target); }

namespace {

std::string format_fields(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields, bool color) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) {
    // The coloured form wraps each part in escape sequences. Removing them leaves exactly the
    // plain form: "timestamp LEVEL target: message name=value".
    line += "\x1b[2m" + timestamp() + "\x1b[0m ";
    line += level_color(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
    append_escaped(line, message);
    for (const auto& f : fields) {
      line += " \x1b[3m";
      line += f.name;
      line += "\x1b[0m\x1b[2m=\x1b[0m";
      append_escaped(line, f.value);
    }
  } else {
    line += timestamp();
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    append_escaped(line, message);
    for (const auto& f : fields) {
      line += ' ';
      line += f.name;
      line += '=';
      append_escaped(line, f.value);
    }
  }
  return line;
}

// The innermost recording open on this thread.
thread_local Recording* t_recording = nullptr;

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Logger& l = logger();
  if (!l.filter.enabled(level, target)) return;
  // An Event is built only when a recording is open on this thread. Lines the filter rejects were
  // already dropped above and are never recorded.
  if (t_recording) {
    Event event{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
    detail::record(event);
  }
  std::string line = format_fields(level, target, message, fields, l.color);
  line += '\n';
  // The lock is held for the whole loop, so lines from different threads never interleave. A short
  // write resumes where it stopped, EINTR is retried, and any other error drops the rest of the
  // line.
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void detail::record(const Event& event) {
  // The walk goes from the innermost recording outwards, so every recording open on the thread
  // receives its own copy.
  for (Recording* r = t_recording; r; r = r->outer_) r->events_.push_back(event);
}

// Recordings form a per-thread stack. The destructor restores outer_, so they must end in reverse
// order of creation, on the thread that created them.
Recording::Recording() : outer_(t_recording) { t_recording = this; }

Recording::~Recording() { t_recording = outer_; }

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  return format_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), color);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write_again(const Event& event) {
  std::vector<Field> fields;
  fields.reserve(event.fields.size());
  // The Fields view strings owned by event, which outlives the emit call. The line goes through
  // the filter again and into the open recordings as a new one.
  for (const auto& [name, value] : event.fields) fields.push_back({name, value});
  emit(event.level, event.target, event.message, fields);
}

}  // namespace support::log
