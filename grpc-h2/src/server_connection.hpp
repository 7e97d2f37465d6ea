// The server's side of one HTTP/2 connection, split the way nghttp2's own Asio server
// splits it: the connection (session, callbacks, the socket pump and the ends of the
// connection) in server_connection.cpp, the streams (state, deframing, request budget,
// deadline) in server_stream.cpp, and call dispatch (the operation and its answer) in
// server_call.cpp. Server::Impl, which every connection shares, is here too.
#pragma once

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "grpc_h2/server.hpp"
#include "answer_gate.hpp"
#include "pump.hpp"
#include "server_stream.hpp"

namespace grpc_h2 {

struct Server::Impl {
  Impl(asio::io_context& i, unsigned n) : io(i) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned k = 0; k < n; ++k) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    trim_timer.emplace(*contexts[0]);
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }

  // Connections that end leave their streams' small allocations spread over the
  // allocator's arenas, where they stay resident; one trim a second after the first of a
  // burst of ends gives those pages back to the system.
  void trim_soon() {
    if (trim_pending.exchange(true)) return;
    asio::post(*contexts[0], [this] {
      // Connections ended by stop() ask too, after its cancel: a timer set then would hold
      // the I/O thread for a second.
      if (stopping) {
        trim_pending = false;
        return;
      }
      trim_timer->expires_after(std::chrono::seconds(1));
      trim_timer->async_wait([this](asio::error_code ec) {
        trim_pending = false;
        if (!ec) malloc_trim(0);
      });
    });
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
    stopping = true;
    std::vector<std::shared_ptr<detail::Pump>> open;
    {
      std::lock_guard lock(mu);
      for (auto& [key, weak] : live)
        if (auto p = weak.lock()) open.push_back(std::move(p));
    }
    for (auto& p : open) asio::post(p->executor(), [p] { p->stop(); });
    open.clear();
    asio::post(*contexts[0], [this] { trim_timer->cancel(); });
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
  std::unordered_map<const void*, std::weak_ptr<detail::Pump>> live;
  std::shared_ptr<detail::SharedBudget> budget = std::make_shared<detail::SharedBudget>();
  std::optional<asio::steady_timer> trim_timer;  // on contexts[0]
  std::atomic<bool> trim_pending{false};
  std::atomic<bool> stopping{false};
};

namespace detail {

inline constexpr std::string_view kTarget = "grpc_h2";
// Streams a client may reset in a burst, and how many it earns back per second (the
// limits HTTP/2 servers adopted against the 2023 rapid-reset attack).
inline constexpr double kResetBurst = 1000;
inline constexpr double kResetsPerSecond = 33;
// Streams we ended while the client was still sending, remembered per connection: the
// client may send frames on them until it has seen the end.
inline constexpr std::size_t kMaxEndedEarly = 64;

// One HTTP/2 connection. Everything that touches the nghttp2 session runs on the
// connection's own I/O thread; the workers come back through posts that hold the
// connection only weakly.
class ServerConnection final : public Pump, public ByteConnection {
 public:
  ServerConnection(std::shared_ptr<Server::Impl> server, asio::ip::tcp::socket socket)
      : Pump(std::move(socket)), server_(std::move(server)) {
    ++server_->connections;
  }
  ServerConnection(std::shared_ptr<Server::Impl> server, const asio::any_io_executor& ex, Sink output)
      : Pump(ex, std::move(output)), server_(std::move(server)) {
    ++server_->connections;
  }
  ~ServerConnection() override {
    leave_budget();
    {
      std::lock_guard lock(server_->mu);
      server_->live.erase(this);
    }
    --server_->connections;
  }

  // ByteConnection: the socket's part, played by the caller.
  void receive(std::span<const std::uint8_t> bytes) override;
  void end_input() override;
  void fail_input() override;
  bool ended() const override { return socket_closed(); }

  void run();

  void stop() override { shutdown(); }

 private:
  std::shared_ptr<ServerConnection> self_ptr() {
    return std::static_pointer_cast<ServerConnection>(shared_from_this());
  }
  std::weak_ptr<ServerConnection> weak_self() { return self_ptr(); }

  // ---- session set-up and the ends of the connection

  bool start_session();

  // The end of the client's input, closed or failed, ends the connection: nobody is
  // left to read an answer, so every call is abandoned at once.
  void on_input_end(const asio::error_code&) override { shutdown(); }
  void on_session_error(int code) override;
  void on_write_error(const asio::error_code&) override { shutdown(); }
  void on_drained() override;
  void on_failure(const std::exception& e) override;

  // Coalesces wake-ups into one flush; none while a read is fed (a flush follows).
  void schedule_flush();

  // Runs `run` from the connection's queue, once however often it is asked for until
  // then; `pending` says it is asked for.
  void post_once(bool ServerConnection::*pending, void (ServerConnection::*run)());

  // The connection is over: every call still pending is abandoned, every answer
  // stream dropped, the budget given back.
  void shutdown();

  void leave_budget();

  // ---- streams

