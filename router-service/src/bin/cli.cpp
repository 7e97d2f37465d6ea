// A small parser of our own rather than a general command-line library: every
// library default would have to be undone here (environment values read as unset
// when empty, integers with signs and base prefixes, values attached to flags,
// repeated options, its own exit codes and messages), and some cannot be undone
// ("--listen --distance-only" taking "--distance-only" as the address).
#include "cli.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "support/gcc_warnings.hpp"

namespace torvo_router_server {
namespace {

// How a raw value converts: Path keeps any non-empty string, Text keeps any string, U64 takes
// plain decimal digits, F64 takes a decimal float, and Flag takes no value at all (it is true when
// given, false otherwise).
enum class Kind { Path, Text, U64, F64, Flag };

// One row per option. parse_cli fills each value from the first of these sources that has one: the
// command line, then the environment variable, then false for a flag, then the default.
struct OptionSpec {
  std::string_view name;        // the long name without its two hyphens
  std::string_view value_name;  // empty for flags
  Kind kind;
  std::string_view env;            // empty: no environment variable
  std::string_view help;           // empty: no help text
  const char* default_value;       // nullptr: no default
  bool optional;                   // the field may stay absent
  std::string_view field;          // the field's name, for the required-value message
};

// Declaration order of Cli, which is also the order of the help text.
enum Index : std::size_t {
  // These enumerators index kOptions and the per-option arrays in parse_cli, so each row of
  // kOptions must sit at the position of its enumerator; a new option needs both, in the same
  // place.
  kBundle,
  kListen,
  kGpsMaxAgeMs,
  kCanMaxAgeMs,
  kAllowMissingCan,
  kDistanceOnly,
  kVehicleYaml,
  kVehicleName,
  kConfigDir,
  kSpineGlobalGraph,
  kSpineOverlay,
  kSpineMinTripKm,
  kComputeNode,
  kChargerOverlay,
  kOptionCount,
};

// With these rows, every option not marked optional is either a flag or has a default that
// converts, so after filling every such option holds a value; the dereferences that build Cli rely
// on that.
constexpr std::array<OptionSpec, kOptionCount> kOptions{{
    {"bundle", "BUNDLE", Kind::Path, "TORVO_ROUTER_BUNDLE",
     "(Legacy) directory with `ch_manifest.json` — no longer used; spine overlay is required", nullptr,
     true, "bundle"},
    {"listen", "LISTEN", Kind::Text, "TORVO_ROUTER_LISTEN", "", "0.0.0.0:50052", false, "listen"},
    {"gps-max-age-ms", "GPS_MAX_AGE_MS", Kind::U64, "TORVO_ROUTER_GPS_MAX_AGE_MS", "", "120000", false,
     "gps_max_age_ms"},
    {"can-max-age-ms", "CAN_MAX_AGE_MS", Kind::U64, "TORVO_ROUTER_CAN_MAX_AGE_MS", "", "300000", false,
     "can_max_age_ms"},
    {"allow-missing-can", "", Kind::Flag, "",
     "Allow requests without `vehicle_can_snapshot_unix_ms` (development only)", nullptr, false,
     "allow_missing_can"},
    {"distance-only", "", Kind::Flag, "",
     "Use shortest **distance** on corridor + CH instead of default EV energy profile", nullptr, false,
     "distance_only"},
    {"vehicle-yaml", "VEHICLE_YAML", Kind::Path, "TORVO_ROUTER_VEHICLE_YAML",
     "Load [`EvConfig`](brevane_routing::config::EvConfig) from this YAML file (overrides "
     "`--vehicle-name`)",
     nullptr, true, "vehicle_yaml"},
    {"vehicle-name", "VEHICLE_NAME", Kind::Text, "TORVO_ROUTER_VEHICLE_NAME",
     "Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `miravan`)", nullptr, true,
     "vehicle_name"},
    {"config-dir", "CONFIG_DIR", Kind::Path, "TORVO_ROUTER_CONFIG_DIR",
     "Base directory for `--vehicle-name` (default: `config` next to cwd)", "config", false, "config_dir"},
    {"spine-global-graph", "SPINE_GLOBAL_GRAPH", Kind::Path, "TORVO_ROUTER_SPINE_GLOBAL_GRAPH",
     "Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`)", nullptr, true,
     "spine_global_graph"},
    {"spine-overlay", "SPINE_OVERLAY", Kind::Path, "TORVO_ROUTER_SPINE_OVERLAY",
     "`spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`)", nullptr, true,
     "spine_overlay"},
    {"spine-min-trip-km", "SPINE_MIN_TRIP_KM", Kind::F64, "TORVO_ROUTER_SPINE_MIN_TRIP_KM",
     "Minimum great-circle trip length (km) to try spine-first (default 80)", "80", false,
     "spine_min_trip_km"},
    {"compute-node", "COMPUTE_NODE", Kind::Text, "TORVO_ROUTER_COMPUTE_NODE",
     "compute-node gRPC address for GPS + vehicle telemetry subscription", kDefaultComputeNode.data(),
     false, "compute_node"},
    {"charger-overlay", "CHARGER_OVERLAY", Kind::Path, "TORVO_ROUTER_CHARGER_OVERLAY",
     "`charger-overlay.json` for charge stop planning (optional)", nullptr, true, "charger_overlay"},
}};

// Text and paths are held as strings until they move into Cli.
using Value = std::variant<std::string, std::uint64_t, double, bool>;

// ANSI styles, or nothing when the output is not coloured.
struct Style {
  // Set per stream from NO_COLOR and whether that stream is a terminal.
  bool on = false;
  std::string header(std::string_view s) const { return wrap("\x1b[1m\x1b[4m", s); }
  std::string literal(std::string_view s) const { return wrap("\x1b[1m", s); }
  std::string error_label(std::string_view s) const { return wrap("\x1b[1m\x1b[31m", s); }
  std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }

