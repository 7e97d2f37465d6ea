// The server's command line: fourteen long options, twelve of them also read from a
// TORVO_ROUTER_* environment variable. The command line wins over the environment,
// the environment over the default; an environment value is used as given, even empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace torvo_router_server {

// The compute node's telemetry endpoint as the vehicle network names it.
inline constexpr std::string_view kDefaultComputeNode = "http://compute-node:50051";

// The name used in usage lines when the process was started without a path.
inline constexpr std::string_view kCommandName = "torvo-router-server";

struct Cli {
  // Accepted for old launch scripts; nothing is read from it.
  std::optional<std::filesystem::path> bundle;
  std::string listen = "0.0.0.0:50052";
  std::uint64_t gps_max_age_ms = 120000;
  std::uint64_t can_max_age_ms = 300000;
  bool allow_missing_can = false;
  bool distance_only = false;
  std::optional<std::filesystem::path> vehicle_yaml;
  std::optional<std::string> vehicle_name;
  std::filesystem::path config_dir = "config";
  std::optional<std::filesystem::path> spine_global_graph;
  std::optional<std::filesystem::path> spine_overlay;
  // Checked as a number, handed on, but no routing decision depends on it.
  double spine_min_trip_km = 80.0;
  std::string compute_node = std::string(kDefaultComputeNode);
  std::optional<std::filesystem::path> charger_overlay;

  bool operator==(const Cli&) const = default;

  // Reads the process arguments and the environment. After a help request it prints
  // the help on standard output and exits with 0; after a command-line error it prints
  // the error, a usage line and a hint on standard error and exits with 2.
  static Cli parse(int argc, const char* const* argv);
};

// Returns a variable's value, or nothing when it is unset (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Terminals {
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
};

// What the process does instead of starting: print `text` and exit with `status`
// (0 with the help on standard output, 2 with an error on standard error).
struct CliExit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

using CliOutcome = std::variant<Cli, CliExit>;

// The whole parse without side effects. `args` holds the program path first, as argv does.
// Each option's environment variable is looked up exactly once, plus NO_COLOR.
CliOutcome parse_cli(std::span<const std::string> args, const EnvLookup& env, Terminals terminals);

}  // namespace torvo_router_server
