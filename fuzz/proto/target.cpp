// libFuzzer target for the decoders of every message that arrives from the
// network: the five requests of the routing service and the compute node's
// two updates. The first byte picks the message; the rest is its body.
//
// Besides "no crash, no out-of-bounds read", it checks that whatever decodes
// re-encodes to bytes that decode again to the same encoding, and that every
// failure carries the display prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "torvo_router/proto/nav_proto.hpp"
#include "torvo_router/proto/proto.hpp"

namespace {

namespace pb = torvo_router::proto;
namespace nav = torvo_router::nav_proto;

template <class M>
void check(std::span<const std::uint8_t> body) {
  auto first = pb::decode<M>(body);
  if (!first.ok()) {
    std::string text = first.error().display();
    if (std::string_view(text).substr(0, 35) != "failed to decode Protobuf message: ") std::abort();
    return;
  }
  auto bytes = pb::encode(*first);
  if (bytes.size() != pb::encoded_len(*first)) std::abort();
  auto second = pb::decode<M>(bytes);
  if (!second.ok()) std::abort();
  // Map entries re-encode in the order they were read, so the bytes repeat exactly.
  if (pb::encode(*second) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: check<pb::PlanRouteRequest>(body); break;
    case 1: check<pb::TorvoEvRouteRequest>(body); break;
    case 2: check<pb::StartNavigationRequest>(body); break;
    case 3: check<pb::StopNavigationRequest>(body); break;
    case 4: check<pb::UpdateWaypointsRequest>(body); break;
    case 5: check<nav::GpsUpdate>(body); break;
    case 6: check<nav::VehicleTelemetryUpdate>(body); break;
  }
  return 0;
}
