// torvo-router-server: loads the routing data, subscribes to the compute node's
// telemetry and serves torvo_router.TorvoEvRoutingService until the process ends.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_future.hpp>

#include "cli.hpp"
#include "listen_address.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "torvo_router/config/vehicle_config.hpp"
#include "grpc_h2/server.hpp"
#include "torvo_router/proto/torvo_ev_routing_service_server.hpp"
#include "torvo_router/service/grpc_service.hpp"
#include "torvo_router/service/spine.hpp"
#include "torvo_router/telemetry/telemetry_sub.hpp"

namespace torvo_router_server {
namespace {

// Target name attached to every log line this file writes.
constexpr std::string_view kTarget = "torvo_router_server";

using brevane_routing::profile::RoutingProfile;
using torvo_router::grpc_service::FreshnessLimits;
using torvo_router::grpc_service::VehicleChargeInfo;

// What build_profile hands on: the routing profile is shared with the service, and charge_info
// stays empty in distance-only mode, where no vehicle is loaded.
struct Profile {
  std::shared_ptr<const RoutingProfile> profile;
  std::optional<VehicleChargeInfo> charge_info;
};

// Chooses the vehicle in a fixed order: --distance-only wins over everything, then --vehicle-yaml,
// then --vehicle-name looked up in config_dir, else the built-in EV defaults; a loader error is
// returned unchanged.
support::Result<Profile> build_profile(const Cli& cli) {
  using brevane_routing::profile::CarProfile;
  using brevane_routing::profile::EvProfile;
  if (cli.distance_only) return Profile{std::make_shared<const RoutingProfile>(CarProfile::car_short()), std::nullopt};
  brevane_routing::config::EvConfig config;
  if (cli.vehicle_yaml) {
    TORVO_TRY(config, torvo_router::vehicle_config::load_ev_config_yaml(*cli.vehicle_yaml));
  } else if (cli.vehicle_name) {
    TORVO_TRY(config, torvo_router::vehicle_config::load_ev_config_named(cli.config_dir, *cli.vehicle_name));
  } else {
    config = brevane_routing::config::EvConfig::defaults();
  }
  Profile out;
  // The profile must be built from config before plug_types is moved out on the next lines, or it
  // would see an emptied list.
  out.profile = std::make_shared<const RoutingProfile>(EvProfile::from_config(config));
  VehicleChargeInfo info;
  info.plug_types = std::move(config.plug_types);
  info.max_charge_power_kw = config.max_charge_power_kw;
  info.min_charge_kwh = config.min_charge_kwh;
  info.battery_capacity_kwh = config.battery_capacity_kwh;
  info.charge_target_pct = config.charge_target_pct;
  out.charge_info = std::move(info);
  return out;
}

// Steps after the command line; any error ends the process with exit status 1.
support::Status start_and_serve(const Cli& cli, asio::io_context& io) {
  FreshnessLimits freshness;
  freshness.gps_max_age_ms = static_cast<std::int64_t>(cli.gps_max_age_ms);
  // With missing CAN allowed, can_max_age_ms keeps the FreshnessLimits default and the CAN age is
  // not required.
  if (!cli.allow_missing_can) freshness.can_max_age_ms = static_cast<std::int64_t>(cli.can_max_age_ms);
  freshness.require_can = !cli.allow_missing_can;

  TORVO_TRY(auto profile, build_profile(cli));

  // Only the file's existence is checked here; a missing overlay is a warning, not an error, and
  // routing then runs without charger stops. The warning can appear even when the spine check
  // below ends the process.
  std::optional<std::string> charger_path;
  if (cli.charger_overlay) {
    struct stat st {};
    const std::string path = cli.charger_overlay->string();
    if (::stat(path.c_str(), &st) != 0) {
      support::log::write(support::log::Level::Warn, kTarget,
                          "charger overlay path set but file missing; continuing without charger stops",
                          {{"path", path}});
    } else {
      charger_path = path;
    }
  }
  // The two spine paths are optional in Cli but required here, after the vehicle profile, so a bad
  // vehicle file is reported first.
  if (!cli.spine_global_graph || !cli.spine_overlay) {
    return support::Error("--spine-global-graph and --spine-overlay are required");
  }
  TORVO_TRY(auto context, torvo_router::spine::SpineRoutingContext::load_with_chargers(
                              cli.spine_global_graph->string(), cli.spine_overlay->string(), charger_path));
  auto shared_context = std::make_shared<const torvo_router::spine::SpineRoutingContext>(std::move(context));

  // The subscriber runs on the worker threads, which are already running, so telemetry may arrive
  // before the server is bound.
  auto telemetry = torvo_router::telemetry_sub::start_telemetry_subscriber(io.get_executor(), cli.compute_node);
  support::log::write(support::log::Level::Info, kTarget, "telemetry subscriber started",
                      {{"compute_node", cli.compute_node}});

  auto service = torvo_router::grpc_service::TorvoRouterGrpc::spine_only(
      std::move(shared_context), freshness, std::move(profile.profile), std::move(telemetry),
      std::move(profile.charge_info), cli.spine_min_trip_km);

  // --listen is checked only after data loading and telemetry start, so a bad address fails late,
  // after those steps.
  const auto addr = parse_listen(cli.listen);
  if (!addr) return support::Error("invalid socket address syntax");
  support::log::write(support::log::Level::Info, kTarget, "torvo-router-server listening", {{"addr", addr->text()}});

  using torvo_router::proto::torvo_ev_routing_service_server::TorvoEvRoutingServiceServer;
  grpc_h2::Server server(io);
  server.add_service(std::string(TorvoEvRoutingServiceServer::kName),
                     TorvoEvRoutingServiceServer::create(std::move(service)));
  TORVO_TRY_VOID(server.bind(addr->ip.to_string(), addr->port));
  // The server coroutine runs on the workers while this thread blocks in get(); an exception
  // thrown by serve() comes back through the future and becomes a transport error.
  auto done = asio::co_spawn(io, server.serve(), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    return support::Error(e.what()).context("transport error");
  }
  return {};
}

}  // namespace
}  // namespace torvo_router_server

int main(int argc, char** argv) {
  using namespace torvo_router_server;
  // The runtime: one io_context served by one thread per processor.
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> workers;
  try {
    // hardware_concurrency() may return 0, hence at least one thread; the count is also the
    // io_context's concurrency hint.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    io = std::make_unique<asio::io_context>(static_cast<int>(n));
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([&io] {
        // The work guard keeps run() from returning while the context has nothing queued yet,
        // which is the case until the server is spawned.
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
  } catch (const std::exception& e) {
    // Workers that did start are stopped and joined: destroying a joinable thread
    // would abort the process.
    if (io) io->stop();
    for (auto& w : workers) w.join();
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    // Runtime failures happen before logging is set up, so they go straight to standard error.
    return 101;
  }
  support::log::init_from_env();
  // May end the process itself, with 0 after help or 2 after a command-line error.
  const Cli cli = Cli::parse(argc, argv);
  const support::Status st = start_and_serve(cli, *io);
  if (!st.ok()) {
    const std::string report = st.error().render_report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    // _Exit skips destructors: returning normally would destroy the still-joinable worker threads
    // and abort. _Exit need not flush stdio, hence the explicit flushes.
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
