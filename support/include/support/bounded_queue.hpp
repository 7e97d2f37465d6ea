// A bounded multi-producer, single-consumer queue for coroutines.
// send() waits while the queue is full and fails once the receiver is gone;
// recv() waits while it is empty and ends (nullopt) once every sender is gone
// and the queue is drained.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/detail/signal.hpp"

namespace support {

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<SignalPtr> recv_waiters;
  std::vector<SignalPtr> send_waiters;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) detail::fire_all(s_->recv_waiters);
  }

  // Waits for room; returns false (dropping the item) when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    while (true) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_alive) co_return false;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(item));
          detail::fire_all(s_->recv_waiters);
          co_return true;
        }
      }
      auto sig = co_await detail::make_signal();
      {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_alive || s_->items.size() < s_->capacity) continue;
        s_->send_waiters.push_back(sig);
      }
      co_await sig->wait();
    }
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  // Refuses further sends and wakes waiting senders; queued items stay receivable.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    detail::fire_all(s_->send_waiters);
  }

  // The next item; nullopt once every sender is gone and nothing is queued.
  asio::awaitable<std::optional<T>> recv() {
    while (true) {
      if (auto item = try_recv()) co_return item;
      {
        std::lock_guard lock(s_->mu);
        if (s_->items.empty() && s_->senders == 0) co_return std::nullopt;
      }
      auto sig = co_await detail::make_signal();
      {
        std::lock_guard lock(s_->mu);
        if (!s_->items.empty() || s_->senders == 0) continue;
        s_->recv_waiters.push_back(sig);
      }
      co_await sig->wait();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    detail::fire_all(s_->send_waiters);
    return item;
  }

  // True once every sender is gone and nothing is queued.
  bool is_finished() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }

  // Registers a callback-free wake-up: returns a signal fired on the next push or
  // when the last sender goes; null when an item is already there or it is finished.
  detail::SignalPtr arm(const asio::any_io_executor& ex) {
    std::lock_guard lock(s_->mu);
    if (!s_->items.empty() || s_->senders == 0) return nullptr;
    auto sig = std::make_shared<detail::Signal>(ex);
    s_->recv_waiters.push_back(sig);
    return sig;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  QueueReceiver<T> rx(s);
  return {QueueSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace support