 private:
  // With styling on, the text is framed by the style's code and the reset sequence, so
  // literal("--help") gives ESC[1m--help ESC[0m; with it off, the text comes back unchanged.
  std::string wrap(std::string_view code, std::string_view s) const {
    if (!on) return std::string(s);
    std::string out(code);
    out += s;
    out += "\x1b[0m";
    return out;
  }
};

// With styling off and program "torvo", this gives "Usage: torvo [OPTIONS]".
std::string usage_line(const Style& style, std::string_view program) {
  return style.header("Usage:") + " " + style.literal(program) + " [OPTIONS]";
}

// "--listen <LISTEN>" or "--distance-only", as errors name an option.
std::string option_display(const Style& style, const OptionSpec& spec) {
  // Flags show no value placeholder because they never take one.
  std::string text = "--" + std::string(spec.name);
  if (spec.kind != Kind::Flag) text += " <" + std::string(spec.value_name) + ">";
  return style.literal(text);
}

// GCC 12 sees an overlapping copy inside "literal" + std::string where there is none.
TORVO_GCC_IGNORE_BEGIN("-Wrestrict")
std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }
TORVO_GCC_IGNORE_END

CliExit error_exit(const Style& style, std::string_view program, const std::string& message) {
  // Status 2 and false for the stdout field, so Cli::parse writes this to stderr and exits with 2.
  std::string text = style.error_label("error:") + " " + message + "\n\n";
  text += usage_line(style, program) + "\n\n";
  text += "For more information, try '" + style.literal("--help") + "'.\n";
  return CliExit{2, false, std::move(text)};
}

