// The answer bytes of one connection that its client has not taken yet, and the calls
// they hold back. A client that stops reading would otherwise have the server compute
// and keep every answer it asks for: beyond kMaxUnsentAnswerBytes, the connection's
// further calls wait on the connection, in stream order, and start once the client has
// taken enough. A client that reads is never held, however many calls it runs at once.
//
// Threads: the connection's thread counts the bytes and keeps the held calls. A worker
// asks admit() right before it starts an operation, because calls that arrive together
// are all handed to the workers before any of their answers exists; a call it gives
// back counts as held from then on, so that no call arriving later passes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace grpc_h2::detail {

// Unsent answer bytes of a connection beyond which its next calls wait.
inline constexpr std::size_t kMaxUnsentAnswerBytes = 2 * 1024 * 1024;

class AnswerGate {
 public:
  explicit AnswerGate(std::size_t limit = kMaxUnsentAnswerBytes) : limit_(limit) {}

  // ---- on the connection's thread

  // Whether a call may start now: none is held, and the unsent bytes are within the limit.
  bool open() const { return held_.load(std::memory_order_relaxed) == 0 && within_limit(); }

  // An answer's bytes wait for the client.
  void queued(std::size_t n) { unsent_.store(unsent_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }

  // The client took `n` bytes, or they went with their stream. True when held calls
  // may start now: the caller then takes them with next_held().
  bool taken(std::size_t n) {
    unsent_.store(unsent_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    return !ids_.empty() && within_limit();
  }

  // A call waits for its turn.
  void hold(std::int32_t id) {
    held_.fetch_add(1, std::memory_order_relaxed);
    insert(id);
  }
  // A call a worker gave back arrived: it waits for its turn (admit() counted it).
  void given_back(std::int32_t id) { insert(id); }
  // A call a worker gave back arrived, but its stream has ended meanwhile.
  void given_back_ended() { held_.fetch_sub(1, std::memory_order_relaxed); }
  // The stream ended: if its call was held, it waits no more.
  void forget(std::int32_t id) {
    if (ids_.empty()) return;
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return;
    ids_.erase(it);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }

  // The first held call, once the unsent bytes are within the limit.
  std::optional<std::int32_t> next_held() {
    if (ids_.empty() || !within_limit()) return std::nullopt;
    const std::int32_t id = ids_.front();
    ids_.pop_front();
    held_.fetch_sub(1, std::memory_order_relaxed);
    return id;
  }

  // ---- on a worker, right before an operation starts

  // True when the operation may start; false when it is to go back to the connection,
  // where it counts as held from now on. Calls already at the workers are not ordered
  // among each other (they would run side by side anyway), so only the bytes count here.
  bool admit() {
    if (within_limit()) return true;
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

 private:
  bool within_limit() const { return unsent_.load(std::memory_order_relaxed) <= limit_; }
  // Stream ids grow with arrival, so their order is the calls' order.
  void insert(std::int32_t id) { ids_.insert(std::upper_bound(ids_.begin(), ids_.end(), id), id); }

  const std::size_t limit_;
  std::atomic<std::size_t> unsent_{0};  // written by the connection's thread only
  std::atomic<std::size_t> held_{0};    // held calls, those on their way back included
  std::deque<std::int32_t> ids_;        // held calls at the connection, in stream order
};

}  // namespace grpc_h2::detail
