// Cooperative cancellation: one side raises a flag, long-running work checks it at
// points of its own choosing (between legs, between passes, every few thousand queue
// removals) and stops early. A default token is never cancelled, so code that takes a
// token behaves exactly as before when nobody passes one.
#pragma once

#include <atomic>
#include <memory>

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

}  // namespace support