// Status 0 and true for the stdout field, so help goes to stdout. Each option gets a name line,
// then one indented line joining its help, its variable with the current value, and its default.
// Options with none of the three get no second line.
CliExit help_exit(const Style& style, std::string_view program,
                  const std::array<std::optional<std::string>, kOptionCount>& env_values) {
  constexpr std::string_view kHelpIndent = "          ";
  std::string text = usage_line(style, program) + "\n\n" + style.header("Options:") + "\n";
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& spec = kOptions[i];
    text += "      " + style.literal("--" + std::string(spec.name));
    if (spec.kind != Kind::Flag) text += " <" + std::string(spec.value_name) + ">";
    text += "\n";
    std::vector<std::string> parts;
    if (!spec.help.empty()) parts.emplace_back(spec.help);
    if (!spec.env.empty()) {
      parts.push_back("[env: " + std::string(spec.env) + "=" + env_values[i].value_or("") + "]");
    }
    if (spec.default_value != nullptr) parts.push_back("[default: " + std::string(spec.default_value) + "]");
    if (!parts.empty()) {
      text += kHelpIndent;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p != 0) text += " ";
        text += parts[p];
      }
      text += "\n";
    }
  }
  // -h and --help are handled before option lookup, so they are listed here and not in kOptions.
  text += "  " + style.literal("-h") + ", " + style.literal("--help") + "\n";
  text += std::string(kHelpIndent) + "Print help\n";
  return CliExit{0, true, std::move(text)};
}

// Plain decimal digits only: no sign, no base prefix, no spaces.
std::optional<std::string> to_u64(std::string_view text, std::uint64_t& out) {
  // The reason strings are returned as the text after "for '--option <NAME>': " in the error
  // message.
  if (text.empty()) return "cannot parse integer from empty string";
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10 in integer division. For
    // "18446744073709551616", the last step has value 1844674407370955161 and digit 6; the bound
    // is 1844674407370955160, so the number is rejected. With a final 5 the bound equals value,
    // and the result is the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "number too large to fit in target type";
    }
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// A decimal number: optional sign, digits with an optional fraction (or a fraction
// alone), optional exponent. Names such as "inf" or "nan" are not numbers here.
bool is_decimal_float(std::string_view t) {
  // Traced cases: "1.", ".5" and "-2e3" pass. "." fails with no mantissa digits, "1e" fails with
  // no exponent digits, and "1.5x" fails with leftover text.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Neither side of the point held a digit, which covers "", "+", "." and "e5".
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Any trailing character, a space included, makes the whole text invalid.
  return i == t.size();
}

std::optional<std::string> to_f64(std::string_view text, double& out) {
  if (text.empty()) return "cannot parse float from empty string";
  if (!is_decimal_float(text)) return "invalid float literal";
  // Rounded to nearest; beyond the range of a 64-bit float that is an infinity,
  // below it a subnormal or zero (the C locale's decimal point is the one in force).
  const std::string copy(text);
  // No end pointer is needed: the text was already checked to be one whole number.
  out = std::strtod(copy.c_str(), nullptr);
  return std::nullopt;
}

// Converts a raw value by the option's type; returns the reason when it does not convert.
std::optional<std::string> convert(const OptionSpec& spec, std::string_view raw, Value& out) {
  switch (spec.kind) {
    case Kind::Path:
      // Only paths reject the empty string; an empty Text value such as --listen= is accepted as
      // "".
      if (raw.empty()) return "a path must not be empty";
      out = std::string(raw);
      return std::nullopt;
    case Kind::Text:
      out = std::string(raw);
      return std::nullopt;
    case Kind::U64: {
      std::uint64_t v = 0;
      if (auto why = to_u64(raw, v)) return why;
      out = v;
      return std::nullopt;
    }
    case Kind::F64: {
      double v = 0.0;
      if (auto why = to_f64(raw, v)) return why;
      out = v;
      return std::nullopt;
    }
    case Kind::Flag:
      break;
  }
  // A flag has nothing to convert, so any value offered for one is refused with this reason.
  return "takes no value";
}

// Exact, case-sensitive match on the long name; there are no abbreviations. index is written only
// on a hit.
const OptionSpec* find_option(std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (kOptions[i].name == name) {
      index = i;
      return &kOptions[i];
    }
  }
  return nullptr;
}

