// The server's side of one HTTP/2 stream: its state from the request head to the
// answer's trailers, the deframing of the request body, the request budget that
// grants a stream window for whole messages, and the deadline. The functions that
// work on it are members of ServerConnection (server_stream.cpp), which owns the
// streams and their session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
#include "request_budget.hpp"
#include "support/cancel.hpp"
#include "support/detail/signal.hpp"

namespace grpc_h2::detail {

// Request bytes of messages still arriving that the server buffers at most, for all
// connections together (see RequestBudget for the rule that keeps it moving).
inline constexpr std::size_t kRequestBudget = 32 * 1024 * 1024;
// What all streams of a connection may have sent without a grant and the server not yet
// taken: the connection's window is this plus the grants its streams hold. It is the
// initial connection window of HTTP/2, so a new connection needs no WINDOW_UPDATE.
inline constexpr std::size_t kConnectionAllowance = 65535;
// A grant is kept at least this long, and as long as its connection delivers
// kMinRequestRate to its granted streams; past both it goes when others wait.
inline constexpr std::chrono::seconds kGrantGrace{1};
inline constexpr double kMinRequestRate = 1024 * 1024;
// How often a connection with a stream waiting for budget asks for overdue grants.
inline constexpr std::chrono::milliseconds kGrantCheck{100};
// Streams a client may have open on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t kMaxConcurrentStreams = 1000;
// What a stream may send before it has a grant (SETTINGS_INITIAL_WINDOW_SIZE): a small
// request in one go. Connection window is shared by all streams, so a client may spend a
// grant's window on other streams up to this much each; such bytes are held beside the
// allowance, up to kMaxConcurrentStreams times this per connection, and the grants still
// get their whole window (else they could never complete).
inline constexpr std::uint32_t kStreamWindow = 4096;
inline constexpr std::size_t kMaxUngrantedHeld = std::size_t{kMaxConcurrentStreams} * kStreamWindow;
// Request header block (and trailers) per stream; past this the stream is reset.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
// The answer to a stream whose grant was taken back (RESOURCE_EXHAUSTED).
inline constexpr const char* kStalledRequestText = "request message stalled while other requests waited for memory";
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

// The request budget all connections of a server share, and the way back to each of
// them: a connection joins with a function that delivers its events on its own thread.
class SharedBudget {
 public:
  using Event = RequestBudget::Event;
  using Deliver = std::function<void(const Event&)>;

  SharedBudget() : policy_({kRequestBudget, kGrantGrace, kMinRequestRate}) {}

  RequestBudget::Holder join(Deliver deliver) {
    std::lock_guard lock(mu_);
    const auto h = policy_.add_holder();
    deliver_.emplace(h, std::move(deliver));
    return h;
  }

  // Runs `change(policy, events)` under the lock. Events of other holders go to them;
  // those of `self` are returned, for the caller to handle at once.
  template <class Change>
  RequestBudget::Events run(RequestBudget::Holder self, Change&& change) {
    RequestBudget::Events events, mine;
    std::vector<std::pair<Deliver, Event>> others;
    {
      std::lock_guard lock(mu_);
      change(policy_, events);
      for (const auto& e : events) {
        if (e.holder == self) {
          mine.push_back(e);
        } else if (auto it = deliver_.find(e.holder); it != deliver_.end()) {
          others.emplace_back(it->second, e);
        }
      }
    }
    for (auto& [deliver, e] : others) deliver(e);
    return mine;
  }

  void delivered(RequestBudget::Holder h, std::size_t bytes) {
    std::lock_guard lock(mu_);
    policy_.delivered(h, bytes, RequestBudget::Clock::now());
  }

  // The holder is gone: what it held or asked for goes to the others.
  void leave(RequestBudget::Holder h) {
    run(h, [h](RequestBudget& p, RequestBudget::Events& out) { p.remove_holder(h, RequestBudget::Clock::now(), out); });
    std::lock_guard lock(mu_);
    deliver_.erase(h);
  }

 private:
  std::mutex mu_;
  RequestBudget policy_;
  std::unordered_map<RequestBudget::Holder, Deliver> deliver_;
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

  // Flow control of the request body (see kConnectionAllowance and RequestBudget).
  std::size_t unacked_stream = 0;  // received, stream window not yet given back
  std::size_t held = 0;            // received and buffered, not yet taken as a message
  RequestBudget::Ticket ticket = 0;  // asked for the message in progress, 0: none
  std::size_t granted = 0;           // bytes granted for it, 0: none (yet)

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
