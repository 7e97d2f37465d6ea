// The server's command line and environment: parse_cli with an argument list, the
// environment and the terminal state taken from the bytes, then the listen address
// and the compute-node URL of every command line that parses, and the TORVO_LOG
// filter.
//
// Input: the first byte's two low bits say whether standard output and standard error
// are terminals; the rest is split at zero bytes into fields. The fields up to the
// first empty one are the arguments (the program path first); each later field is an
// environment variable: its first byte picks the name (kEnvNames, modulo their
// count), the rest is the value; the first field naming a variable sets it.
//
// Checks beyond the sanitizers:
// - every option's variable and NO_COLOR are looked up exactly once, no other name;
// - colour changes no decision, and no text once its colour codes are taken out;
// - an exit is a help (status 0, standard output) or an error (status 2, standard
//   error) with the usage line and the hint;
// - a command line that parses gives the same values when they are written back as
//   "--name=value" arguments and parsed again without an environment;
// - a listen address that parses parses again from its usual text to the same
//   address; a compute-node URL that parses has a lower-case scheme, a host, a port
//   of at most five digits up to 65535 and the authority they make up, and parses
//   again from them to the same endpoint; a URL that does not parse fails with one
//   of the documented texts;
// - a TORVO_LOG value parses exactly when it still parses with an empty directive
//   added, and then with the same decisions; a target that some level passes also
//   passes every less detailed level, and "off" passes nothing.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "common/require.hpp"
#include "grpc_h2/client.hpp"
#include "listen_address.hpp"
#include "support/log.hpp"

namespace {

namespace cli = torvo_router_server;
namespace slog = support::log;

constexpr std::array<std::string_view, 14> kEnvNames = {
    "TORVO_ROUTER_BUNDLE",          "TORVO_ROUTER_LISTEN",        "TORVO_ROUTER_GPS_MAX_AGE_MS",
    "TORVO_ROUTER_CAN_MAX_AGE_MS",  "TORVO_ROUTER_VEHICLE_YAML",  "TORVO_ROUTER_VEHICLE_NAME",
    "TORVO_ROUTER_CONFIG_DIR",      "TORVO_ROUTER_SPINE_GLOBAL_GRAPH", "TORVO_ROUTER_SPINE_OVERLAY",
    "TORVO_ROUTER_SPINE_MIN_TRIP_KM", "TORVO_ROUTER_COMPUTE_NODE", "TORVO_ROUTER_CHARGER_OVERLAY",
    "NO_COLOR",                     "TORVO_LOG"};
// What parse_cli looks up: every name above but TORVO_LOG.
constexpr std::size_t kLookedUp = kEnvNames.size() - 1;

struct Input {
  cli::Terminals terminals;
  std::vector<std::string> args;
  std::map<std::string_view, std::string> env;
};

Input split(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size == 0) return in;
  in.terminals.stdout_is_terminal = (data[0] & 1) != 0;
  in.terminals.stderr_is_terminal = (data[0] & 2) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bool in_env = false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\0', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view field = rest.substr(start, end - start);
    start = end + 1;
    if (!in_env) {
      if (field.empty()) {
        in_env = true;
      } else {
        in.args.emplace_back(field);
      }
    } else if (!field.empty()) {
      const std::string_view name = kEnvNames[static_cast<unsigned char>(field[0]) % kEnvNames.size()];
      in.env.try_emplace(name, field.substr(1));
    }
  }
  return in;
}

// Runs parse_cli on `env`, counting the look-ups of each name.
cli::CliOutcome parse(const std::vector<std::string>& args, const std::map<std::string_view, std::string>& env,
                      cli::Terminals terminals) {
  std::map<std::string, int> lookups;
  const cli::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    ++lookups[std::string(name)];
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  cli::CliOutcome outcome = cli::parse_cli(args, lookup, terminals);
  FUZZ_REQUIRE(lookups.size() == kLookedUp);
  for (std::size_t i = 0; i < kLookedUp; ++i) {
    const auto it = lookups.find(std::string(kEnvNames[i]));
    FUZZ_REQUIRE(it != lookups.end() && it->second == 1);
  }
  return outcome;
}

