// A single-value cell with change notification. Writers replace or modify the value
// under an exclusive lock and wake every waiting reader; readers copy it under a shared
// lock. When the last writer is dropped the cell is closed and waiting readers wake.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "support/detail/signal.hpp"

namespace support {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex value_mu;
  T value;
  std::mutex mu;  // guards everything below
  std::uint64_t version = 0;
  std::size_t writers = 1;
  bool closed = false;
  std::vector<SignalPtr> waiters;

  void bump() {
    std::lock_guard lock(mu);
    ++version;
    fire_all(waiters);
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->writers;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() { release(); }

  void send(T v) {
    {
      std::unique_lock lock(s_->value_mu);
      s_->value = std::move(v);
    }
    s_->bump();
  }
  // Calls f(T&) under the exclusive lock, then marks the value changed.
  template <class F>
  void modify(F&& f) {
    {
      std::unique_lock lock(s_->value_mu);
      f(s_->value);
    }
    s_->bump();
  }
  T borrow() const {
    std::shared_lock lock(s_->value_mu);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const;
  // How many waits are registered right now.
  std::size_t waiting() const {
    std::lock_guard lock(s_->mu);
    return s_->waiters.size();
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->writers == 0) {
      s_->closed = true;
      detail::fire_all(s_->waiters);
    }
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
  struct Unregister {
    detail::WatchState<T>& state;
    const detail::SignalPtr& sig;
    ~Unregister() {
      std::lock_guard lock(state.mu);
      std::erase(state.waiters, sig);
    }
  };

 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  // A copy of the current value, taken under the shared lock.
  T borrow() const {
    std::shared_lock lock(s_->value_mu);
    return s_->value;
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Waits for a value newer than the last one seen. Returns true when there is one,
  // false when every writer is gone (and nothing newer was written).
  asio::awaitable<bool> changed() {
    while (true) {
      detail::SignalPtr sig;
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->closed) co_return false;
      }
      sig = co_await detail::make_signal();
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_ || s_->closed) continue;
        s_->waiters.push_back(sig);
      }
      // A wait that ends without its signal firing (cancelled by a race it lost, or
      // its coroutine dropped) takes the registration back: a reader racing changed()
      // against a timer would otherwise leave one behind per lost race.
      Unregister unregister{*s_, sig};
      co_await sig->wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(s_);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace support
