// Server side of the gRPC service "torvo_router.TorvoEvRoutingService": the handler
// interface that the service object implements, and the dispatch that the gRPC server
// routes the service's requests to.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "grpc_h2/server.hpp"
#include "torvo_router/proto/proto.hpp"

namespace torvo_router::proto::torvo_ev_routing_service_server {

// The decoded request message plus the request metadata (headers and trailers).
template <class T>
struct Request {
  T message;
  grpc_h2::Metadata metadata;
  // Turns cancelled when the call is abandoned (deadline, reset stream, lost connection).
  support::CancelToken cancel;
};

// The answer message (or, for start_navigation, the answer stream) plus response metadata.
template <class T>
struct Response {
  T message;
  grpc_h2::Metadata metadata;
};

// Either the response or the status the call ends with.
template <class T>
using CallResult = std::variant<Response<T>, grpc_h2::Status>;

// The answer stream of start_navigation: the receiving side of a bounded queue. It
// ends when every sender is gone and the queue is drained; a status item ends it early.
using NavigationItem = grpc_h2::StreamItem<NavigationUpdate>;
using NavigationStream = grpc_h2::StreamReceiver<NavigationUpdate>;

// The five operations. One implementation serves all calls, from several worker
// threads at once. An operation whose client goes away (reset stream, lost connection,
// passed deadline) is abandoned at its next suspension point and never resumed.
class TorvoEvRoutingService {
 public:
  virtual ~TorvoEvRoutingService() = default;
  virtual asio::awaitable<CallResult<TorvoEvRouteResponse>> plan_route(Request<TorvoEvRouteRequest> request) = 0;
  virtual asio::awaitable<CallResult<PlanRouteResponse>> plan_route_v2(Request<PlanRouteRequest> request) = 0;
  virtual asio::awaitable<CallResult<NavigationStream>> start_navigation(
      Request<StartNavigationRequest> request) = 0;
  virtual asio::awaitable<CallResult<PlanRouteResponse>> update_waypoints(
      Request<UpdateWaypointsRequest> request) = 0;
  virtual asio::awaitable<CallResult<Empty>> stop_navigation(Request<StopNavigationRequest> request) = 0;
};

// Picks the method by the exact request path, decodes the request, calls the operation
// and encodes its answer. Register it with grpc_h2::Server under kName.
class TorvoEvRoutingServiceServer final : public grpc_h2::Service {
 public:
  static constexpr std::string_view kName = "torvo_router.TorvoEvRoutingService";

  explicit TorvoEvRoutingServiceServer(std::shared_ptr<TorvoEvRoutingService> inner) : inner_(std::move(inner)) {}

  // Takes the implementation by value and shares it among all calls.
  template <class Impl>
  static std::shared_ptr<TorvoEvRoutingServiceServer> create(Impl impl) {
    return std::make_shared<TorvoEvRoutingServiceServer>(std::make_shared<Impl>(std::move(impl)));
  }

  // The call for one of the five method paths; null for any other path.
  std::unique_ptr<grpc_h2::Call> dispatch(std::string_view path) const override;

 private:
  std::shared_ptr<TorvoEvRoutingService> inner_;
};

}  // namespace torvo_router::proto::torvo_ev_routing_service_server
