// Clients of the compute node's two streaming services (package `navigation`), over
// one connected grpc_h2::Channel each.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "grpc_h2/client.hpp"
#include "torvo_router/proto/nav_proto.hpp"

namespace torvo_router::nav_proto {

// The decoded replies of one streaming call. Each item is an update or the status
// that ends the stream; an update that cannot be decoded becomes INTERNAL with the
// decoder's display text, and nothing follows it.
template <class M>
class Streaming {
 public:
  explicit Streaming(grpc_h2::ServerStream stream) : stream_(std::move(stream)) {}

  // The next update or status; nothing once the compute node ended the call with OK.
  asio::awaitable<std::optional<grpc_h2::StatusOr<M>>> message();

 private:
  grpc_h2::ServerStream stream_;
  bool finished_ = false;
};

extern template class Streaming<GpsUpdate>;
extern template class Streaming<VehicleTelemetryUpdate>;

class GpsServiceClient {
 public:
  explicit GpsServiceClient(grpc_h2::Channel channel) : channel_(std::move(channel)) {}

  // Waits until the channel can take a call (else UNKNOWN "Service was not ready: "
  // and the channel's reason), then calls StreamGps with `request`.
  asio::awaitable<grpc_h2::StatusOr<Streaming<GpsUpdate>>> stream_gps(StreamGpsRequest request);

 private:
  grpc_h2::Channel channel_;
};

class VehicleTelemetryServiceClient {
 public:
  explicit VehicleTelemetryServiceClient(grpc_h2::Channel channel) : channel_(std::move(channel)) {}

  // As GpsServiceClient::stream_gps, for StreamVehicleTelemetry.
  asio::awaitable<grpc_h2::StatusOr<Streaming<VehicleTelemetryUpdate>>> stream_vehicle_telemetry(
      StreamVehicleTelemetryRequest request);

 private:
  grpc_h2::Channel channel_;
};

}  // namespace torvo_router::nav_proto
