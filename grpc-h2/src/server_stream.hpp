// The server's side of one HTTP/2 stream: its state from the request head to the
// answer's trailers, the deframing of the request body, the request budget that
// grants a stream window for whole messages, and the deadline. The functions that
// work on it are members of ServerConnection (server_stream.cpp), which owns the
// streams and their session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "grpc_h2/framing.hpp"
#include "grpc_h2/server.hpp"
#include "support/cancel.hpp"
#include "support/detail/signal.hpp"

namespace grpc_h2::detail {

// Request bytes a connection buffers at most for messages still arriving. A stream
// may send up to the initial window (64 KiB) on its own; beyond that it gets window
// only once its whole declared message fits what is left, in arrival order.
inline constexpr std::size_t kRequestBudget = 32 * 1024 * 1024;
// The same for all connections of a server together: a stream's window beyond the
// initial one also needs its whole message to fit here (see RequestPool). What streams
// send within their initial windows comes on top (64 KiB each at most, like their
// header blocks), so this is kept to one connection's budget.
inline constexpr std::size_t kServerRequestBudget = 32 * 1024 * 1024;
// Request header block (and trailers) per stream; past this the stream is reset.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
// Deadlines further out than this are as good as none; the cap keeps clock arithmetic in range.
inline constexpr std::chrono::nanoseconds kMaxDeadline = std::chrono::hours(24 * 365 * 30);

// The operation of one call while it runs on the workers. The connection's thread
// cancels it; the worker's strand emits the Asio cancellation.
struct CallTask {
  explicit CallTask(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  support::CancelSource cancel;

  // Drops the operation if it has not started, else stops it at its next check or
  // suspension point.
  static void abandon(const std::shared_ptr<CallTask>& task) {
    task->cancel.cancel();
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
};

// The request budget all connections of a server share. A connection takes the bytes
// of one whole message at a time, or queues for them; bytes given back go to the queue
// in arrival order, each waiter for its whole message. A waiter holds nothing while it
// waits, and every byte taken belongs to a message the client may send in full, so
// the bytes always come back once those messages have arrived or their streams ended.
class RequestPool {
 public:
  struct Ticket {
    std::size_t need = 0;
    std::atomic<bool> cancelled{false};
    // Called once the bytes are taken for the ticket, on the thread that gave them back.
    std::function<void(const std::shared_ptr<Ticket>&)> granted;
  };

  explicit RequestPool(std::size_t limit) : limit_(limit) {}

  // Takes the ticket's bytes now if nobody waits and they fit (true), else queues it.
  bool take_or_queue(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mu_);
    if (queue_.empty() && fits(ticket->need)) {
      used_ += ticket->need;
      return true;
    }
    queue_.push_back(ticket);
    return false;
  }

  void give_back(std::size_t n) {
    if (n == 0) return;
    std::vector<std::shared_ptr<Ticket>> served;
    {
      std::lock_guard lock(mu_);
      used_ -= n;
      while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front->cancelled.load()) {
          queue_.pop_front();
          continue;
        }
        if (!fits(front->need)) break;
        used_ += front->need;
        served.push_back(std::move(front));
        queue_.pop_front();
      }
    }
    for (auto& t : served) t->granted(t);
  }

 private:
  bool fits(std::size_t need) const { return used_ == 0 || used_ + need <= limit_; }

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

// One stream's state. Its life-cycle flags change only through the members below, so
// that the rules between them (an answer stops the reading; a request still being
// sent is reset once the answer has ended the stream) hold in one place.
class StreamState {
 public:
  std::int32_t id = 0;
  std::string path;
  Metadata metadata;
  std::size_t header_bytes = 0;

  std::unique_ptr<Call> call;
  Deframer deframer;
  std::shared_ptr<CallTask> task;
  std::optional<support::CancelSource> inline_cancel;  // for operations run on the connection's thread

  // Flow control of the request body (see kRequestBudget).
  std::size_t unacked_stream = 0;  // received, stream window not yet given back
  std::size_t unacked_conn = 0;    // received, connection window not yet given back
  std::size_t reserved = 0;        // budget held for the message in progress
  bool waiting = false;            // queued for a reservation

  // Answer body: bytes not yet handed to the session, then `final` as trailers.
  std::vector<std::uint8_t> out;
  std::size_t out_pos = 0;
  std::unique_ptr<MessageStream> stream;
  support::detail::SignalPtr armed;
  std::optional<Status> final;

  // ---- life cycle

  // The request head named a call: body bytes go to the deframer from now on.
  void start_reading() { reading_ = true; }
  bool reading() const { return reading_; }
  // Ends the reading; true when it was on.
  bool stop_reading() { return std::exchange(reading_, false); }

  void take_message() { got_message_ = true; }
  bool got_message() const { return got_message_; }

  // END_STREAM arrived: there is nothing left to reset after our answer.
  void end_request() {
    request_ended_ = true;
    reset_after_end_ = false;
  }
  void client_reset() { client_reset_ = true; }
  // The client may still send on the stream: neither its END_STREAM nor its reset came.
  bool client_sending() const { return !request_ended_ && !client_reset_; }

  // The answer head is submitted: reading stops, and a request still being sent is to
  // be reset once our END_STREAM is out (resetting earlier would drop the answer).
  void answer() {
    answered_ = true;
    reading_ = false;
    if (!request_ended_) reset_after_end_ = true;
  }
  bool answered() const { return answered_; }
  // True once, when our END_STREAM went out on a request still being sent.
  bool take_reset_after_end() { return std::exchange(reset_after_end_, false); }

  // The client's deadline: `expired(id)` runs on `ex` when it passes, unless cancelled first.
  template <class Expired>
  void start_deadline(const asio::any_io_executor& ex, std::chrono::nanoseconds timeout, Expired expired) {
    if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(ex);
    deadline_->expires_after(timeout);
    deadline_armed_ = true;
    deadline_->async_wait([expired = std::move(expired), id = id](asio::error_code ec) {
      if (!ec) expired(id);
    });
  }
  // Stops the deadline from firing (it has no say once the answer is under way).
  void cancel_deadline() {
    if (deadline_armed_) deadline_->cancel();
    deadline_armed_ = false;
  }
  // The deadline fired: there is nothing left to cancel.
  void deadline_passed() { deadline_armed_ = false; }

  // Back to the state of a new stream, keeping the timer for the next one.
  void recycle() {
    auto timer = std::move(deadline_);
    *this = StreamState();
    deadline_ = std::move(timer);
  }

 private:
  bool reading_ = false;        // body bytes go to the deframer
  bool got_message_ = false;
  bool request_ended_ = false;  // END_STREAM received
  bool client_reset_ = false;   // RST_STREAM received
  bool answered_ = false;       // the answer head is submitted
  bool reset_after_end_ = false;
  std::unique_ptr<asio::steady_timer> deadline_;
  bool deadline_armed_ = false;
};

}  // namespace grpc_h2::detail