// The text without the colour codes that the parser writes.
std::string without_colour(std::string_view text) {
  static constexpr std::string_view kCodes[] = {"\x1b[1m", "\x1b[4m", "\x1b[31m", "\x1b[33m", "\x1b[0m"};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool code = false;
    for (const std::string_view c : kCodes) {
      if (text.substr(i, c.size()) == c) {
        i += c.size();
        code = true;
        break;
      }
    }
    if (!code) out += text[i++];
  }
  return out;
}

void check_exit(const cli::CliExit& done) {
  FUZZ_REQUIRE(done.status == 0 || done.status == 2);
  FUZZ_REQUIRE(done.to_stdout == (done.status == 0));
  const std::string plain = without_colour(done.text);
  if (done.status == 0) {
    FUZZ_REQUIRE(plain.starts_with("Usage: "));
    FUZZ_REQUIRE(plain.ends_with("  -h, --help\n          Print help\n"));
  } else {
    FUZZ_REQUIRE(plain.starts_with("error: "));
    FUZZ_REQUIRE(plain.find("\n\nUsage: ") != std::string::npos);
    FUZZ_REQUIRE(plain.ends_with(" [OPTIONS]\n\nFor more information, try '--help'.\n"));
  }
}

// A number as the command line takes it back: the shortest exact form, with
// infinities written as a decimal beyond the range of a double.
std::string number_text(double v) {
  if (std::isinf(v)) return v > 0 ? "1e999" : "-1e999";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::vector<std::string> written_back(const cli::Cli& c) {
  std::vector<std::string> args = {"torvo-router-server"};
  auto add = [&](std::string_view name, const std::string& value) {
    args.push_back("--" + std::string(name) + "=" + value);
  };
  if (c.bundle) add("bundle", c.bundle->string());
  add("listen", c.listen);
  add("gps-max-age-ms", std::to_string(c.gps_max_age_ms));
  add("can-max-age-ms", std::to_string(c.can_max_age_ms));
  if (c.allow_missing_can) args.emplace_back("--allow-missing-can");
  if (c.distance_only) args.emplace_back("--distance-only");
  if (c.vehicle_yaml) add("vehicle-yaml", c.vehicle_yaml->string());
  if (c.vehicle_name) add("vehicle-name", *c.vehicle_name);
  add("config-dir", c.config_dir.string());
  if (c.spine_global_graph) add("spine-global-graph", c.spine_global_graph->string());
  if (c.spine_overlay) add("spine-overlay", c.spine_overlay->string());
  add("spine-min-trip-km", number_text(c.spine_min_trip_km));
  add("compute-node", c.compute_node);
  if (c.charger_overlay) add("charger-overlay", c.charger_overlay->string());
  return args;
}

bool same_number(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

void check_listen(std::string_view text) {
  const auto addr = cli::parse_listen(text);
  if (!addr) return;
  const std::string usual = addr->text();
  const auto again = cli::parse_listen(usual);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->ip == addr->ip && again->port == addr->port);
  FUZZ_REQUIRE(again->text() == usual);
}

void check_endpoint(std::string_view text) {
  const auto ep = grpc_h2::parse_endpoint(text);
  if (!ep.ok()) {
    static constexpr std::string_view kReasons[] = {"empty string",      "uri too long", "invalid uri character",
                                                    "invalid scheme",    "invalid authority",
                                                    "invalid port",      "invalid format"};
    const std::string message = ep.error().message();
    bool known = false;
    for (const std::string_view r : kReasons) known |= message == r;
    FUZZ_REQUIRE(known);
    return;
  }
  FUZZ_REQUIRE(ep->scheme.empty() == (text.find("://") == std::string_view::npos));
  for (const char c : ep->scheme) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  FUZZ_REQUIRE(!ep->host.empty());
  FUZZ_REQUIRE(ep->port.size() <= 5);
  for (const char c : ep->port) FUZZ_REQUIRE(c >= '0' && c <= '9');
  if (!ep->port.empty()) FUZZ_REQUIRE(std::stoul(ep->port) <= 65535);
  const bool bracketed = ep->authority.starts_with('[');
  const std::string authority =
      (bracketed ? "[" + ep->host + "]" : ep->host) + (ep->port.empty() ? "" : ":" + ep->port);
  FUZZ_REQUIRE(ep->authority == authority);
  const std::string rebuilt = ep->scheme.empty() ? authority : ep->scheme + "://" + authority;
  const auto again = grpc_h2::parse_endpoint(rebuilt);
  FUZZ_REQUIRE(again.ok());
  FUZZ_REQUIRE(again->scheme == ep->scheme && again->host == ep->host && again->port == ep->port &&
               again->authority == ep->authority);
}

// Targets to ask a filter about: a few fixed ones, and each directive's prefix with
// something after it and with its last byte taken off.
std::vector<std::string> filter_targets(std::string_view text) {
  std::vector<std::string> targets = {"", "torvo_router_server", "grpc_h2::server", "torvo_router::telemetry_sub"};
  std::size_t start = 0;
  while (start <= text.size() && targets.size() < 64) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = text.substr(start, comma - start);
    start = comma + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view prefix = part.substr(0, eq);
    while (!prefix.empty() && (prefix.front() == ' ' || prefix.front() == '\t')) prefix.remove_prefix(1);
    while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.remove_suffix(1);
    targets.emplace_back(prefix);
    targets.push_back(std::string(prefix) + "::x");
    if (!prefix.empty()) targets.emplace_back(prefix.substr(0, prefix.size() - 1));
  }
  return targets;
}

