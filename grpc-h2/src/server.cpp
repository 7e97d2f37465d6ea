#include "grpc_h2/server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "pump.hpp"
#include "support/log.hpp"

namespace grpc_h2 {
namespace {

constexpr std::string_view kTarget = "grpc_h2";

// Request bytes a connection buffers at most for messages still arriving. A stream
// may send up to the initial window (64 KiB) on its own; beyond that it gets window
// only once its whole declared message fits what is left, in arrival order.
constexpr std::size_t kRequestBudget = 32 * 1024 * 1024;
// The same for all connections of a server together: a stream's window beyond the
// initial one also needs its whole message to fit here (see RequestPool). What streams
// send within their initial windows comes on top (64 KiB each at most, like their
// header blocks), so this is kept to one connection's budget.
constexpr std::size_t kServerRequestBudget = 32 * 1024 * 1024;
// Request header block (and trailers) per stream; past this the stream is reset.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Deadlines further out than this are as good as none; the cap keeps clock arithmetic in range.
constexpr std::chrono::nanoseconds kMaxDeadline = std::chrono::hours(24 * 365 * 30);
// Streams a client may reset in a burst, and how many it earns back per second (the
// limits HTTP/2 servers adopted against the 2023 rapid-reset attack).
constexpr double kResetBurst = 1000;
constexpr double kResetsPerSecond = 33;
// Streams we ended while the client was still sending, remembered per connection: the
// client may send frames on them until it has seen the end.
constexpr std::size_t kMaxEndedEarly = 64;

using detail::make_nv;
using detail::Pump;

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

struct StreamState {
  std::int32_t id = 0;
  std::string path;
  Metadata metadata;
  std::size_t header_bytes = 0;

  std::unique_ptr<Call> call;
  Deframer deframer;
  bool reading = false;        // body bytes go to the deframer
  bool got_message = false;
  bool request_ended = false;  // END_STREAM received
  bool client_reset = false;   // RST_STREAM received
  bool answered = false;       // the answer head is submitted
  bool reset_after_end = false;
  std::unique_ptr<asio::steady_timer> deadline;
  bool deadline_armed = false;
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
};

std::string too_large_text(std::uint64_t size) {
  return "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes";
}

asio::awaitable<Answer> run_call(std::unique_ptr<Call> call, Metadata metadata, support::CancelToken cancel) {
  co_return co_await call->run(std::move(metadata), std::move(cancel));
}

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& i, unsigned n) : io(i) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned k = 0; k < n; ++k) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }

  std::shared_ptr<const Service> find_service(std::string_view path) const {
    if (path.size() < 2 || path[0] != '/') return nullptr;
    const auto slash = path.find('/', 1);
    if (slash == std::string_view::npos) return nullptr;
    const auto name = path.substr(1, slash - 1);
    for (const auto& [n, s] : services)
      if (n == name) return s;
    return nullptr;
  }

  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  // Ends every open connection, then lets each I/O thread run out of work.
  void stop() {
    std::vector<std::shared_ptr<Pump>> open;
    {
      std::lock_guard lock(mu);
      for (auto& [key, weak] : live)
        if (auto p = weak.lock()) open.push_back(std::move(p));
    }
    for (auto& p : open) asio::post(p->executor(), [p] { p->stop(); });
    open.clear();
    guards.clear();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  asio::io_context& io;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::size_t next = 0;  // accept loop only
  std::vector<std::pair<std::string, std::shared_ptr<const Service>>> services;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> streams{0};
  std::mutex mu;
  std::unordered_map<const void*, std::weak_ptr<Pump>> live;
  std::shared_ptr<RequestPool> pool = std::make_shared<RequestPool>(kServerRequestBudget);
};

namespace {

// One HTTP/2 connection. Everything that touches the nghttp2 session runs on the
// connection's own I/O thread; the workers come back through posts that hold the
// connection only weakly.
class Connection final : public Pump, public ByteConnection {
 public:
  Connection(std::shared_ptr<Server::Impl> server, asio::ip::tcp::socket socket)
      : Pump(std::move(socket)), server_(std::move(server)) {
    ++server_->connections;
  }
  Connection(std::shared_ptr<Server::Impl> server, const asio::any_io_executor& ex, Sink output)
      : Pump(ex, std::move(output)), server_(std::move(server)) {
    ++server_->connections;
  }
  ~Connection() override {
    give_back_budget();
    {
      std::lock_guard lock(server_->mu);
      server_->live.erase(this);
    }
    --server_->connections;
  }

