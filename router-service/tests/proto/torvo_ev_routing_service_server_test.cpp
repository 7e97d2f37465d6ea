// The routing service dispatch behind the gRPC server, with a test implementation of
// the five operations, driven by grpcio stubs generated from proto/ and by raw HTTP/2.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <atomic>

#include "grpc_test_util.hpp"
#include "torvo_router/proto/torvo_ev_routing_service_server.hpp"

namespace grpc = grpc_h2;
namespace proto = torvo_router::proto;
using namespace torvo_router::proto::torvo_ev_routing_service_server;

namespace {

// Answers are built from the requests so the tests see both directions of the codec.
class TestRouting final : public TorvoEvRoutingService {
 public:
  // The counter is owned by the fixture; stop_navigation increments it, so the fixture can count
  // how many stop calls reached the service.
  explicit TestRouting(std::atomic<int>* stops) : stops_(stops) {}

  asio::awaitable<CallResult<proto::TorvoEvRouteResponse>> plan_route(
      Request<proto::TorvoEvRouteRequest> request) override {
    const auto& m = request.message;
    // With no waypoints the call returns a status instead of a response, so the client sees
    // InvalidArgument.
    if (m.waypoints.empty()) co_return grpc_h2::Status(grpc_h2::StatusCode::InvalidArgument, "waypoints required");
    proto::TorvoEvRouteResponse r;
    r.success = true;
    // Echoes request fields into the answer: the first label, or "" when absent; its latitude as
    // the distance; and the CAN snapshot time, or 0, as the first node id.
    r.message = m.waypoints[0].label.value_or("");
    r.total_distance_m = m.waypoints[0].latitude;
    r.osm_node_ids = {m.vehicle_can_snapshot_unix_ms.value_or(0), -1};
    co_return Response<proto::TorvoEvRouteResponse>{std::move(r), {}};
  }

  asio::awaitable<CallResult<proto::PlanRouteResponse>> plan_route_v2(
      Request<proto::PlanRouteRequest> request) override {
    proto::PlanRouteResponse r;
    // The destination label is copied only when a destination is present. The warning reports the
    // waypoint count, e.g. "2 waypoints".
    if (request.message.destination) r.message = request.message.destination->label;
    r.warnings.push_back(std::to_string(request.message.waypoints.size()) + " waypoints");
    co_return Response<proto::PlanRouteResponse>{std::move(r), {}};
  }

  asio::awaitable<CallResult<NavigationStream>> start_navigation(
      Request<proto::StartNavigationRequest> request) override {
    if (!request.message.initial_route)
      co_return grpc_h2::Status(grpc_h2::StatusCode::InvalidArgument, "initial_route required");
    // Capacity 32 bounds how many updates can wait unread. The receiving end goes into the
    // response, while the sending end moves into the producer below.
    auto [tx, rx] = support::make_bounded_queue<NavigationItem>(32);
    const int n = static_cast<int>(request.message.initial_route->legs.size());
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](grpc_h2::StreamSender<proto::NavigationUpdate> tx, int n) -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            proto::NavigationUpdate u;
            u.status = i;
            u.message = "update " + std::to_string(i);
            // The producer stops early once send reports failure, for example when the stream is
            // gone, instead of building updates nobody reads.
            if (!co_await tx.send(std::move(u))) co_return;
          }
        }(std::move(tx), n),
        asio::detached);
    co_return Response<NavigationStream>{std::move(rx), {}};
  }

  asio::awaitable<CallResult<proto::PlanRouteResponse>> update_waypoints(
      Request<proto::UpdateWaypointsRequest>) override {
    // Always answers Unimplemented, so clients exercise the error path of a unary call.
    co_return grpc_h2::Status(grpc_h2::StatusCode::Unimplemented, "UpdateWaypoints is not implemented");
  }

  asio::awaitable<CallResult<proto::Empty>> stop_navigation(Request<proto::StopNavigationRequest>) override {
    ++*stops_;
    co_return Response<proto::Empty>{};
  }

 private:
  std::atomic<int>* stops_;
};

class RoutingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service must be registered under its exact name before start(), or the calls would find
    // no handler.
    server_.server().add_service(std::string(TorvoEvRoutingServiceServer::kName),
                                 TorvoEvRoutingServiceServer::create(TestRouting(&stops_)));
    server_.start();
  }
  void run(const std::string& scenario) {
    // Runs one scenario of the Python script against the server's port; a nonzero exit fails the
    // test and prints the script output.
    const auto r = grpc_h2::run_python("router-service/tests/proto/service_e2e.py", scenario, server_.port());
    EXPECT_EQ(r.status, 0) << r.output;
  }

  std::atomic<int> stops_{0};
  grpc_h2::TestServer server_;
};

}  // namespace

TEST_F(RoutingServiceTest, FiveMethodsThroughGrpcioStubs) {
  run("svc_grpcio");
  // Exactly one StopNavigation call must have reached the implementation during the scenario.
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(RoutingServiceTest, ExactPathsDecodeErrorsAndEmptyAnswerOnTheWire) {
  run("svc_raw");
  EXPECT_EQ(stops_.load(), 1);
}
