#include "grpc_h2/client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "grpc_h2/server.hpp"
#include "grpc_h2/framing.hpp"
#include "pump.hpp"
#include "support/detail/signal.hpp"
#include "support/text.hpp"

namespace grpc_h2 {

// ---------------------------------------------------------------------------------
// Endpoint parsing

namespace {

bool is_uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// host[:port], with an optional bracketed IPv6 literal; no user information.
support::Result<Endpoint> parse_authority(std::string_view a, Endpoint ep) {
  if (a.empty()) return support::Error("invalid format");
  if (a.find('@') != std::string_view::npos) return support::Error("invalid authority");
  std::string_view host;
  std::string_view rest;
  if (a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close < 2) return support::Error("invalid authority");
    host = a.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return support::Error("invalid authority");
    }
    rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return support::Error("invalid authority");
  } else {
    const auto colon = a.find(':');
    host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    if (host.empty() || host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return support::Error("invalid authority");
    }
  }
  if (!rest.empty()) {
    const auto port = rest.substr(1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return support::Error("invalid port");
    }
    if (std::stoul(std::string(port)) > 65535) return support::Error("invalid port");
    ep.port = std::string(port);
  }
  ep.host = std::string(host);
  ep.authority = std::string(a);
  return ep;
}

}  // namespace

support::Result<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return support::Error("empty string");
  if (text.size() > 65534) return support::Error("uri too long");
  for (char c : text) {
    if (!is_uri_char(static_cast<unsigned char>(c))) return support::Error("invalid uri character");
  }
  Endpoint ep;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    // A bare authority ("host:port"): valid syntax, though there is no scheme to use.
    if (text.find_first_of("/?#") != std::string_view::npos) return support::Error("invalid format");
    return parse_authority(text, std::move(ep));
  }
  const auto scheme = text.substr(0, sep);
  if (!is_scheme(scheme)) return support::Error("invalid scheme");
  ep.scheme += support::text::to_ascii_lower(scheme);
  auto rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  return parse_authority(rest.substr(0, end), std::move(ep));
}

// ---------------------------------------------------------------------------------
// Connection

namespace detail {

namespace {

constexpr std::size_t kReadBufferSize = 16 * 1024;
// Flow-control windows we grant the peer (per stream, and for the connection).
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 20;
// Whole messages may pile up to this many bytes before the peer is held back.
constexpr std::size_t kQueueHighWater = 1 << 20;
// Response headers and trailers of one call together.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed";
  if (ec.category() == asio::system_category()) return support::os_error_text(ec.value());
  return ec.message();
}

// How an HTTP/2 stream error reads as a gRPC status (gRPC over HTTP/2, "Errors").
StatusCode status_from_h2_error(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_REFUSED_STREAM: return StatusCode::Unavailable;
    case NGHTTP2_CANCEL: return StatusCode::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM: return StatusCode::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY: return StatusCode::PermissionDenied;
    default: return StatusCode::Internal;
  }
}

// How a non-200 HTTP status reads as a gRPC status.
StatusCode status_from_http(int http) {
  switch (http) {
    case 400: return StatusCode::Internal;
    case 401: return StatusCode::Unauthenticated;
    case 403: return StatusCode::PermissionDenied;
    case 404: return StatusCode::Unimplemented;
    case 429: case 502: case 503: case 504: return StatusCode::Unavailable;
    default: return StatusCode::Unknown;
  }
}

// The status carried by "grpc-status"/"grpc-message"/"grpc-status-details-bin" in a
// header block; nothing when "grpc-status" is absent. Other entries become metadata.
std::optional<Status> status_from_block(const Metadata& block) {
  const std::string* code_text = block.find("grpc-status");
  if (!code_text) return std::nullopt;
  Status st;
  if (auto code = parse_status_code(*code_text)) {
    st.code = *code <= 16 ? static_cast<StatusCode>(*code) : StatusCode::Unknown;
    if (const std::string* m = block.find("grpc-message")) st.message = percent_decode_message(*m);
  } else {
    st.code = StatusCode::Unknown;
    st.message = "invalid grpc-status: " + *code_text;
  }
  if (const std::string* d = block.find("grpc-status-details-bin")) st.details = *d;
  for (const auto& [k, v] : block.entries) {
    if (k == "grpc-status" || k == "grpc-message" || k == "grpc-status-details-bin") continue;
    st.metadata.entries.emplace_back(k, v);
  }
  return st;
}

}  // namespace

