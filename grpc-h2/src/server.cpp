#include "grpc_h2/server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "pump.hpp"
#include "support/log.hpp"

namespace grpc_h2 {
namespace {

constexpr std::string_view kTarget = "grpc_h2";

// Clients start sending before our SETTINGS arrive and a request message may be
// 4 MiB: both windows are opened wide so such a request never stalls.
constexpr std::int32_t kStreamWindow = 1 << 23;
constexpr std::int32_t kConnectionWindow = 1 << 24;
// Request header block (and trailers) per stream; past this the stream is reset.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Deadlines further out than this are as good as none; the cap keeps clock arithmetic in range.
constexpr std::chrono::nanoseconds kMaxDeadline = std::chrono::hours(24 * 365 * 30);

using Strand = asio::strand<asio::any_io_executor>;
using detail::make_nv;
using detail::Pump;

// The operation of one call, running on its own strand of the pool.
struct CallTask {
  explicit CallTask(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal cancel;

  // Abandons the operation at its next suspension point.
  static void abandon(const std::shared_ptr<CallTask>& task) {
    asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
  }
};

struct StreamState {
  explicit StreamState(std::int32_t i) : id(i) {}

  std::int32_t id;
  std::string path;
  Metadata metadata;
  std::size_t header_bytes = 0;

  std::unique_ptr<Call> call;
  Deframer deframer;
  bool reading = false;        // body bytes go to the deframer
  bool got_message = false;
  bool request_ended = false;  // END_STREAM received
  bool answered = false;       // the answer head is submitted
  bool reset_after_end = false;
  std::unique_ptr<asio::steady_timer> deadline;
  std::shared_ptr<CallTask> task;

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

asio::awaitable<Answer> run_call(std::unique_ptr<Call> call, Metadata metadata) {
  co_return co_await call->run(std::move(metadata));
}

}  // namespace

struct Server::Impl {
  explicit Impl(asio::io_context& i) : io(i) {}

  std::shared_ptr<const Service> find_service(std::string_view path) const {
    if (path.size() < 2 || path[0] != '/') return nullptr;
    const auto slash = path.find('/', 1);
    if (slash == std::string_view::npos) return nullptr;
    const auto name = path.substr(1, slash - 1);
    for (const auto& [n, s] : services)
      if (n == name) return s;
    return nullptr;
  }

  asio::io_context& io;
  std::vector<std::pair<std::string, std::shared_ptr<const Service>>> services;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> streams{0};
};

namespace {

// One HTTP/2 connection. Everything that touches the nghttp2 session runs on `strand_`,
// the executor of its socket.
class Connection final : public Pump {
 public:
  Connection(std::shared_ptr<Server::Impl> server, asio::ip::tcp::socket socket)
      : Pump(std::move(socket)), server_(std::move(server)), strand_(executor()) {
    ++server_->connections;
  }
  ~Connection() override { --server_->connections; }

  void run() {
    if (!start_session()) {
      shutdown();
      return;
    }
    flush();
    start_reading();
  }

 private:
  std::shared_ptr<Connection> self_ptr() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  std::weak_ptr<Connection> weak_self() { return self_ptr(); }

  // ---- session set-up and the ends of the connection

  bool start_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    return true;
  }

  void on_input_end(const asio::error_code&) override { shutdown(); }
  void on_session_error(int code) override {
    support::log::debug(kTarget, "HTTP/2 session error: {}", nghttp2_strerror(code));
    shutdown();
  }
  void on_write_error(const asio::error_code&) override { shutdown(); }
  void on_session_done() override { shutdown(); }
  void on_failure(const std::exception& e) override {
    support::log::warn(kTarget, "connection failed: {}", e.what());
    shutdown();
  }

