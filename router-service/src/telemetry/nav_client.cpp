/*
 * Opens gRPC server-streaming calls for GPS and vehicle telemetry, and decodes each received frame
 * into a typed message. call checks channel readiness, encodes the request and opens the stream;
 * Streaming<M>::message then yields one decoded message per call. The stream is marked finished
 * once it ends, returns an error status or fails to decode, and every later message call returns
 * nullopt without reading.
 */
#include "torvo_router/telemetry/nav_client.hpp"

#include <vector>

namespace torvo_router::nav_proto {

using grpc_h2::Status;
using grpc_h2::StatusCode;
using grpc_h2::StatusOr;

template <class M>
asio::awaitable<std::optional<StatusOr<M>>> Streaming<M>::message() {
  if (finished_) co_return std::nullopt;
  auto item = co_await stream_.next();
  if (!item) {
    finished_ = true;
    co_return std::nullopt;
  }
  if (!item->ok()) {
    finished_ = true;
    co_return StatusOr<M>(std::move(*item).status());
  }
  auto decoded = decode<M>(std::string_view(item->value()));
  if (!decoded.ok()) {
    finished_ = true;
    // A decode failure is reported to the caller as an Internal status carrying the decoder's
    // error text.
    co_return StatusOr<M>(Status(StatusCode::Internal, decoded.error().display()));
  }
  co_return StatusOr<M>(std::move(decoded).value());
}

// These explicit instantiations are needed because message() is defined here rather than in the
// header.
template class Streaming<GpsUpdate>;
template class Streaming<VehicleTelemetryUpdate>;

namespace {

template <class M, class Request>
asio::awaitable<StatusOr<Streaming<M>>> call(grpc_h2::Channel& channel, const char* path,
                                             Request request) {
  // When the channel is not ready, the result is an Unknown status and no request is encoded or
  // sent.
  if (auto reason = co_await channel.not_ready_reason()) {
    co_return Status(StatusCode::Unknown, "Service was not ready: " + *reason);
  }
  const std::vector<std::uint8_t> bytes = encode(request);
  auto stream = co_await channel.server_streaming(path, std::string(bytes.begin(), bytes.end()));
  if (!stream.ok()) co_return std::move(stream).status();
  co_return Streaming<M>(std::move(stream).value());
}

}  // namespace

asio::awaitable<StatusOr<Streaming<GpsUpdate>>> GpsServiceClient::stream_gps(StreamGpsRequest request) {
  co_return co_await call<GpsUpdate>(channel_, kStreamGpsPath, request);
}

asio::awaitable<StatusOr<Streaming<VehicleTelemetryUpdate>>>
VehicleTelemetryServiceClient::stream_vehicle_telemetry(StreamVehicleTelemetryRequest request) {
  co_return co_await call<VehicleTelemetryUpdate>(channel_, kStreamVehicleTelemetryPath, request);
}

}  // namespace torvo_router::nav_proto
