// Cooperative cancellation: one side raises a flag, long-running work checks it at
// points of its own choosing (between legs, between passes, every few thousand queue
// removals) and stops early. A default token is never cancelled, so code that takes a
// token behaves exactly as before when nobody passes one.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace support {

class CancelToken {
 public:
  CancelToken() = default;

  // True once the source behind this token was cancelled. One relaxed load: cheap
  // enough for a search loop.
  bool cancelled() const noexcept { return flag_ && flag_->load(std::memory_order_relaxed); }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<const std::atomic<bool>> flag_;
};

class CancelSource {
 public:
  CancelSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  CancelToken token() const { return CancelToken(flag_); }
  // Safe from any thread, any number of times.
  void cancel() const noexcept { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Makes `token` the one that deep loops on this thread check, for the scope's lifetime:
// for code between a caller that has a token and a loop that cannot take one without
// every layer in between passing it on (the road searches). Synchronous work only: a
// scope must not span a suspension point, after which the coroutine may run elsewhere.
class CancelScope {
 public:
  explicit CancelScope(CancelToken token) : token_(std::move(token)), previous_(current_) { current_ = &token_; }
  ~CancelScope() { current_ = previous_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // True when the innermost scope of this thread holds a cancelled token.
  static bool cancelled() noexcept { return current_ && current_->cancelled(); }

 private:
  CancelToken token_;
  const CancelToken* previous_;
  inline static thread_local const CancelToken* current_ = nullptr;
};

}  // namespace support