  StreamState* find(std::int32_t id);

  StreamState& open_stream(std::int32_t id);

  // Abandons whatever the stream still has going.
  void release(StreamState& st);

  // Forgets a stream the session closed (or that can never complete) and keeps its
  // state object for the next one, small.
  void drop_stream(std::int32_t id);

  void on_request_head(StreamState& st);

  void on_deadline(std::int32_t id);

  // ---- request body and its flow control

  void on_body_bytes(StreamState& st, const std::uint8_t* data, std::size_t len);

  // Counts what the stream buffers (its deframer's bytes while it reads) in buffered_.
  void account(StreamState& st);

  // Gives the client connection window up to the allowance plus the grants, less what it
  // sent and we hold.
  void update_connection_window();

  // The stream's message is incomplete and larger than its window: it asks the budget
  // for the whole message.
  void ask_budget(StreamState& st);

  // A grant (the stream may send its whole message) or a grant taken back (the stream
  // is answered RESOURCE_EXHAUSTED and reset).
  void on_budget_event(const SharedBudget::Event& e);
  void on_budget_events(const RequestBudget::Events& events);

  // While a stream waits for budget, asks every kGrantCheck for grants overdue elsewhere.
  void check_grants_later();

  // A message is complete or the stream is done: its budget and windows come back.
  void release_budget(StreamState& st);

  // Sets the bytes granted to the stream's message (0: none), keeping the sums.
  void set_granted(StreamState& st, std::size_t n);

  // The request body is no longer read: its buffered bytes go.
  void drop_body(StreamState& st);

  void on_body(StreamState& st, const std::uint8_t* data, std::size_t len);

  void on_request_end(StreamState& st);

  // ---- running the operation

  // The request has ended: the operation starts, or waits while the client leaves too
  // much of its answers unread (see AnswerGate).
  void start_call(StreamState& st);

  // Starts the operation: on this thread when it answers at once, else on the workers.
  void launch(StreamState& st);

  // A worker gave a call back instead of starting it: it waits with the held ones.
  void on_given_back(std::int32_t id, const std::shared_ptr<CallTask>& task, std::unique_ptr<Call> call,
                     Metadata metadata);

  // The client took `n` answer bytes, or they went with their stream.
  void answer_bytes_taken(std::size_t n);

  // Starts held calls in order while the unsent answer bytes are within the limit.
  void start_held();

  void on_answer(std::int32_t id, std::exception_ptr ep, Answer answer);

  // A headers-only answer that ends the stream. A request still being sent is reset
  // once our END_STREAM is out: resetting earlier would drop the answer.
  void submit_headers_only(StreamState& st, const nghttp2_nv* nva, std::size_t n);

  void answer_status(StreamState& st, const Status& s);

  void submit_trailers(StreamState& st, const Status& s);

  // Data source of an answer body. A stream item is taken only here, that is only when
  // the HTTP/2 stream has window for more data.
  ssize_t next_body_bytes(StreamState& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  void wait_for_item(StreamState& st, support::detail::SignalPtr sig);

  // ---- abuse

  // A client that resets more streams than the bucket allows is ended with GOAWAY.
  void count_reset();

  // New streams must use ever higher ids (RFC 9113 5.1.1): HEADERS on an id at or below
  // the highest opened so far, whether skipped or used and closed, is a connection error.
  // Two cases are not: the trailers of a stream still open, and HEADERS on a stream we
  // ended while the client was still sending, which it may not have seen yet (5.1).
  void check_stream_id(std::int32_t id);

  void remember_ended_early(std::int32_t id);

  // ---- nghttp2 callbacks (on the connection's thread, inside mem_recv / mem_send)

  static ServerConnection& self(void* user_data) { return *static_cast<ServerConnection*>(user_data); }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud);

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud);

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* ud);

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud);

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud);

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* ud);

  std::shared_ptr<Server::Impl> server_;
  std::unordered_map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  std::vector<std::unique_ptr<StreamState>> pool_;
  RequestBudget::Holder holder_ = 0;                                  // our place in the server's budget
  std::unordered_map<RequestBudget::Ticket, std::int32_t> tickets_;  // the stream of each ticket asked
  std::size_t waiting_ = 0;   // streams waiting for a grant
  std::size_t granted_ = 0;   // bytes granted to our streams
  std::size_t buffered_ = 0;  // request bytes our streams hold
  std::size_t buffered_granted_ = 0;  // of which streams with a grant hold
  std::unique_ptr<asio::steady_timer> grant_check_;
  bool grant_check_armed_ = false;
  bool flush_scheduled_ = false;
  std::shared_ptr<AnswerGate> answers_ = std::make_shared<AnswerGate>();  // shared with the workers
  bool start_held_scheduled_ = false;
  bool terminated_ = false;
  double reset_tokens_ = kResetBurst;
  std::chrono::steady_clock::time_point last_refill_;
  std::int32_t max_stream_id_ = -1;
  std::deque<std::int32_t> ended_early_;
};

}  // namespace detail
}  // namespace grpc_h2
