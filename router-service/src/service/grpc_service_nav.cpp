// StartNavigation and StopNavigation: the one registered navigation session.
// The own header comes first: Asio's configuration picks its frame allocator (aligned_alloc or
// operator new) from whether a standard header was seen before it, and every translation unit
// must pick the same one, or frames allocated in one are freed by the other's deallocator.
#include "torvo_router/service/grpc_service.hpp"

#include <asio/this_coro.hpp>

#include "support/bounded_queue.hpp"
#include "torvo_router/navigation/nav_session.hpp"

namespace torvo_router::grpc_service {

TorvoRouterGrpc::NavSlot::NavSlot() = default;
TorvoRouterGrpc::NavSlot::~NavSlot() = default;

asio::awaitable<svc::CallResult<svc::NavigationStream>> TorvoRouterGrpc::start_navigation(
    svc::Request<proto::StartNavigationRequest> request) {
  if (!request.message.initial_route) {
    co_return grpc_h2::Status(grpc_h2::StatusCode::InvalidArgument, "initial_route required");
  }
  auto [tx, rx] = support::make_bounded_queue<svc::NavigationItem>(nav_session::kUpdateQueueCapacity);
  // The new session runs before the slot is taken, so it already sends while an old
  // one may still be registered.
  auto handle = std::make_unique<nav_session::NavigationSessionHandle>(nav_session::NavigationSessionHandle::start(
      co_await asio::this_coro::executor, std::move(*request.message.initial_route), telemetry, std::move(tx)));
  // If this call is abandoned while waiting, the handle is dropped here and its session
  // ends at its next wait; the slot keeps what it had.
  auto slot = nav_session;
  auto guard = co_await slot->mutex.lock();
  if (slot->handle) {
    auto old = std::move(slot->handle);
    std::move(*old).stop();
  }
  slot->handle = std::move(handle);
  guard.unlock();
  co_return svc::Response<svc::NavigationStream>{std::move(rx), {}};
}

asio::awaitable<svc::CallResult<proto::Empty>> TorvoRouterGrpc::stop_navigation(
    svc::Request<proto::StopNavigationRequest>) {
  auto slot = nav_session;
  auto guard = co_await slot->mutex.lock();
  if (slot->handle) {
    auto old = std::move(slot->handle);
    std::move(*old).stop();
  }
  guard.unlock();
  co_return svc::Response<proto::Empty>{proto::Empty{}, {}};
}

}  // namespace torvo_router::grpc_service