// One call's state, shared between the connection's strand (writer) and the reader
// of the ServerStream (any thread). Fields under `mu` are touched by both.
struct CallState {
  // Strand-only.
  std::int32_t stream_id = -1;
  std::string request_body;
  std::size_t request_sent = 0;
  Deframer deframer{kDefaultMaxDecodeSize};
  std::size_t header_bytes = 0;
  Metadata block;  // the header block being received
  bool response_started = false;  // final response headers seen

  std::mutex mu;
  std::vector<support::detail::SignalPtr> waiters;
  bool headers_done = false;
  bool end_in_headers = false;  // the response headers carried END_STREAM (Trailers-Only)
  int http_status = 0;
  Metadata headers;
  bool trailers_done = false;
  Metadata trailers;
  std::deque<std::string> messages;
  std::size_t queued_bytes = 0;
  std::size_t unconsumed = 0;  // received bytes not yet returned to the peer's window
  std::optional<Status> failure;  // decided on the strand: malformed frame, lost connection
  bool closed = false;
  std::uint32_t reset_code = 0;

  void wake() { support::detail::fire_all(waiters); }
};

struct Connection final : Pump {
  explicit Connection(const asio::any_io_executor& ex)
      : Pump(asio::make_strand(ex)), strand(executor()), resolver(strand) {}
  // Without a socket, on `ex` itself.
  Connection(const asio::any_io_executor& ex, Sink sink)
      : Pump(ex, std::move(sink)), strand(executor()), resolver(strand) {}

  asio::any_io_executor strand;
  asio::ip::tcp::resolver resolver;
  bool closed = false;
  std::string close_reason;
  std::unordered_map<std::int32_t, std::shared_ptr<CallState>> calls;
  Endpoint endpoint;      // set before open()
  std::string authority;  // sent as ":authority" on every call

  // ---- strand only from here on

  asio::awaitable<std::optional<std::string>> open();
  std::optional<std::string> init_session();
  // Without a socket: sets up the session and hands the preface and SETTINGS out.
  void open_bytes();
  // Without a socket: what one socket read would deliver.
  void receive(std::span<const std::uint8_t> bytes) {
    if (!closed) receive_bytes(bytes);
  }
  void fail(std::string reason);
  void close(std::string reason);
  std::optional<std::string> not_ready() const;
  StatusOr<std::shared_ptr<CallState>> submit(const std::string& authority, const std::string& path,
                                              std::string body);
  void consume(CallState& call, std::size_t n);
  void cancel(const std::shared_ptr<CallState>& call);

  void on_input_end(const asio::error_code& ec) override { fail(error_text(ec)); }
  void on_session_error(int code) override { fail(std::string("http2 error: ") + nghttp2_strerror(code)); }
  void on_write_error(const asio::error_code& ec) override { fail(error_text(ec)); }
  void on_drained() override {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      fail("connection closed by peer (GOAWAY)");
    }
  }
  void stop() override { close("channel released"); }
  void on_failure(const std::exception& e) override { fail(e.what()); }

  CallState* find(std::int32_t id) {
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second.get();
  }

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user_data);
};