  // Coalesces wake-ups from other tasks into one flush on the strand.
  void schedule_flush() {
    if (flush_scheduled_ || socket_closed()) return;
    flush_scheduled_ = true;
    asio::post(strand_, [self = self_ptr()] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  }

  // The connection is over: every call still pending is abandoned, every answer
  // stream dropped.
  void shutdown() {
    if (socket_closed()) return;
    close_socket();
    for (auto& [id, st] : streams_) release(*st);
    server_->streams -= streams_.size();
    streams_.clear();
  }

  // ---- streams

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void release(StreamState& st) {
    if (st.task) CallTask::abandon(st.task);
    st.task.reset();
    if (st.deadline) st.deadline->cancel();
    st.deadline.reset();
    if (st.armed) st.armed->fire();
    st.armed.reset();
    st.stream.reset();  // closes the queue: the producer's next send fails
    st.call.reset();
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
    st.deadline = std::make_unique<asio::steady_timer>(strand_, timeout);
    st.deadline->async_wait([weak = weak_self(), id = st.id](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline(id);
    });
  }

  void on_deadline(std::int32_t id) {
    StreamState* st = find(id);
    if (!st || st->answered || socket_closed()) return;
    if (st->task) CallTask::abandon(st->task);
    st->task.reset();
    st->call.reset();
    const std::string message = percent_encode_message("Timeout expired");
    const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "1"),
                              make_nv("grpc-message", message)};
    submit_headers_only(*st, nva, std::size(nva));
    flush();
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
          return;
        case Deframer::Step::TooLarge:
          answer_status(st, {StatusCode::OutOfRange, "Error, message length too large: found " +
                                                         std::to_string(st.deframer.length()) +
                                                         " bytes, the limit is: " +
                                                         std::to_string(kDefaultMaxDecodeSize) + " bytes"});
          return;
        case Deframer::Step::Message:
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
    if (st.deframer.mid_frame()) {
      answer_status(st, {StatusCode::Internal, "Unexpected EOF decoding stream."});
    } else if (!st.got_message) {
      answer_status(st, {StatusCode::Internal, "Missing request message."});
    } else {
      start_call(st);
    }
  }

  void start_call(StreamState& st) {
    auto task = std::make_shared<CallTask>(asio::make_strand(server_->io.get_executor()));
    st.task = task;
    asio::co_spawn(task->strand, run_call(std::move(st.call), std::move(st.metadata)),
                   asio::bind_cancellation_slot(
                       task->cancel.slot(), [self = self_ptr(), id = st.id, task](std::exception_ptr ep,
                                                                                          Answer answer) mutable {
                         asio::post(self->strand_, [self, id, ep, answer = std::move(answer)]() mutable {
                           self->on_answer(id, ep, std::move(answer));
                         });
                       }));
  }

  void on_answer(std::int32_t id, std::exception_ptr ep, Answer answer) {
    StreamState* st = find(id);
    if (socket_closed() || !st || st->answered) return;  // the answer is dropped with its stream
    st->task.reset();
    if (st->deadline) st->deadline->cancel();
    st->deadline.reset();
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
    if (st.deadline) st.deadline->cancel();
    st.deadline.reset();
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
          if (auto sig = st.stream->arm(strand_)) {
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
        strand_,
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

  // ---- nghttp2 callbacks (on the strand, inside mem_recv / mem_send)

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(ud);
    const auto id = frame->hd.stream_id;
    if (c.streams_.emplace(id, std::make_unique<StreamState>(id)).second) ++c.server_->streams;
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

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* ud) {
    auto& c = self(ud);
    StreamState* st = c.find(id);
    if (st && st->reading) c.on_body(*st, data, len);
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
    auto& c = self(ud);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    c.release(*it->second);
    c.streams_.erase(it);
    --c.server_->streams;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
    return self(ud).next_body_bytes(*static_cast<StreamState*>(source->ptr), buf, length, flags);
  }

  std::shared_ptr<Server::Impl> server_;
  asio::any_io_executor strand_;
  std::unordered_map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  bool flush_scheduled_ = false;
};

}  // namespace

Server::Server(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
Server::~Server() = default;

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

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  if (!impl->acceptor) co_return;
  for (;;) {
    asio::error_code ec;
    // The socket is made on a strand of its own: the connection's executor.
    auto socket = co_await impl->acceptor->async_accept(asio::make_strand(impl->io),
                                                        asio::redirect_error(asio::use_awaitable, ec));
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