// The last component of argv[0]: "/opt/bin/torvo" gives "torvo". A missing argv[0], or one ending
// in '/', falls back to kCommandName.
std::string_view program_name(std::span<const std::string> args) {
  if (args.empty()) return kCommandName;
  std::string_view path = args.front();
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? kCommandName : name;
}

// Path and Text values are always stored as std::string, so the get cannot throw. An absent value
// stays absent.
std::optional<std::filesystem::path> take_path(std::optional<Value>& v) {
  if (!v) return std::nullopt;
  return std::filesystem::path(std::get<std::string>(std::move(*v)));
}

std::optional<std::string> take_text(std::optional<Value>& v) {
  if (!v) return std::nullopt;
  return std::get<std::string>(std::move(*v));
}

}  // namespace

CliOutcome parse_cli(std::span<const std::string> args, const EnvLookup& env, Terminals terminals) {
  // Every variable is read here, once, also for options given on the command line:
  // the help shows their current values.
  std::array<std::optional<std::string>, kOptionCount> env_values;
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (!kOptions[i].env.empty()) env_values[i] = env(kOptions[i].env);
  }
  // Colour is off only when NO_COLOR is set to a non-empty value. NO_COLOR=1 disables it;
  // NO_COLOR= leaves it allowed.
  const std::optional<std::string> no_color = env("NO_COLOR");
  const bool colour_allowed = !no_color || no_color->empty();
  // Each stream is judged on its own, so help piped to a file stays plain while errors on a
  // terminal are coloured.
  const Style out_style{colour_allowed && terminals.stdout_is_terminal};
  const Style err_style{colour_allowed && terminals.stderr_is_terminal};
  const std::string_view program = program_name(args);

  // Errors use the stderr style because they go to stderr.
  auto fail = [&](const std::string& message) -> CliOutcome {
    return error_exit(err_style, program, message);
  };
  // The variable's name is appended only when the bad value came from the environment.
  auto invalid_value = [&](const OptionSpec& spec, std::string_view raw, const std::string& why,
                           std::string_view from_env) -> CliOutcome {
    std::string message = "invalid value " + err_style.invalid(in_quotes(raw)) + " for '" +
                          option_display(err_style, spec) + "'";
    if (!from_env.empty()) message += " from environment variable " + std::string(from_env);
    return fail(message + ": " + why);
  };

  std::array<std::optional<Value>, kOptionCount> values;
  bool options_ended = false;
  // Index 0 is the program name.
  for (std::size_t a = 1; a < args.size(); ++a) {
    const std::string& arg = args[a];
    // Nothing may follow "--", because no positional arguments exist; "-- x" and "-- --" both fail
    // here.
    if (options_ended) return fail("unexpected argument " + err_style.invalid(in_quotes(arg)) + " found");
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help returns as soon as it is seen. Earlier arguments must still be valid, but later ones
    // and all environment values are never checked.
    if (arg == "-h" || arg == "--help") return help_exit(out_style, program, env_values);
    // Single-dash forms such as "-v" are rejected, since -h is the only short option.
    if (arg.size() < 3 || arg[0] != '-' || arg[1] != '-') {
      return fail("unexpected argument " + err_style.invalid(in_quotes(arg)) + " found");
    }
    // The split is at the first '=': "--listen=a=b" gives the name "listen" and the value "a=b",
    // and "--listen=" gives an empty attached value.
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
    const std::optional<std::string_view> attached =
        eq == std::string::npos ? std::nullopt : std::optional(std::string_view(arg).substr(eq + 1));
    // A bare "--help" already returned above, so reaching this point means a value was attached.
    if (name == "help") {
      return fail("unexpected value " + err_style.invalid(in_quotes(*attached)) + " for '" +
                  err_style.literal("--help") + "' found; no more were expected");
    }
    std::size_t index = 0;
    const OptionSpec* spec = find_option(name, index);
    // "--=x" yields an empty name, which matches no option and is reported as an unexpected
    // argument.
    if (spec == nullptr) {
      return fail("unexpected argument " + err_style.invalid(in_quotes(arg)) + " found");
    }
    // Only the command line fills values during this loop, so this catches a repeated option and
    // not one also set in the environment.
    if (values[index]) {
      return fail("the argument '" + option_display(err_style, *spec) + "' cannot be used multiple times");
    }
    // "--distance-only=true" is refused: a flag never takes a value, attached or not.
    if (spec->kind == Kind::Flag) {
      if (attached) {
        return fail("unexpected value " + err_style.invalid(in_quotes(*attached)) + " for '" +
                    option_display(err_style, *spec) + "' found; no more were expected");
      }
      values[index] = true;
      continue;
    }
    std::string_view raw;
    if (attached) {
      raw = *attached;
    } else if (a + 1 < args.size()) {
      raw = args[++a];  // whatever it is, also "-5" or "--listen"
    } else {
      return fail("a value is required for '" + option_display(err_style, *spec) +
                  "' but none was supplied");
    }
    Value converted;
    // An empty from_env marks the value as coming from the command line.
    if (auto why = convert(*spec, raw, converted)) return invalid_value(*spec, raw, *why, "");
    values[index] = std::move(converted);
  }

  // The environment and the defaults apply only to options the command line left unset.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& spec = kOptions[i];
    if (values[i]) continue;
    if (env_values[i]) {
      Value converted;
      if (auto why = convert(spec, *env_values[i], converted)) {
        return invalid_value(spec, *env_values[i], *why, spec.env);
      }
      values[i] = std::move(converted);
    } else if (spec.kind == Kind::Flag) {
      values[i] = false;
    } else if (spec.default_value != nullptr) {
      Value converted;
      // A failing default gets a bare message with no option name; the current defaults all
      // convert.
      if (auto why = convert(spec, spec.default_value, converted)) return fail(*why);
      values[i] = std::move(converted);
    }
  }
  // This runs after every source has been applied, so a default or a variable satisfies the
  // requirement.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (!kOptions[i].optional && !values[i]) {
      return fail("the following required argument was not provided: " + std::string(kOptions[i].field));
    }
  }

  // Each get matches the kind in kOptions: U64 is std::uint64_t, F64 is double and Flag is bool.
  // Changing a kind means changing the matching line here.
  Cli cli;
  cli.bundle = take_path(values[kBundle]);
  cli.listen = *take_text(values[kListen]);
  cli.gps_max_age_ms = std::get<std::uint64_t>(*values[kGpsMaxAgeMs]);
  cli.can_max_age_ms = std::get<std::uint64_t>(*values[kCanMaxAgeMs]);
  cli.allow_missing_can = std::get<bool>(*values[kAllowMissingCan]);
  cli.distance_only = std::get<bool>(*values[kDistanceOnly]);
  cli.vehicle_yaml = take_path(values[kVehicleYaml]);
  cli.vehicle_name = take_text(values[kVehicleName]);
  cli.config_dir = *take_path(values[kConfigDir]);
  cli.spine_global_graph = take_path(values[kSpineGlobalGraph]);
  cli.spine_overlay = take_path(values[kSpineOverlay]);
  cli.spine_min_trip_km = std::get<double>(*values[kSpineMinTripKm]);
  cli.compute_node = *take_text(values[kComputeNode]);
  cli.charger_overlay = take_path(values[kChargerOverlay]);
  return cli;
}

// Returns only on success. Help or an error prints its text and ends the process with the
// outcome's status.
Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null argv entry becomes an empty string, so parse_cli never sees a null.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // A variable set to the empty string comes back as a present, empty value.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  CliOutcome outcome =
      parse_cli(args, env, Terminals{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1});
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const CliExit& done = std::get<CliExit>(outcome);
  std::FILE* stream = done.to_stdout ? stdout : stderr;
  std::fwrite(done.text.data(), 1, done.text.size(), stream);
  std::fflush(stream);
  // The stream is flushed first, because std::exit does not run the destructors of locals.
  std::exit(done.status);
}

}  // namespace torvo_router_server
