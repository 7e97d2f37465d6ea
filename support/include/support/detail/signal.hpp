// A one-shot wake-up for a coroutine waiting on shared state guarded by a mutex.
// The waiter registers a Signal under the state's lock, drops the lock, then awaits it;
// a notifier fires it from any thread. Firing before the wait starts is not lost, and
// firing an abandoned signal is harmless. The wait honours per-operation cancellation
// (e.g. racing it with `||`): a cancelled wait throws asio::system_error.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace support::detail {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    timer_.cancel();
  }

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  asio::awaitable<void> wait() {
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (fired_) {
            auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error_code{}); });
          } else {
            timer_.async_wait(std::move(handler));  // keeps the handler's cancellation slot
          }
        },
        token);
    if (!fired()) throw asio::system_error(asio::error::operation_aborted);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  asio::steady_timer timer_;
};

using SignalPtr = std::shared_ptr<Signal>;

inline asio::awaitable<SignalPtr> make_signal() {
  co_return std::make_shared<Signal>(co_await asio::this_coro::executor);
}

inline void fire_all(std::vector<SignalPtr>& waiters) {
  for (auto& s : waiters) s->fire();
  waiters.clear();
}

}  // namespace support::detail
