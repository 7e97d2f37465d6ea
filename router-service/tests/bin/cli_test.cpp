/*
 * Tests the server's command-line parser, which merges arguments with TORVO_ROUTER_* environment
 * variables into a Cli record or a CliExit carrying a status, target stream and text. parse_args
 * prepends a program path and records every variable the parser looks up. Parameterised suites
 * compare accepted input against a default Cli changed by a per-case function, and rejected input
 * against an exact first-line error followed by the usage tail. Other tests cover the help text,
 * the program name shown in usage, ANSI colouring, and death tests of the process-level
 * Cli::parse, which prints and exits on its own.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace torvo_router_server {
namespace {

using Env = std::map<std::string, std::string>;

struct Parsed {
  CliOutcome outcome;
  std::vector<std::string> looked_up;  // every variable name the parser asked for
};

// The program path is inserted as argv[0], so each case lists only user arguments. The lookup
// lambda captures r and env by reference and records every name asked for, so it is valid only
// during this parse_cli call.
Parsed parse_args(std::vector<std::string> args, const Env& env = {}, Terminals terminals = {}) {
  Parsed r{Cli{}, {}};
  args.insert(args.begin(), "/opt/torvo/bin/torvo-router-server");
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    r.looked_up.emplace_back(name);
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  r.outcome = parse_cli(args, lookup, terminals);
  return r;
}

// Every error text ends with this tail. It names the program by the basename of the argv[0] that
// parse_args inserts.
std::string usage_tail() {
  return "\n\nUsage: torvo-router-server [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// With nothing given, the text options get their documented defaults, the two ages come back in
// milliseconds, and every optional path stays empty.
TEST(Cli, NoArgumentsNoEnvironmentGivesTheDefaults) {
  const Parsed r = parse_args({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r.outcome));
  const Cli& cli = std::get<Cli>(r.outcome);
  EXPECT_FALSE(cli.bundle);
  EXPECT_EQ(cli.listen, "0.0.0.0:50052");
  EXPECT_EQ(cli.gps_max_age_ms, 120000u);
  EXPECT_EQ(cli.can_max_age_ms, 300000u);
  EXPECT_FALSE(cli.allow_missing_can);
  EXPECT_FALSE(cli.distance_only);
  EXPECT_FALSE(cli.vehicle_yaml);
  EXPECT_FALSE(cli.vehicle_name);
  EXPECT_EQ(cli.config_dir, std::filesystem::path("config"));
  EXPECT_FALSE(cli.spine_global_graph);
  EXPECT_FALSE(cli.spine_overlay);
  EXPECT_EQ(cli.spine_min_trip_km, 80.0);
  EXPECT_EQ(cli.compute_node, "http://compute-node:50051");
  EXPECT_FALSE(cli.charger_overlay);
}

// Every variable is looked up exactly once, in a fixed order ending with NO_COLOR, even for an
// option given on the command line such as --listen. The two flags have no variable at all.
TEST(Cli, ReadsEachVariableOnceAndNoneForTheFlags) {
  const Parsed r = parse_args({"--listen", "127.0.0.1:1", "--distance-only"},
                    {{"TORVO_ROUTER_ALLOW_MISSING_CAN", "true"}, {"TORVO_ROUTER_DISTANCE_ONLY", "1"}});
  ASSERT_TRUE(std::holds_alternative<Cli>(r.outcome));
  // allow_missing_can stays false although TORVO_ROUTER_ALLOW_MISSING_CAN is "true", because the
  // parser never reads that name.
  EXPECT_FALSE(std::get<Cli>(r.outcome).allow_missing_can);
  const std::vector<std::string> expected{
      "TORVO_ROUTER_BUNDLE",           "TORVO_ROUTER_LISTEN",
      "TORVO_ROUTER_GPS_MAX_AGE_MS",   "TORVO_ROUTER_CAN_MAX_AGE_MS",
      "TORVO_ROUTER_VEHICLE_YAML",     "TORVO_ROUTER_VEHICLE_NAME",
      "TORVO_ROUTER_CONFIG_DIR",       "TORVO_ROUTER_SPINE_GLOBAL_GRAPH",
      "TORVO_ROUTER_SPINE_OVERLAY",    "TORVO_ROUTER_SPINE_MIN_TRIP_KM",
      "TORVO_ROUTER_COMPUTE_NODE",     "TORVO_ROUTER_CHARGER_OVERLAY",
      "NO_COLOR"};
  EXPECT_EQ(r.looked_up, expected);
}

struct ValueCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::function<void(Cli&)> expect;  // applied to a default Cli
};

// Lets googletest print the case name instead of dumping the struct's bytes when a case fails.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class CliValues : public testing::TestWithParam<ValueCase> {};

TEST_P(CliValues, ParsesToTheExpectedRecord) {
  const ValueCase& c = GetParam();
  const Parsed r = parse_args(c.args, c.env);
  // The streamed message is only built when the assertion fails, and then the outcome is a
  // CliExit, so the get is valid.
  ASSERT_TRUE(std::holds_alternative<Cli>(r.outcome)) << std::get<CliExit>(r.outcome).text;
  Cli expected;
  // Each case lists only the fields that differ from a default-constructed Cli. The comparison
  // below needs Cli's equality operator.
  c.expect(expected);
  EXPECT_EQ(std::get<Cli>(r.outcome), expected);
}

// Sets every value-taking option from the environment. The two flags have no variables, so they
// are absent here.
const Env kAllEnv{
    {"TORVO_ROUTER_BUNDLE", "env-bundle"},
    {"TORVO_ROUTER_LISTEN", "127.0.0.1:7000"},
    {"TORVO_ROUTER_GPS_MAX_AGE_MS", "1000"},
    {"TORVO_ROUTER_CAN_MAX_AGE_MS", "2000"},
    {"TORVO_ROUTER_VEHICLE_YAML", "env.yaml"},
    {"TORVO_ROUTER_VEHICLE_NAME", "envcar"},
    {"TORVO_ROUTER_CONFIG_DIR", "/etc/torvo"},
    {"TORVO_ROUTER_SPINE_GLOBAL_GRAPH", "env-graph.bin"},
    {"TORVO_ROUTER_SPINE_OVERLAY", "env-overlay.bin"},
    {"TORVO_ROUTER_SPINE_MIN_TRIP_KM", "12.5"},
    {"TORVO_ROUTER_COMPUTE_NODE", "http://10.0.0.2:50051"},
    {"TORVO_ROUTER_CHARGER_OVERLAY", "env-chargers.json"},
};

void all_env_values(Cli& c) {
  c.bundle = "env-bundle";
  c.listen = "127.0.0.1:7000";
  c.gps_max_age_ms = 1000;
  c.can_max_age_ms = 2000;
  c.vehicle_yaml = "env.yaml";
  c.vehicle_name = "envcar";
  c.config_dir = "/etc/torvo";
  c.spine_global_graph = "env-graph.bin";
  c.spine_overlay = "env-overlay.bin";
  c.spine_min_trip_km = 12.5;
  c.compute_node = "http://10.0.0.2:50051";
  c.charger_overlay = "env-chargers.json";
}

// The largest 64-bit unsigned value checks the top of the integer range, and "2.5e1" must read as
// 25. The bundle path is accepted even though no such directory exists.
const std::vector<std::string> kAllArgs{
    "--bundle",          "no/such/dir",     "--listen",          "[::1]:9000",
    "--gps-max-age-ms",  "18446744073709551615",
    "--can-max-age-ms",  "0",               "--allow-missing-can", "--distance-only",
    "--vehicle-yaml",    "car.yaml",        "--vehicle-name",    "miravan",
    "--config-dir",      "cfg",             "--spine-global-graph", "g.bin",
    "--spine-overlay",   "o.bin",           "--spine-min-trip-km", "2.5e1",
    "--compute-node",    "http://cn:1",     "--charger-overlay", "c.json"};

void all_arg_values(Cli& c) {
  c.bundle = "no/such/dir";
  c.listen = "[::1]:9000";
  c.gps_max_age_ms = std::numeric_limits<std::uint64_t>::max();
  c.can_max_age_ms = 0;
  c.allow_missing_can = true;
  c.distance_only = true;
  c.vehicle_yaml = "car.yaml";
  c.vehicle_name = "miravan";
  c.config_dir = "cfg";
  c.spine_global_graph = "g.bin";
  c.spine_overlay = "o.bin";
  c.spine_min_trip_km = 25.0;
  c.compute_node = "http://cn:1";
  c.charger_overlay = "c.json";
}

// Each case's name field becomes the test name, so the names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliValues,
    testing::Values(
        ValueCase{"every_option_as_separate_value", kAllArgs, {}, all_arg_values},
        ValueCase{"command_line_wins_over_environment", kAllArgs, kAllEnv, all_arg_values},
        ValueCase{"every_variable_from_environment", {}, kAllEnv, all_env_values},
        ValueCase{"attached_values",
                  {"--listen=1.2.3.4:5", "--gps-max-age-ms=010", "--spine-min-trip-km=-.5",
                   "--vehicle-name=a=b", "--config-dir=x"},
                  {},
                  [](Cli& c) {
                    c.listen = "1.2.3.4:5";
                    // "010" reads as decimal 10; a leading zero does not mean octal.
                    c.gps_max_age_ms = 10;
                    c.spine_min_trip_km = -0.5;
                    // An attached value splits at the first '=' only, so "--vehicle-name=a=b"
                    // yields "a=b".
                    c.vehicle_name = "a=b";
                    c.config_dir = "x";
                  }},
        ValueCase{"empty_text_values_are_kept",
                  {"--listen="},
                  {{"TORVO_ROUTER_VEHICLE_NAME", ""}, {"TORVO_ROUTER_COMPUTE_NODE", ""}},
                  [](Cli& c) {
                    // An empty text value, attached or from the environment, is kept as an empty
                    // string rather than treated as absent. Only path options reject empty values.
                    c.listen = "";
                    c.vehicle_name = "";
                    c.compute_node = "";
                  }},
        ValueCase{"single_hyphen_is_a_value",
                  {"--vehicle-name", "-", "--compute-node", "-"},
                  {},
                  [](Cli& c) {
                    c.vehicle_name = "-";
                    c.compute_node = "-";
                  }},
        // The argument after a value-taking option is its value, hyphen or not.
        ValueCase{"hyphen_leading_values",
                  {"--spine-min-trip-km", "-5", "--vehicle-name", "-x", "--listen", "--distance-only"},
                  {},
                  [](Cli& c) {
                    c.spine_min_trip_km = -5.0;
                    c.vehicle_name = "-x";
                    // "--distance-only" is consumed as the value of --listen, so distance_only
                    // stays false.
                    c.listen = "--distance-only";
                  }},
        // Beyond the range of a 64-bit float: rounded to nearest, as strtod does.
        ValueCase{"float_overflow_is_infinity",
                  {"--spine-min-trip-km", "1e400"},
                  {},
                  [](Cli& c) { c.spine_min_trip_km = std::numeric_limits<double>::infinity(); }},
        ValueCase{"float_negative_overflow_from_environment",
                  {},
                  {{"TORVO_ROUTER_SPINE_MIN_TRIP_KM", "-1e999"}},
                  [](Cli& c) { c.spine_min_trip_km = -std::numeric_limits<double>::infinity(); }},
        ValueCase{"float_underflow_is_zero_or_subnormal",
                  {"--spine-min-trip-km", "1e-400"},
                  {},
                  [](Cli& c) { c.spine_min_trip_km = 0.0; }},
        ValueCase{"float_subnormal",
                  {"--spine-min-trip-km", "4.9406564584124654e-324"},
                  {},
                  [](Cli& c) { c.spine_min_trip_km = std::numeric_limits<double>::denorm_min(); }},
        ValueCase{"float_forms",
                  {"--spine-min-trip-km", "+3."},
                  {},
                  [](Cli& c) { c.spine_min_trip_km = 3.0; }},
        ValueCase{"float_exponent_from_environment",
                  {},
                  {{"TORVO_ROUTER_SPINE_MIN_TRIP_KM", "1E-2"}},
                  [](Cli& c) { c.spine_min_trip_km = 0.01; }},
        ValueCase{"double_hyphen_alone_ends_the_options", {"--distance-only", "--"}, {},
                  [](Cli& c) { c.distance_only = true; }},
        ValueCase{"allow_missing_can_leaves_the_age_alone",
                  {"--allow-missing-can", "--can-max-age-ms", "5"},
                  {},
                  [](Cli& c) {
                    c.allow_missing_can = true;
                    // Allowing a missing CAN snapshot does not change or reset the CAN age limit.
                    c.can_max_age_ms = 5;
                  }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Describes one rejected input. The expected text is always "error: " followed by message and the
// usage tail.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string message;  // the first line, after "error: "
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CliErrors : public testing::TestWithParam<ErrorCase> {};

// Every rejected input exits with status 2 and goes to standard error, not standard output.
TEST_P(CliErrors, ExitsWithTwoAndTheMessageOnStandardError) {
  const ErrorCase& c = GetParam();
  const Parsed r = parse_args(c.args, c.env);
  ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome));
  const CliExit& done = std::get<CliExit>(r.outcome);
  EXPECT_EQ(done.status, 2);
  EXPECT_FALSE(done.to_stdout);
  EXPECT_EQ(done.text, "error: " + c.message + usage_tail());
}

// Integers accept only ASCII digits, so a sign, hex prefix or leading space is rejected, and 2^64
// overflows where 2^64 − 1 was accepted above. Floats reject "inf" and hex forms. A flag rejects
// any attached value, even an empty one. Paths reject empty values, and an error from the
// environment names its variable. The first error in argument order is reported, even when --help
// comes later.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliErrors,
    testing::Values(
        ErrorCase{"unknown_option", {"--version"}, {}, "unexpected argument '--version' found"},
        ErrorCase{"unknown_option_with_value", {"--versio=3"}, {}, "unexpected argument '--versio=3' found"},
        ErrorCase{"short_option", {"-v"}, {}, "unexpected argument '-v' found"},
        ErrorCase{"positional", {"graph.bin"}, {}, "unexpected argument 'graph.bin' found"},
        ErrorCase{"lone_hyphen", {"-"}, {}, "unexpected argument '-' found"},
        ErrorCase{"positional_after_double_hyphen", {"--", "--listen"}, {},
                  "unexpected argument '--listen' found"},
        ErrorCase{"missing_value_at_end", {"--listen"}, {},
                  "a value is required for '--listen <LISTEN>' but none was supplied"},
        ErrorCase{"flag_with_value", {"--allow-missing-can=true"}, {},
                  "unexpected value 'true' for '--allow-missing-can' found; no more were expected"},
        ErrorCase{"flag_with_empty_value", {"--distance-only="}, {},
                  "unexpected value '' for '--distance-only' found; no more were expected"},
        ErrorCase{"help_with_value", {"--help=yes"}, {},
                  "unexpected value 'yes' for '--help' found; no more were expected"},
        ErrorCase{"integer_letters", {"--gps-max-age-ms", "abc"}, {},
                  "invalid value 'abc' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in "
                  "string"},
        ErrorCase{"integer_negative", {"--gps-max-age-ms=-1"}, {},
                  "invalid value '-1' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in "
                  "string"},
        ErrorCase{"integer_plus_sign", {"--can-max-age-ms", "+5"}, {},
                  "invalid value '+5' for '--can-max-age-ms <CAN_MAX_AGE_MS>': invalid digit found in "
                  "string"},
        ErrorCase{"integer_hex", {"--can-max-age-ms", "0x10"}, {},
                  "invalid value '0x10' for '--can-max-age-ms <CAN_MAX_AGE_MS>': invalid digit found in "
                  "string"},
        ErrorCase{"integer_space", {"--can-max-age-ms", " 5"}, {},
                  "invalid value ' 5' for '--can-max-age-ms <CAN_MAX_AGE_MS>': invalid digit found in "
                  "string"},
        ErrorCase{"integer_overflow", {"--gps-max-age-ms", "18446744073709551616"}, {},
                  "invalid value '18446744073709551616' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': number "
                  "too large to fit in target type"},
        ErrorCase{"integer_empty", {"--gps-max-age-ms="}, {},
                  "invalid value '' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': cannot parse integer from "
                  "empty string"},
        ErrorCase{"float_letters", {"--spine-min-trip-km", "abc"}, {},
                  "invalid value 'abc' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float "
                  "literal"},
        ErrorCase{"float_infinity", {"--spine-min-trip-km", "inf"}, {},
                  "invalid value 'inf' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float "
                  "literal"},
        ErrorCase{"float_hex", {"--spine-min-trip-km", "0x1p3"}, {},
                  "invalid value '0x1p3' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float "
                  "literal"},
        ErrorCase{"float_bare_exponent", {"--spine-min-trip-km", "1e"}, {},
                  "invalid value '1e' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float "
                  "literal"},
        ErrorCase{"float_empty", {"--spine-min-trip-km="}, {},
                  "invalid value '' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': cannot parse float "
                  "from empty string"},
        ErrorCase{"empty_path_on_command_line", {"--bundle="}, {},
                  "invalid value '' for '--bundle <BUNDLE>': a path must not be empty"},
        ErrorCase{"empty_path_from_environment", {}, {{"TORVO_ROUTER_CHARGER_OVERLAY", ""}},
                  "invalid value '' for '--charger-overlay <CHARGER_OVERLAY>' from environment "
                  "variable TORVO_ROUTER_CHARGER_OVERLAY: a path must not be empty"},
        ErrorCase{"bad_integer_from_environment", {}, {{"TORVO_ROUTER_GPS_MAX_AGE_MS", "12s"}},
                  "invalid value '12s' for '--gps-max-age-ms <GPS_MAX_AGE_MS>' from environment "
                  "variable TORVO_ROUTER_GPS_MAX_AGE_MS: invalid digit found in string"},
        ErrorCase{"option_twice", {"--listen", "a:1", "--listen=b:2"}, {},
                  "the argument '--listen <LISTEN>' cannot be used multiple times"},
        ErrorCase{"flag_twice", {"--distance-only", "--distance-only"}, {},
                  "the argument '--distance-only' cannot be used multiple times"},
        ErrorCase{"first_error_wins", {"--bogus", "--gps-max-age-ms", "abc"}, {},
                  "unexpected argument '--bogus' found"},
        ErrorCase{"error_before_help_wins", {"--gps-max-age-ms", "x", "--help"}, {},
                  "invalid value 'x' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in "
                  "string"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

const char* const kHelpText =
    "Usage: torvo-router-server [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --bundle <BUNDLE>\n"
    "          (Legacy) directory with `ch_manifest.json` — no longer used; spine overlay is required "
    "[env: TORVO_ROUTER_BUNDLE=]\n"
    "      --listen <LISTEN>\n"
    "          [env: TORVO_ROUTER_LISTEN=127.0.0.1:9] [default: 0.0.0.0:50052]\n"
    "      --gps-max-age-ms <GPS_MAX_AGE_MS>\n"
    "          [env: TORVO_ROUTER_GPS_MAX_AGE_MS=] [default: 120000]\n"
    "      --can-max-age-ms <CAN_MAX_AGE_MS>\n"
    "          [env: TORVO_ROUTER_CAN_MAX_AGE_MS=] [default: 300000]\n"
    "      --allow-missing-can\n"
    "          Allow requests without `vehicle_can_snapshot_unix_ms` (development only)\n"
    "      --distance-only\n"
    "          Use shortest **distance** on corridor + CH instead of default EV energy profile\n"
    "      --vehicle-yaml <VEHICLE_YAML>\n"
    "          Load [`EvConfig`](brevane_routing::config::EvConfig) from this YAML file (overrides "
    "`--vehicle-name`) [env: TORVO_ROUTER_VEHICLE_YAML=]\n"
    "      --vehicle-name <VEHICLE_NAME>\n"
    "          Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `miravan`) "
    "[env: TORVO_ROUTER_VEHICLE_NAME=]\n"
    "      --config-dir <CONFIG_DIR>\n"
    "          Base directory for `--vehicle-name` (default: `config` next to cwd) "
    "[env: TORVO_ROUTER_CONFIG_DIR=] [default: config]\n"
    "      --spine-global-graph <SPINE_GLOBAL_GRAPH>\n"
    "          Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`) "
    "[env: TORVO_ROUTER_SPINE_GLOBAL_GRAPH=]\n"
    "      --spine-overlay <SPINE_OVERLAY>\n"
    "          `spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`) "
    "[env: TORVO_ROUTER_SPINE_OVERLAY=]\n"
    "      --spine-min-trip-km <SPINE_MIN_TRIP_KM>\n"
    "          Minimum great-circle trip length (km) to try spine-first (default 80) "
    "[env: TORVO_ROUTER_SPINE_MIN_TRIP_KM=] [default: 80]\n"
    "      --compute-node <COMPUTE_NODE>\n"
    "          compute-node gRPC address for GPS + vehicle telemetry subscription "
    "[env: TORVO_ROUTER_COMPUTE_NODE=] [default: http://compute-node:50051]\n"
    "      --charger-overlay <CHARGER_OVERLAY>\n"
    "          `charger-overlay.json` for charge stop planning (optional) "
    "[env: TORVO_ROUTER_CHARGER_OVERLAY=]\n"
    "  -h, --help\n"
    "          Print help\n";

// Both spellings of help print the same text. Help given after a valid option still wins over a
// later bogus argument.
TEST(Cli, HelpGoesToStandardOutputWithExitZero) {
  // An environment value that would be an error does not stop the help.
  const Env env{{"TORVO_ROUTER_LISTEN", "127.0.0.1:9"}, {"TORVO_ROUTER_BUNDLE", ""}};
  // The third case places -h before --bogus to show that help wins over an argument that would
  // otherwise be an error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--listen", "x:1", "-h", "--bogus"}, {"--", "--help"}}) {
    const Parsed r = parse_args(args, env);
    // Only the last case starts with "--". There, --help becomes a positional argument and the
    // parse fails with status 2.
    if (args.front() == "--") {
      // After "--" the help option is an ordinary argument.
      ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome));
      EXPECT_EQ(std::get<CliExit>(r.outcome).status, 2);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome)) << args.front();
    const CliExit& done = std::get<CliExit>(r.outcome);
    EXPECT_EQ(done.status, 0);
    EXPECT_TRUE(done.to_stdout);
    EXPECT_EQ(done.text, kHelpText);
  }
}

// The usage line uses the basename of argv[0]. An empty argv[0] or one ending in '/' falls back to
// torvo-router-server, and an empty argument list parses to the defaults.
TEST(Cli, UsageNamesTheProgramByItsFileName) {
  EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"./build/router", "--bogus"}, "Usage: router [OPTIONS]"},
      {{"router2", "--bogus"}, "Usage: router2 [OPTIONS]"},
      {{"", "--bogus"}, "Usage: torvo-router-server [OPTIONS]"},
      {{"dir/", "--bogus"}, "Usage: torvo-router-server [OPTIONS]"},
      {{}, ""},
  };
  for (const auto& [args, usage] : cases) {
    const CliOutcome outcome = parse_cli(args, none, {});
    if (args.empty()) {
      EXPECT_TRUE(std::holds_alternative<Cli>(outcome));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_NE(std::get<CliExit>(outcome).text.find("\n\n" + usage + "\n\n"), std::string::npos) << usage;
  }
  // The help text also names the program by basename, here "srv" from "/x/y/srv".
  const CliOutcome help = parse_cli(std::vector<std::string>{"/x/y/srv", "-h"}, none, {});
  EXPECT_TRUE(std::get<CliExit>(help).text.starts_with("Usage: srv [OPTIONS]\n"));
}

TEST(Cli, ColoursOnlyOnATerminalAndNeverWithNoColor) {
  struct ColourCase {
    Terminals terminals;
    std::optional<std::string> no_color;
    bool help_coloured;
    bool error_coloured;
  };
  // The first Terminals value governs the help text on standard output, the second the error text
  // on standard error. An empty NO_COLOR leaves colour on, and a non-empty one turns it off for
  // both.
  const std::vector<ColourCase> cases{
      {{false, false}, std::nullopt, false, false},
      {{true, false}, std::nullopt, true, false},
      {{false, true}, std::nullopt, false, true},
      {{true, true}, "", true, true},
      {{true, true}, "1", false, false},
  };
  for (const ColourCase& c : cases) {
    Env env;
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    const Parsed help = parse_args({"--help"}, env, c.terminals);
    const Parsed error = parse_args({"--bogus"}, env, c.terminals);
    const std::string& help_text = std::get<CliExit>(help.outcome).text;
    const std::string& error_text = std::get<CliExit>(error.outcome).text;
    EXPECT_EQ(help_text.find('\x1b') != std::string::npos, c.help_coloured);
    EXPECT_EQ(error_text.find('\x1b') != std::string::npos, c.error_coloured);
    if (c.help_coloured) {
      // In the help, "Usage:" is bold and underlined, and the program name is bold.
      EXPECT_TRUE(help_text.starts_with("\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mtorvo-router-server\x1b[0m"));
    }
    if (c.error_coloured) {
      // In errors, "error:" is bold red and the offending argument is yellow.
      EXPECT_TRUE(error_text.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument "
                                         "\x1b[33m'--bogus'\x1b[0m found"));
    }
  }
}

// The process-level entry: prints and exits by itself.
class CliProcess : public testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so the child starts from a
  // fresh process rather than a fork of a threaded one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CliProcess, ErrorExitsWithTwo) {
  const char* argv[] = {"torvo-router-server", "--gps-max-age-ms", "abc", nullptr};
  // The third argument is a regex matched against the child's standard error. This pattern has no
  // regex metacharacters that would change its meaning.
  EXPECT_EXIT(Cli::parse(3, argv), testing::ExitedWithCode(2),
              "error: invalid value 'abc' for '--gps-max-age-ms <GPS_MAX_AGE_MS>'");
}

TEST_F(CliProcess, HelpExitsWithZero) {
  const char* argv[] = {"torvo-router-server", "--help", nullptr};
  // Standard output is sent to /dev/null so the help text does not clutter the test log. The empty
  // pattern matches any standard error.
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "w", stdout);
        Cli::parse(2, argv);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CliProcess, ReadsTheProcessEnvironment) {
  // These change the real process environment and are undone right after the parse, so later tests
  // see neither variable.
  ASSERT_EQ(::setenv("TORVO_ROUTER_VEHICLE_NAME", "", 1), 0);
  ASSERT_EQ(::setenv("TORVO_ROUTER_LISTEN", "127.0.0.1:1", 1), 0);
  const char* argv[] = {"torvo-router-server", "--listen", "127.0.0.1:2", nullptr};
  const Cli cli = Cli::parse(3, argv);
  ::unsetenv("TORVO_ROUTER_VEHICLE_NAME");
  ::unsetenv("TORVO_ROUTER_LISTEN");
  // An empty environment value gives an engaged optional holding "". The command-line --listen
  // overrides the environment value.
  EXPECT_EQ(cli.vehicle_name, std::optional<std::string>(""));
  EXPECT_EQ(cli.listen, "127.0.0.1:2");
}

}  // namespace
}  // namespace torvo_router_server