void check_filter(std::string_view text) {
  constexpr slog::Level kLevels[] = {slog::Level::Off,  slog::Level::Error, slog::Level::Warn,
                                    slog::Level::Info, slog::Level::Debug, slog::Level::Trace};
  const auto filter = slog::Filter::parse(text);
  const auto with_empty = slog::Filter::parse(std::string(text) + ",");
  FUZZ_REQUIRE(filter.has_value() == with_empty.has_value());
  if (!filter) return;
  for (const std::string& target : filter_targets(text)) {
    FUZZ_REQUIRE(!filter->enabled(slog::Level::Off, target));
    bool previous = true;
    for (const slog::Level level : kLevels) {
      const bool on = filter->enabled(level, target);
      FUZZ_REQUIRE(on == with_empty->enabled(level, target));
      if (level != slog::Level::Off) {
        FUZZ_REQUIRE(previous || !on);
        previous = on;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = split(data, size);
  const cli::CliOutcome outcome = parse(in.args, in.env, in.terminals);
  const cli::CliOutcome plain = parse(in.args, in.env, cli::Terminals{});
  FUZZ_REQUIRE(outcome.index() == plain.index());
  if (const auto* done = std::get_if<cli::CliExit>(&outcome)) {
    const auto& plain_done = std::get<cli::CliExit>(plain);
    check_exit(*done);
    check_exit(plain_done);
    FUZZ_REQUIRE(done->status == plain_done.status && done->to_stdout == plain_done.to_stdout);
    FUZZ_REQUIRE(without_colour(done->text) == without_colour(plain_done.text));
  } else {
    const cli::Cli& parsed = std::get<cli::Cli>(outcome);
    FUZZ_REQUIRE(parsed == std::get<cli::Cli>(plain));
    const cli::CliOutcome again = parse(written_back(parsed), {}, cli::Terminals{});
    const cli::Cli* back = std::get_if<cli::Cli>(&again);
    FUZZ_REQUIRE(back != nullptr);
    FUZZ_REQUIRE(*back == parsed);
    // Doubles compare by value: the sign of a zero is checked on its own.
    FUZZ_REQUIRE(same_number(back->spine_min_trip_km, parsed.spine_min_trip_km));
    check_listen(parsed.listen);
    check_endpoint(parsed.compute_node);
  }
  // The parsers on their own, also for values that the command line above refused.
  for (const std::string& arg : in.args) {
    check_listen(arg);
    check_endpoint(arg);
  }
  if (const auto it = in.env.find("TORVO_LOG"); it != in.env.end()) check_filter(it->second);
  return 0;
}
