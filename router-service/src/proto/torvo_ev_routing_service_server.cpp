/*
 * Routes each incoming gRPC path to a call object that decodes the request body, runs one
 * operation of the shared routing service and turns its result into a gRPC answer. dispatch
 * matches the path against five method names and builds a MethodCall bound to that method's
 * request type, response type and member function, each call holding its own reference to the
 * service. The transport feeds decode every message of the body, then calls run once with the
 * metadata and cancel token; run expects decode to have stored a request first. Navigation results
 * go out as a queue-backed message stream; any other response is encoded once into a single
 * message.
 */
#include "torvo_router/proto/torvo_ev_routing_service_server.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// GCC 12 pairs an inlined coroutine frame's sized operator delete with the global
// operator new and warns falsely; Asio allocates and frees the frame itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace torvo_router::proto::torvo_ev_routing_service_server {
namespace {

using Service = TorvoEvRoutingService;

// Decodes every request message of the body, keeps the first, then calls one
// operation with it. The call holds its own reference to the implementation.
template <class Req, class Resp, asio::awaitable<CallResult<Resp>> (Service::*Op)(Request<Req>)>
class MethodCall final : public grpc_h2::Call {
 public:
  explicit MethodCall(std::shared_ptr<Service> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> decode(std::string_view message) override {
    auto decoded = proto::decode<Req>(message);
    // A message that fails to decode returns its error text and leaves any stored request as it
    // was.
    if (!decoded) return decoded.error().display();
    // Later messages must still decode without error, but only the first one is kept.
    if (!request_) request_.emplace(std::move(decoded).value());
    return std::nullopt;
  }

  asio::awaitable<grpc_h2::Answer> run(grpc_h2::Metadata metadata, support::CancelToken cancel) override {
    Request<Req> request{std::move(*request_), std::move(metadata), std::move(cancel)};
    // Clearing the optional leaves the call holding no request once run has taken it.
    request_.reset();
    auto result = co_await (inner_.get()->*Op)(std::move(request));
    // The operation's result holds either a status or a response; a status becomes the whole
    // answer.
    if (auto* status = std::get_if<grpc_h2::Status>(&result)) co_return grpc_h2::Answer::status(std::move(*status));
    auto& response = std::get<Response<Resp>>(result);
    co_return answer(response);
  }

 private:
  static grpc_h2::Answer answer(Response<Resp>& response) {
    // Chosen at compile time: only the navigation response is a stream, whose updates are encoded
    // one by one as they are sent.
    if constexpr (std::is_same_v<Resp, NavigationStream>) {
      auto encode = [](const NavigationUpdate& update, std::vector<std::uint8_t>& out) {
        proto::encode_append(update, out);
      };
      return grpc_h2::Answer::stream(
          std::make_unique<grpc_h2::QueueMessageStream<NavigationUpdate, decltype(encode)>>(
              std::move(response.message), encode),
          std::move(response.metadata));
    } else {
      grpc_h2::EncodedMessage encoded;
      // Reserves room for the frame prefix as well as the encoded body, so the append does not
      // reallocate.
      encoded.bytes.reserve(grpc_h2::kFramePrefixSize + proto::encoded_len(response.message));
      proto::encode_append(response.message, encoded.bytes);
      return grpc_h2::Answer::message(std::move(encoded), std::move(response.metadata));
    }
  }

  // Stopping a session or refusing a request needs no worker.
  bool answers_at_once() const override {
    return std::is_same_v<Req, StopNavigationRequest> || std::is_same_v<Req, UpdateWaypointsRequest>;
  }

  std::shared_ptr<Service> inner_;
  std::optional<Req> request_;
};

using PlanRouteSvc = MethodCall<TorvoEvRouteRequest, TorvoEvRouteResponse, &Service::plan_route>;
using PlanRouteV2Svc = MethodCall<PlanRouteRequest, PlanRouteResponse, &Service::plan_route_v2>;
using StartNavigationSvc = MethodCall<StartNavigationRequest, NavigationStream, &Service::start_navigation>;
using UpdateWaypointsSvc = MethodCall<UpdateWaypointsRequest, PlanRouteResponse, &Service::update_waypoints>;
using StopNavigationSvc = MethodCall<StopNavigationRequest, Empty, &Service::stop_navigation>;

}  // namespace

std::unique_ptr<grpc_h2::Call> TorvoEvRoutingServiceServer::dispatch(std::string_view path) const {
  if (path == "/torvo_router.TorvoEvRoutingService/PlanRoute") return std::make_unique<PlanRouteSvc>(inner_);
  if (path == "/torvo_router.TorvoEvRoutingService/PlanRouteV2") return std::make_unique<PlanRouteV2Svc>(inner_);
  if (path == "/torvo_router.TorvoEvRoutingService/StartNavigation")
    return std::make_unique<StartNavigationSvc>(inner_);
  if (path == "/torvo_router.TorvoEvRoutingService/UpdateWaypoints")
    return std::make_unique<UpdateWaypointsSvc>(inner_);
  if (path == "/torvo_router.TorvoEvRoutingService/StopNavigation")
    return std::make_unique<StopNavigationSvc>(inner_);
  // Unknown paths give no call; the caller decides how to answer them.
  return nullptr;
}

}  // namespace torvo_router::proto::torvo_ev_routing_service_server