  // ByteConnection: the socket's part, played by the caller.
  void receive(std::span<const std::uint8_t> bytes) override {
    if (!socket_closed()) receive_bytes(bytes);
  }
  void end_input() override {
    if (!socket_closed()) on_input_end(asio::error::eof);
  }
  void fail_input() override {
    if (!socket_closed()) on_input_end(asio::error::connection_reset);
  }
  bool ended() const override { return socket_closed(); }

  void run() {
    {
      std::lock_guard lock(server_->mu);
      server_->live.emplace(this, weak_from_this());
    }
    last_refill_ = std::chrono::steady_clock::now();
    if (!start_session()) {
      shutdown();
      return;
    }
    flush();
    start_reading();
  }

  void stop() override { shutdown(); }

 private:
  std::shared_ptr<Connection> self_ptr() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  std::weak_ptr<Connection> weak_self() { return self_ptr(); }

  // ---- session set-up and the ends of the connection

  bool start_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Connection::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Closed streams are forgotten at once; a long-lived connection does not grow.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // Header values with surrounding white space are served (and answered as such).
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    // Windows are given back by on_body_bytes and release_budget (the request budget).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(kRequestBudget));
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    return true;
  }

  // The end of the client's input, closed or failed, ends the connection: nobody is
  // left to read an answer, so every call is abandoned at once.
  void on_input_end(const asio::error_code&) override { shutdown(); }
  void on_session_error(int code) override {
    support::log::debug(kTarget, "HTTP/2 session error: {}", nghttp2_strerror(code));
    shutdown();
  }
  void on_write_error(const asio::error_code&) override { shutdown(); }
  void on_drained() override {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) shutdown();
  }
  void on_failure(const std::exception& e) override {
    support::log::warn(kTarget, "connection failed: {}", e.what());
    shutdown();
  }

  // Coalesces wake-ups into one flush; none while a read is fed (a flush follows).
  void schedule_flush() {
    if (flush_scheduled_ || socket_closed() || receiving()) return;
    flush_scheduled_ = true;
    asio::post(executor(), [weak = weak_self()] {
      auto self = weak.lock();
      if (!self) return;
      self->flush_scheduled_ = false;
      self->flush();
    });
  }

  // The connection is over: every call still pending is abandoned, every answer
  // stream dropped, the budget given back.
  void shutdown() {
    if (socket_closed()) return;
    close_socket();
    for (auto& [id, st] : streams_) release(*st);
    server_->streams -= streams_.size();
    streams_.clear();
    waiting_.clear();
    pool_.clear();
    give_back_budget();
  }

  void give_back_budget() {
    if (pool_ticket_) pool_ticket_->cancelled = true;
    pool_ticket_.reset();
    server_->pool->give_back(std::exchange(budget_used_, 0));
  }

  // ---- streams

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  StreamState& open_stream(std::int32_t id) {
    std::unique_ptr<StreamState> st;
    if (!pool_.empty()) {
      st = std::move(pool_.back());
      pool_.pop_back();
    } else {
      st = std::make_unique<StreamState>();
    }
    st->id = id;
    auto& ref = *st;
    streams_.emplace(id, std::move(st));
    ++server_->streams;
    return ref;
  }

  // Abandons whatever the stream still has going.
  void release(StreamState& st) {
    if (st.task) CallTask::abandon(st.task);
    st.task.reset();
    if (st.inline_cancel) st.inline_cancel->cancel();
    if (st.deadline_armed) st.deadline->cancel();
    st.deadline_armed = false;
    if (st.armed) st.armed->fire();
    st.armed.reset();
    st.stream.reset();  // closes the queue: the producer's next send fails
    st.call.reset();
  }

  // Forgets a stream the session closed (or that can never complete) and keeps its
  // state object for the next one, small.
  void drop_stream(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto st = std::move(it->second);
    streams_.erase(it);
    --server_->streams;
    if (!st->request_ended && !st->client_reset) remember_ended_early(id);
    release(*st);
    release_budget(*st);
    if (pool_.size() >= 64) return;
    auto timer = std::move(st->deadline);
    *st = StreamState();
    st->deadline = std::move(timer);
    pool_.push_back(std::move(st));
  }

  void on_request_head(StreamState& st) {
    std::string_view path = st.path;
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) path = "/";
    if (auto service = server_->find_service(path)) st.call = service->dispatch(path);
    if (!st.call) {
      const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "12"),
                                make_nv("content-type", "application/grpc")};
      submit_headers_only(st, nva, std::size(nva));
      return;
    }
    if (const std::string* enc = st.metadata.find("grpc-encoding"); enc && *enc != "identity") {
      const bool readable = std::all_of(enc->begin(), enc->end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
      });
      if (readable) {
        Status s(StatusCode::Unimplemented, "Content is compressed with `" + *enc + "` which isn't supported");
        s.metadata.entries.emplace_back("grpc-accept-encoding", "identity");
        answer_status(st, s);
        return;
      }
    }
    if (const std::string* t = st.metadata.find("grpc-timeout")) {
      if (auto timeout = parse_grpc_timeout(*t)) start_deadline(st, std::min(*timeout, kMaxDeadline));
    }
    st.reading = true;
  }

  void start_deadline(StreamState& st, std::chrono::nanoseconds timeout) {
    if (!st.deadline) st.deadline = std::make_unique<asio::steady_timer>(executor());
    st.deadline->expires_after(timeout);
    st.deadline_armed = true;
    st.deadline->async_wait([weak = weak_self(), id = st.id](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline(id);
    });
  }

  void on_deadline(std::int32_t id) {
    StreamState* st = find(id);
    if (!st || st->answered || socket_closed()) return;
    st->deadline_armed = false;
    release(*st);
    const std::string message = percent_encode_message("Timeout expired");
    const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "1"),
                              make_nv("grpc-message", message)};
    submit_headers_only(*st, nva, std::size(nva));
    flush();
  }

  // ---- request body and its flow control

  void on_body_bytes(StreamState& st, const std::uint8_t* data, std::size_t len) {
    if (!st.reading) {
      nghttp2_session_consume(session_, st.id, len);
      return;
    }
    st.unacked_stream += len;
    if (st.reserved != 0) {
      // The whole message fits the budget: the stream may send on; the connection
      // window comes back when the message is complete.
      st.unacked_conn += len;
      nghttp2_session_consume_stream(session_, st.id, std::exchange(st.unacked_stream, 0));
    } else {
      // Bytes within the initial stream window; they do not hold up other streams.
      nghttp2_session_consume_connection(session_, len);
    }
    on_body(st, data, len);
    StreamState* still = find(st.id);
    if (!still || !still->reading || still->reserved != 0 || still->waiting) return;
    if (st.deframer.awaiting_message()) {
      st.waiting = true;
      waiting_.push_back(st.id);
      grant_budget();
    }
  }

  // Gives the budget to waiting streams in arrival order, each for its whole message.
  void grant_budget() {
    while (!waiting_.empty()) {
      StreamState* st = find(waiting_.front());
      if (!st || !st->waiting || !st->reading) {
        if (st) st->waiting = false;
        waiting_.pop_front();
        continue;
      }
      const std::size_t need = kFramePrefixSize + st->deframer.length();
      if (!fits_connection(need) || pool_ticket_) return;
      // The server's share next: at once, or the pool calls back in turn.
      auto ticket = std::make_shared<RequestPool::Ticket>();
      ticket->need = need;
      ticket->granted = [weak = weak_self(), ex = executor(), pool = std::weak_ptr<RequestPool>(server_->pool)](
                            const std::shared_ptr<RequestPool::Ticket>& t) {
        asio::post(ex, [weak, pool, t] {
          if (auto self = weak.lock()) {
            self->on_pool_grant(t);
          } else if (auto p = pool.lock()) {
            p->give_back(t->need);
          }
        });
      };
      if (!server_->pool->take_or_queue(ticket)) {
        pool_ticket_ = std::move(ticket);
        return;
      }
      reserve_front(*st, need);
    }
  }

  bool fits_connection(std::size_t need) const {
    return budget_used_ == 0 || budget_used_ + need <= kRequestBudget;
  }

  // The front waiting stream gets window for its whole message.
  void reserve_front(StreamState& st, std::size_t need) {
    waiting_.pop_front();
    st.waiting = false;
    st.reserved = need;
    budget_used_ += need;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id,
                                          static_cast<std::int32_t>(std::max<std::size_t>(need, 65535)));
    if (st.unacked_stream != 0) nghttp2_session_consume_stream(session_, st.id, std::exchange(st.unacked_stream, 0));
    schedule_flush();
  }

  // The pool took bytes for our ticket: they go to the front waiting stream if it still
  // needs them (the rest back to the pool), else all back to the pool.
  void on_pool_grant(const std::shared_ptr<RequestPool::Ticket>& t) {
    if (t != pool_ticket_ || socket_closed()) {
      server_->pool->give_back(t->need);
      return;
    }
    pool_ticket_.reset();
    std::size_t spare = t->need;
    while (!waiting_.empty()) {
      StreamState* st = find(waiting_.front());
      if (!st || !st->waiting || !st->reading) {
        if (st) st->waiting = false;
        waiting_.pop_front();
        continue;
      }
      const std::size_t need = kFramePrefixSize + st->deframer.length();
      if (need <= spare && fits_connection(need)) {
        spare -= need;
        reserve_front(*st, need);
      }
      break;
    }
    server_->pool->give_back(spare);
    grant_budget();
  }

  // A message is complete or the stream is done: its budget and windows come back.
  void release_budget(StreamState& st) {
    if (st.unacked_conn != 0) nghttp2_session_consume_connection(session_, std::exchange(st.unacked_conn, 0));
    if (st.unacked_stream != 0 && find(st.id)) {
      nghttp2_session_consume_stream(session_, st.id, std::exchange(st.unacked_stream, 0));
    }
    st.unacked_stream = 0;
    st.waiting = false;
    if (st.reserved != 0) {
      const std::size_t n = std::exchange(st.reserved, 0);
      budget_used_ -= n;
      server_->pool->give_back(n);
      grant_budget();
    }
  }

  void on_body(StreamState& st, const std::uint8_t* data, std::size_t len) {
    st.deframer.feed(std::string_view(reinterpret_cast<const char*>(data), len));
    std::string message;
    while (st.reading) {
      switch (st.deframer.next(message)) {
        case Deframer::Step::NeedMore:
          return;
        case Deframer::Step::BadFlag:
          if (st.deframer.flag() == 1) {
            answer_status(st, {StatusCode::Internal,
                               "protocol error: received message with compressed-flag but no grpc-encoding "
                               "was specified"});
          } else {
            answer_status(st, {StatusCode::Internal,
                               "protocol error: received message with invalid compression flag: " +
                                   std::to_string(st.deframer.flag()) +
                                   " (valid flags are 0 and 1), while sending request"});
          }
          release_budget(st);
          return;
        case Deframer::Step::TooLarge:
          answer_status(st, {StatusCode::OutOfRange, "Error, message length too large: found " +
                                                         std::to_string(st.deframer.length()) +
                                                         " bytes, the limit is: " +
                                                         std::to_string(kDefaultMaxDecodeSize) + " bytes"});
          release_budget(st);
          return;
        case Deframer::Step::Message:
          release_budget(st);
          if (auto error = st.call->decode(message)) {
            answer_status(st, {StatusCode::Internal, std::move(*error)});
            return;
          }
          st.got_message = true;
          break;
      }
    }
  }

  void on_request_end(StreamState& st) {
    st.request_ended = true;
    st.reset_after_end = false;
    if (!st.reading) return;
    st.reading = false;
    release_budget(st);
    if (st.deframer.mid_frame()) {
      answer_status(st, {StatusCode::Internal, "Unexpected EOF decoding stream."});
    } else if (!st.got_message) {
      answer_status(st, {StatusCode::Internal, "Missing request message."});
    } else {
      start_call(st);
    }
  }

  // ---- running the operation

  void start_call(StreamState& st) {
    st.deframer = Deframer();
    if (st.call->answers_at_once()) {
      // On this thread: the answer usually comes back before the read is done and
      // goes out with the same write.
      st.inline_cancel.emplace();
      asio::co_spawn(executor(), run_call(std::move(st.call), std::move(st.metadata), st.inline_cancel->token()),
                     [weak = weak_self(), id = st.id](std::exception_ptr ep, Answer answer) {
                       if (auto self = weak.lock()) self->on_answer(id, ep, std::move(answer));
                     });
      return;
    }
    auto task = std::make_shared<CallTask>(asio::make_strand(server_->io));
    st.task = task;
    // Posted, never dispatched: the operation must not start inside this callback.
    asio::post(task->strand, [weak = weak_self(), ex = executor(), server = server_, id = st.id, task,
                              call = std::move(st.call), metadata = std::move(st.metadata)]() mutable {
      if (task->cancel.cancelled()) return;  // abandoned before it started
      asio::co_spawn(task->strand, run_call(std::move(call), std::move(metadata), task->cancel.token()),
                     asio::bind_cancellation_slot(
                         task->signal.slot(), [weak, ex, id, task](std::exception_ptr ep, Answer answer) mutable {
                           // `task` owns the signal whose slot the operation uses until here.
                           asio::post(ex, [weak, id, ep, answer = std::move(answer)]() mutable {
                             if (auto self = weak.lock()) self->on_answer(id, ep, std::move(answer));
                           });
                         }));
    });
  }

  void on_answer(std::int32_t id, std::exception_ptr ep, Answer answer) {
    StreamState* st = find(id);
    if (socket_closed() || !st || st->answered) return;  // the answer is dropped with its stream
    st->task.reset();
    st->inline_cancel.reset();
    if (st->deadline_armed) st->deadline->cancel();
    st->deadline_armed = false;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        support::log::warn(kTarget, "call handler failed: {}", e.what());
      } catch (...) {
        support::log::warn(kTarget, "call handler failed");
      }
      st->answered = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      schedule_flush();
      return;
    }
    if (auto* status = std::get_if<Status>(&answer.value)) {
      answer_status(*st, *status);
      schedule_flush();
      return;
    }
    auto& reply = std::get<Answer::Reply>(answer.value);
    if (auto* message = std::get_if<EncodedMessage>(&reply.body)) {
      const std::uint64_t size = message->message_size();
      if (size >= kFramingLimit) {
        st->final = Status(StatusCode::ResourceExhausted, too_large_text(size));
      } else {
        encode_frame_prefix(message->bytes.data(), static_cast<std::uint32_t>(size));
        st->out = std::move(message->bytes);
        st->final = Status();
      }
    } else {
      st->stream = std::move(std::get<std::unique_ptr<MessageStream>>(reply.body));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(2 + reply.metadata.entries.size());
    nva.push_back(make_nv(":status", "200"));
    nva.push_back(make_nv("content-type", "application/grpc"));
    for (const auto& [k, v] : reply.metadata.entries) nva.push_back(make_nv(k, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = st;
    provider.read_callback = &Connection::read_body;
    st->answered = true;
    if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    schedule_flush();
  }

  // A headers-only answer that ends the stream. A request still being sent is reset
  // once our END_STREAM is out: resetting earlier would drop the answer.
  void submit_headers_only(StreamState& st, const nghttp2_nv* nva, std::size_t n) {
    st.answered = true;
    st.reading = false;
    st.call.reset();
    if (st.deadline_armed) st.deadline->cancel();
    st.deadline_armed = false;
    if (!st.request_ended) st.reset_after_end = true;
    nghttp2_submit_response(session_, st.id, nva, n, nullptr);
  }

  void answer_status(StreamState& st, const Status& s) {
    const std::string code = std::to_string(static_cast<std::uint32_t>(s.code));
    const std::string message = percent_encode_message(s.message);
    std::vector<nghttp2_nv> nva;
    nva.reserve(4 + s.metadata.entries.size());
    nva.push_back(make_nv(":status", "200"));
    nva.push_back(make_nv("content-type", "application/grpc"));
    for (const auto& [k, v] : s.metadata.entries) nva.push_back(make_nv(k, v));
    nva.push_back(make_nv("grpc-status", code));
    if (!message.empty()) nva.push_back(make_nv("grpc-message", message));
    submit_headers_only(st, nva.data(), nva.size());
  }

  void submit_trailers(StreamState& st, const Status& s) {
    const std::string code = std::to_string(static_cast<std::uint32_t>(s.code));
    const std::string message = percent_encode_message(s.message);
    std::vector<nghttp2_nv> nva;
    nva.reserve(2 + s.metadata.entries.size());
    for (const auto& [k, v] : s.metadata.entries) nva.push_back(make_nv(k, v));
    nva.push_back(make_nv("grpc-status", code));
    if (!message.empty()) nva.push_back(make_nv("grpc-message", message));
    nghttp2_submit_trailer(session_, st.id, nva.data(), nva.size());
  }

  // Data source of an answer body. A stream item is taken only here, that is only when
  // the HTTP/2 stream has window for more data.
  ssize_t next_body_bytes(StreamState& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    while (st.out_pos == st.out.size() && !st.final) {
      st.out.clear();
      st.out_pos = 0;
      EncodedMessage message;
      Status status;
      switch (st.stream->poll(message, status)) {
        case MessageStream::Poll::Message: {
          const std::uint64_t size = message.message_size();
          if (size >= kFramingLimit) {
            st.final = Status(StatusCode::ResourceExhausted, too_large_text(size));
          } else {
            encode_frame_prefix(message.bytes.data(), static_cast<std::uint32_t>(size));
            st.out = std::move(message.bytes);
          }
          break;
        }
        case MessageStream::Poll::Status:
          st.final = std::move(status);
          break;
        case MessageStream::Poll::End:
          st.final = Status();
          break;
        case MessageStream::Poll::Pending:
          if (auto sig = st.stream->arm(executor())) {
            wait_for_item(st, std::move(sig));
            return NGHTTP2_ERR_DEFERRED;
          }
          break;  // an item arrived meanwhile
      }
    }
    const std::size_t n = std::min(length, st.out.size() - st.out_pos);
    if (n > 0) std::memcpy(buf, st.out.data() + st.out_pos, n);
    st.out_pos += n;
    if (st.out_pos == st.out.size() && st.final) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      submit_trailers(st, *st.final);
      st.stream.reset();
      st.out = {};
    }
    return static_cast<ssize_t>(n);
  }

  void wait_for_item(StreamState& st, support::detail::SignalPtr sig) {
    st.armed = sig;
    asio::co_spawn(
        executor(),
        [sig, weak = weak_self(), id = st.id]() -> asio::awaitable<void> {
          try {
            co_await sig->wait();
          } catch (const std::exception&) {
            co_return;
          }
          auto self = weak.lock();
          if (!self || self->socket_closed()) co_return;
          StreamState* st = self->find(id);
          if (!st || st->armed != sig) co_return;
          st->armed.reset();
          nghttp2_session_resume_data(self->session_, id);
          self->flush();
        },
        asio::detached);
  }

  // ---- abuse

  // A client that resets more streams than the bucket allows is ended with GOAWAY.
  void count_reset() {
    const auto now = std::chrono::steady_clock::now();
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + std::chrono::duration<double>(now - last_refill_).count() *
                                                              kResetsPerSecond);
    last_refill_ = now;
    if (reset_tokens_ >= 1) {
      reset_tokens_ -= 1;
      return;
    }
    if (!terminated_) {
      terminated_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  // New streams must use ever higher ids (RFC 9113 5.1.1): HEADERS on an id at or below
  // the highest opened so far, whether skipped or used and closed, is a connection error.
  // Two cases are not: the trailers of a stream still open, and HEADERS on a stream we
  // ended while the client was still sending, which it may not have seen yet (5.1).
  void check_stream_id(std::int32_t id) {
    if (id > max_stream_id_) {
      max_stream_id_ = id;
      return;
    }
    if (terminated_ || find(id) || std::find(ended_early_.begin(), ended_early_.end(), id) != ended_early_.end())
      return;
    terminated_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }

  void remember_ended_early(std::int32_t id) {
    if (ended_early_.size() == kMaxEndedEarly) ended_early_.pop_front();
    ended_early_.push_back(id);
  }

  // ---- nghttp2 callbacks (on the connection's thread, inside mem_recv / mem_send)

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
    auto& c = self(ud);
    if (hd->type == NGHTTP2_RST_STREAM) {
      c.count_reset();
    } else if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) == 1) {
      c.check_stream_id(hd->stream_id);
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(ud);
    if (c.terminated_) return 0;
    if (!c.find(frame->hd.stream_id)) c.open_stream(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = self(ud).find(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") {
      st->path.assign(v);
    } else if (!n.empty() && n[0] != ':') {
      st->metadata.entries.emplace_back(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& c = self(ud);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (StreamState* st = c.find(frame->hd.stream_id)) st->client_reset = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (end) st->request_ended = true;
      c.on_request_head(*st);
    }
    if (end) c.on_request_end(*st);
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* ud) {
    auto& c = self(ud);
    StreamState* st = c.find(id);
    if (!st) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    c.on_body_bytes(*st, data, len);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    StreamState* st = self(ud).find(frame->hd.stream_id);
    if (st && st->reset_after_end) {
      st->reset_after_end = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    self(ud).drop_stream(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
    return self(ud).next_body_bytes(*static_cast<StreamState*>(source->ptr), buf, length, flags);
  }

  std::shared_ptr<Server::Impl> server_;
  std::unordered_map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  std::vector<std::unique_ptr<StreamState>> pool_;
  std::deque<std::int32_t> waiting_;  // streams waiting for budget, in arrival order
  std::size_t budget_used_ = 0;       // taken from the connection's and the server's budget
  std::shared_ptr<RequestPool::Ticket> pool_ticket_;  // the front waiting stream's place in the pool
  bool flush_scheduled_ = false;
  bool terminated_ = false;
  double reset_tokens_ = kResetBurst;
  std::chrono::steady_clock::time_point last_refill_;
  std::int32_t max_stream_id_ = -1;
  std::deque<std::int32_t> ended_early_;
};

}  // namespace

Server::Server(asio::io_context& io, unsigned io_threads) : impl_(std::make_shared<Impl>(io, io_threads)) {}
Server::~Server() { impl_->stop(); }

void Server::add_service(std::string name, std::shared_ptr<const Service> service) {
  impl_->services.emplace_back(std::move(name), std::move(service));
}

support::Status Server::bind(std::string_view ip, std::uint16_t port) {
  auto fail = [](const asio::error_code& ec) {
    const std::string text = support::os_error_text(ec.value());
    return support::Error(text).context("error creating server listener: " + text).context("transport error");
  };
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return fail(ec);
  const asio::ip::tcp::endpoint endpoint(address, port);
  asio::ip::tcp::acceptor acceptor(impl_->io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  asio::error_code ec;
  const auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Server::Stats Server::stats() const { return {impl_->connections.load(), impl_->streams.load()}; }

std::shared_ptr<ByteConnection> Server::connect_bytes(const asio::any_io_executor& ex,
                                                     std::function<void(std::span<const std::uint8_t>)> output) {
  auto connection = std::make_shared<Connection>(impl_, ex, std::move(output));
  asio::post(connection->executor(), [connection] { connection->run(); });
  return connection;
}

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  if (!impl->acceptor) co_return;
  for (;;) {
    asio::error_code ec;
    // The socket is made on the I/O thread that will serve the connection.
    auto socket =
        co_await impl->acceptor->async_accept(impl->next_context(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      support::log::warn(kTarget, "accept error: {}", support::os_error_text(ec.value()));
      asio::steady_timer pause(impl->io, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto connection = std::make_shared<Connection>(impl, std::move(socket));
    asio::post(connection->executor(), [connection] { connection->run(); });
  }
}

}  // namespace grpc_h2
