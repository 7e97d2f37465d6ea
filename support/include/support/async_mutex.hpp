// An asynchronous mutex for coroutines. lock() waits without blocking a thread; a
// coroutine whose wait is cancelled (e.g. raced against another operation, or its
// whole task cancelled) never acquires it. The guard unlocks when destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/detail/signal.hpp"

namespace support {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    std::vector<detail::SignalPtr> waiters;
  };

 public:
  AsyncMutex() : s_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->locked = false;
        detail::fire_all(s_->waiters);
      }
      s_.reset();
    }
    bool owns_lock() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  // Waits for the lock; throws asio::system_error if the wait is cancelled.
  asio::awaitable<Guard> lock() {
    while (true) {
      if (auto g = try_lock(); g.owns_lock()) co_return g;
      auto sig = co_await detail::make_signal();
      {
        std::lock_guard lock(s_->mu);
        if (!s_->locked) continue;
        s_->waiters.push_back(sig);
      }
      co_await sig->wait();
    }
  }

  Guard try_lock() {
    std::lock_guard lock(s_->mu);
    if (s_->locked) return Guard();
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace support