// Closes the connection when the last Channel or ServerStream lets go of it.
struct ConnectionOwner {
  explicit ConnectionOwner(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~ConnectionOwner() {
    asio::post(conn->strand, [c = conn] { c->close("channel released"); });
  }
  std::shared_ptr<Connection> conn;
};

asio::awaitable<std::optional<std::string>> Connection::open() {
  const Endpoint& ep = endpoint;
  if (ep.scheme.empty()) co_return std::string("invalid URL, scheme is missing");
  if (ep.scheme != "http") co_return std::string("invalid URL, scheme is not http");
  authority = ep.authority;
  // No conditional expressions over strings in coroutines: GCC 12 mis-destroys their
  // temporaries inside coroutine frames.
  std::string port = ep.port;
  if (port.empty()) port = "80";

  asio::error_code ec;
  auto results = co_await resolver.async_resolve(ep.host, port, asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "dns error: " + error_text(ec);
  co_await asio::async_connect(socket_, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "tcp connect error: " + error_text(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return "tcp set_nodelay error: " + error_text(ec);

  if (auto err = init_session()) co_return err;
  // The client preface and our SETTINGS go out before the channel counts as connected.
  std::vector<std::uint8_t> preface;
  if (const int rv = take_output(preface, SIZE_MAX); rv != 0) {
    co_return std::string("http2 error: ") + nghttp2_strerror(rv);
  }
  co_await asio::async_write(socket_, asio::buffer(preface), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "http2 handshake error: " + error_text(ec);
  start_reading();
  co_return std::nullopt;
}

std::optional<std::string> Connection::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::string("http2 error: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return std::string("http2 error: out of memory");
  }
  // Windows are returned to the peer only as the reader takes messages.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return std::string("http2 error: ") + nghttp2_strerror(rv);
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (r == 0) r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (r != 0) return std::string("http2 error: ") + nghttp2_strerror(r);
  return std::nullopt;
}

void Connection::open_bytes() {
  if (auto err = init_session()) {
    close(*err);
    return;
  }
  flush();
}

// The transport broke: every open call ends with UNAVAILABLE and the reason.
void Connection::fail(std::string reason) {
  if (closed) return;
  for (auto& [id, call] : calls) {
    std::lock_guard lock(call->mu);
    if (!call->failure) call->failure = Status(StatusCode::Unavailable, "connection error: " + reason);
    call->closed = true;
    call->wake();
  }
  calls.clear();
  close(std::move(reason));
}

void Connection::close(std::string reason) {
  if (closed) return;
  for (auto& [id, call] : calls) {
    std::lock_guard lock(call->mu);
    if (!call->failure) call->failure = Status(StatusCode::Unavailable, "connection closed: " + reason);
    call->closed = true;
    call->wake();
  }
  calls.clear();
  closed = true;
  close_reason = std::move(reason);
  resolver.cancel();
  close_socket();
}

std::optional<std::string> Connection::not_ready() const {
  if (closed) return close_reason;
  if (!session_ || !nghttp2_session_check_request_allowed(session_)) {
    return std::string("connection does not accept new streams (GOAWAY)");
  }
  return std::nullopt;
}

StatusOr<std::shared_ptr<CallState>> Connection::submit(const std::string& auth, const std::string& path,
                                                        std::string body) {
  if (auto reason = not_ready()) return Status(StatusCode::Unavailable, "connection error: " + *reason);
  auto call = std::make_shared<CallState>();
  call->request_body = std::move(body);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),       nv(":scheme", "http"),
      nv(":path", path),           nv(":authority", auth),
      nv("content-type", "application/grpc"), nv("te", "trailers"),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = call.get();
  provider.read_callback = &Connection::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
  if (id < 0) return Status(StatusCode::Unavailable, std::string("http2 error: ") + nghttp2_strerror(id));
  call->stream_id = id;
  calls.emplace(id, call);
  flush();
  return call;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  const std::size_t n = std::min(length, call->request_body.size() - call->request_sent);
  std::copy_n(call->request_body.data() + call->request_sent, n, buf);
  call->request_sent += n;
  if (call->request_sent == call->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Connection::consume(CallState& call, std::size_t n) {
  if (n == 0 || closed || !session_) return;
  // Works for streams that are already closed too (connection window only then).
  nghttp2_session_consume(session_, call.stream_id, n);
  flush();
}

void Connection::cancel(const std::shared_ptr<CallState>& call) {
  if (closed || !session_) return;
  if (calls.count(call->stream_id) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
  }
  std::size_t pending = 0;
  {
    std::lock_guard lock(call->mu);
    pending = std::exchange(call->unconsumed, 0);
  }
  if (pending != 0) nghttp2_session_consume_connection(session_, pending);
  flush();
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self(user_data).find(frame->hd.stream_id);
  if (!call) return 0;
  call->header_bytes += namelen + valuelen + 32;
  if (call->header_bytes > kMaxHeaderBytes) {
    std::lock_guard lock(call->mu);
    if (!call->failure) {
      call->failure = Status(StatusCode::ResourceExhausted,
                             "response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    call->wake();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  call->block.entries.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                   std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self(user_data).find(frame->hd.stream_id);
  if (!call) return 0;
  Metadata block = std::move(call->block);
  call->block = {};
  if (!call->response_started) {
    int http = 0;
    if (const std::string* s = block.find(":status")) {
      for (char c : *s) http = (c >= '0' && c <= '9' && http < 1000) ? http * 10 + (c - '0') : 1000;
    }
    if (http >= 100 && http < 200) return 0;  // interim response
    call->response_started = true;
    std::lock_guard lock(call->mu);
    call->http_status = http;
    for (auto& e : block.entries) {
      if (!e.first.empty() && e.first[0] == ':') continue;
      call->headers.entries.push_back(std::move(e));
    }
    call->headers_done = true;
    call->end_in_headers = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    call->wake();
    return 0;
  }
  std::lock_guard lock(call->mu);
  call->trailers = std::move(block);
  call->trailers_done = true;
  call->wake();
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* user_data) {
  CallState* call = self(user_data).find(stream_id);
  if (!call) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  std::size_t consume_now = 0;
  bool reset = false;
  {
    std::lock_guard lock(call->mu);
    call->unconsumed += len;
    if (!call->failure) {
      call->deframer.feed(std::string_view(reinterpret_cast<const char*>(data), len));
      std::string message;
      for (;;) {
        const auto step = call->deframer.next(message);
        if (step == Deframer::Step::NeedMore) break;
        if (step == Deframer::Step::Message) {
          call->queued_bytes += message.size() + kFramePrefixSize;
          call->messages.push_back(std::move(message));
          continue;
        }
        if (step == Deframer::Step::BadFlag) {
          call->failure = Status(StatusCode::Internal,
                                 "protocol error: received message with compressed-flag but no "
                                 "grpc-encoding was specified");
        } else {
          call->failure = Status(StatusCode::ResourceExhausted,
                                 "Error, decoded message length too large: found " +
                                     std::to_string(call->deframer.length()) + " bytes, the limit is: " +
                                     std::to_string(kDefaultMaxDecodeSize) + " bytes");
        }
        reset = true;
        break;
      }
    }
    // Bytes of a partial message are always taken (the Deframer bounds them); whole
    // messages hold the window back once enough of them wait for the reader.
    if (call->queued_bytes <= kQueueHighWater || reset || call->failure) {
      consume_now = std::exchange(call->unconsumed, 0);
    }
    if (!call->messages.empty() || call->failure) call->wake();
  }
  if (consume_now != 0) nghttp2_session_consume(session, stream_id, consume_now);
  if (reset) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                                void* user_data) {
  Connection& conn = self(user_data);
  auto it = conn.calls.find(stream_id);
  if (it == conn.calls.end()) return 0;
  auto call = std::move(it->second);
  conn.calls.erase(it);
  std::size_t pending = 0;
  {
    std::lock_guard lock(call->mu);
    call->closed = true;
    call->reset_code = error_code;
    // Nothing more arrives on this stream: what it still holds counts only against
    // the connection window, which other calls share.
    pending = std::exchange(call->unconsumed, 0);
    call->wake();
  }
  if (pending != 0) nghttp2_session_consume_connection(session, pending);
  return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// ServerStream

namespace {

using detail::CallState;

// What the stream ends with once every message has been taken: nothing for OK.
std::optional<Status> final_status(const CallState& call) {
  if (call.failure) return call.failure;
  if (call.trailers_done) {
    auto st = detail::status_from_block(call.trailers);
    if (!st) return Status(StatusCode::Internal, "protocol error: trailers without grpc-status");
    if (st->ok()) {
      if (call.deframer.mid_frame()) return Status(StatusCode::Internal, "Unexpected EOF decoding stream.");
      return std::nullopt;
    }
    return st;
  }
  if (call.reset_code != 0) {
    return Status(detail::status_from_h2_error(call.reset_code),
                  std::string("stream reset by peer: ") + nghttp2_http2_strerror(call.reset_code));
  }
  if (call.headers_done) {
    // END_STREAM on the headers themselves: a Trailers-Only answer.
    if (auto st = detail::status_from_block(call.headers); st) {
      if (st->ok()) return std::nullopt;
      return st;
    }
  }
  return Status(StatusCode::Internal, "protocol error: stream ended without trailers");
}

}  // namespace

ServerStream::ServerStream(std::shared_ptr<detail::ConnectionOwner> owner, std::shared_ptr<detail::CallState> call)
    : owner_(std::move(owner)), call_(std::move(call)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&& o) noexcept {
  ServerStream old(std::move(o));
  std::swap(owner_, old.owner_);
  std::swap(call_, old.call_);
  std::swap(finished_, old.finished_);
  return *this;
}

ServerStream::~ServerStream() {
  if (!owner_ || !call_) return;
  bool release = false;
  {
    std::lock_guard lock(call_->mu);
    release = !call_->closed || call_->unconsumed != 0;
  }
  if (release) {
    asio::post(owner_->conn->strand, [conn = owner_->conn, call = call_] { conn->cancel(call); });
  }
}

const Metadata& ServerStream::headers() const { return call_->headers; }

asio::awaitable<std::optional<ServerStream::Item>> ServerStream::next() {
  if (finished_) co_return std::nullopt;
  for (;;) {
    support::detail::SignalPtr sig;
    std::size_t give_back = 0;
    {
      std::lock_guard lock(call_->mu);
      if (!call_->messages.empty()) {
        std::string message = std::move(call_->messages.front());
        call_->messages.pop_front();
        call_->queued_bytes -= message.size() + kFramePrefixSize;
        if (call_->unconsumed != 0 && call_->queued_bytes <= detail::kQueueHighWater) {
          give_back = std::exchange(call_->unconsumed, 0);
        }
        if (give_back != 0) {
          asio::post(owner_->conn->strand, [conn = owner_->conn, call = call_, give_back] {
            conn->consume(*call, give_back);
          });
        }
        co_return Item(std::move(message));
      }
      if (call_->failure || call_->closed) {
        finished_ = true;
        auto st = final_status(*call_);
        if (!st) co_return std::nullopt;
        co_return Item(std::move(*st));
      }
    }
    sig = co_await support::detail::make_signal();
    {
      std::lock_guard lock(call_->mu);
      if (!call_->messages.empty() || call_->failure || call_->closed) continue;
      call_->waiters.push_back(sig);
    }
    co_await sig->wait();
  }
}

// ---------------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<detail::ConnectionOwner> owner) : owner_(std::move(owner)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

asio::awaitable<support::Result<Channel>> Channel::connect(asio::any_io_executor ex, Endpoint endpoint) {
  auto conn = std::make_shared<detail::Connection>(ex);
  conn->endpoint = std::move(endpoint);
  // Lambdas handed to co_spawn inside a co_await are named first: GCC 12 destroys a
  // lambda temporary of a co_await expression twice.
  auto open = [conn]() -> asio::awaitable<std::optional<std::string>> {
    auto e = co_await conn->open();
    if (e) conn->close(*e);
    co_return e;
  };
  auto err = co_await asio::co_spawn(conn->strand, std::move(open), asio::use_awaitable);
  if (err) co_return support::Error(std::move(*err));
  co_return Channel(std::make_shared<detail::ConnectionOwner>(std::move(conn)));
}

namespace {

// The input side of a channel without a socket.
class ChannelBytes final : public ByteConnection {
 public:
  explicit ChannelBytes(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  void receive(std::span<const std::uint8_t> bytes) override { conn_->receive(bytes); }
  void end_input() override { conn_->on_input_end(asio::error::eof); }
  void fail_input() override { conn_->on_input_end(asio::error::connection_reset); }
  bool ended() const override { return conn_->closed; }

 private:
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace

std::pair<Channel, std::shared_ptr<ByteConnection>> Channel::connect_bytes(
    const asio::any_io_executor& ex, std::string authority, std::function<void(std::span<const std::uint8_t>)> output) {
  auto conn = std::make_shared<detail::Connection>(ex, std::move(output));
  conn->authority = std::move(authority);
  conn->open_bytes();
  auto input = std::make_shared<ChannelBytes>(conn);
  return {Channel(std::make_shared<detail::ConnectionOwner>(std::move(conn))), std::move(input)};
}

asio::awaitable<std::optional<std::string>> Channel::not_ready_reason() const {
  auto conn = owner_->conn;
  auto check = [conn]() -> asio::awaitable<std::optional<std::string>> { co_return conn->not_ready(); };
  co_return co_await asio::co_spawn(conn->strand, std::move(check), asio::use_awaitable);
}

asio::awaitable<StatusOr<ServerStream>> Channel::server_streaming(std::string path, std::string message) {
  std::string body;
  if (!append_frame(body, message)) {
    co_return Status(StatusCode::ResourceExhausted, "request message too large to frame");
  }
  auto conn = owner_->conn;
  auto submit = [conn, path = std::move(path), body = std::move(body)]() mutable
      -> asio::awaitable<StatusOr<std::shared_ptr<CallState>>> {
    co_return conn->submit(conn->authority, path, std::move(body));
  };
  auto submitted = co_await asio::co_spawn(conn->strand, std::move(submit), asio::use_awaitable);
  if (!submitted.ok()) co_return std::move(submitted).status();
  ServerStream stream(owner_, std::move(submitted).value());
  auto& call = *stream.call_;

  // Wait for the response headers, or for the call to end without them.
  for (;;) {
    support::detail::SignalPtr sig;
    {
      std::lock_guard lock(call.mu);
      if (call.headers_done || call.closed || call.failure) break;
    }
    sig = co_await support::detail::make_signal();
    {
      std::lock_guard lock(call.mu);
      if (call.headers_done || call.closed || call.failure) break;
      call.waiters.push_back(sig);
    }
    co_await sig->wait();
  }

  std::optional<Status> refusal;
  {
    std::lock_guard lock(call.mu);
    if (!call.headers_done) {
      refusal = final_status(call);
      if (!refusal) refusal = Status(StatusCode::Internal, "protocol error: stream ended without response headers");
    } else if (call.http_status != 200) {
      refusal = detail::status_from_block(call.headers);
      if (!refusal) {
        refusal = Status(detail::status_from_http(call.http_status),
                         "grpc-status header missing, mapped from HTTP status code " +
                             std::to_string(call.http_status));
        refusal->metadata = call.headers;
      }
    } else if (call.end_in_headers) {
      // A Trailers-Only answer with an error status refuses the call.
      if (auto st = detail::status_from_block(call.headers); st && !st->ok()) refusal = std::move(st);
    }
  }
  if (refusal) {
    stream.finished_ = true;
    co_return std::move(*refusal);
  }
  co_return std::move(stream);
}

}  // namespace grpc_h2
