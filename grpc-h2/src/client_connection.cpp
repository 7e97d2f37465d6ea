/*
 * Runs the client side of one HTTP/2 connection over nghttp2. open resolves, connects, sets up the
 * session and writes the preface; open_bytes does the same without a socket. Session callbacks
 * fill each CallState under its mutex and wake the waiting reader. Automatic window updates are
 * off, so received DATA goes back to the peer's window only through consume, cancel or stream
 * close. close ends every open call and the connection together.
 */
#include <algorithm>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client_connection.hpp"

namespace grpc_h2::detail {
namespace {

std::string error_text(const asio::error_code& ec) {
  // eof reads as "connection closed", OS errors take the platform's text, and the rest take their
  // category's message.
  if (ec == asio::error::eof) return "connection closed";
  if (ec.category() == asio::system_category()) return support::os_error_text(ec.value());
  return ec.message();
}

}  // namespace

asio::awaitable<std::optional<std::string>> Connection::open() {
  const Endpoint& ep = endpoint;
  if (ep.scheme.empty()) co_return std::string("invalid URL, scheme is missing");
  // Only "http" is accepted; parse_endpoint has already lowercased it.
  if (ep.scheme != "http") co_return std::string("invalid URL, scheme is not http");
  authority = ep.authority;
  // No conditional expressions over strings in coroutines: GCC 12 mis-destroys their
  // temporaries inside coroutine frames.
  std::string port = ep.port;
  // A missing port defaults to 80.
  if (port.empty()) port = "80";

  asio::error_code ec;
  // numeric_service: the port is used as a number and is never looked up as a service name.
  auto results = co_await resolver.async_resolve(ep.host, port, asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "dns error: " + error_text(ec);
  // Tries the resolved addresses in turn until one connects.
  co_await asio::async_connect(socket_, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "tcp connect error: " + error_text(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return "tcp set_nodelay error: " + error_text(ec);

  if (auto err = init_session()) co_return err;
  // The client preface and our SETTINGS go out before the channel counts as connected.
  std::vector<std::uint8_t> preface;
  // SIZE_MAX drains all that the session has queued: the preface, SETTINGS and the connection
  // window update.
  if (const int rv = take_output(preface, SIZE_MAX); rv != 0) {
    co_return std::string("http2 error: ") + nghttp2_strerror(rv);
  }
  co_await asio::async_write(socket_, asio::buffer(preface), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "http2 handshake error: " + error_text(ec);
  // Reading starts only once the handshake is written.
  start_reading();
  co_return std::nullopt;
}

std::optional<std::string> Connection::init_session() {
  const int rv = create_session(
      /*server=*/false, this,
      [](nghttp2_session_callbacks* cbs) {
        nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
      },
      [](nghttp2_option* opt) {
        // Windows are returned to the peer only as the reader takes messages.
        nghttp2_option_set_no_auto_window_update(opt, 1);
      });
  if (rv == kSetupNoMemory) return std::string("http2 error: out of memory");
  if (rv != 0) return std::string("http2 error: ") + nghttp2_strerror(rv);
  // Push is disabled; each stream may receive 1 MiB and each header list 64 KiB.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxResponseHeaderBytes)},
  };
  int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Widens the connection window (stream 0) to kConnectionWindow, but only if SETTINGS were
  // queued.
  if (r == 0) r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (r != 0) return std::string("http2 error: ") + nghttp2_strerror(r);
  return std::nullopt;
}

void Connection::open_bytes() {
  if (auto err = init_session()) {
    close("connection closed", *err);
    return;
  }
  // flush hands the preface and SETTINGS to the output callback.
  flush();
}

// Ends every open call with UNAVAILABLE "<text>: <reason>" and closes the connection;
// not_ready() gives the reason from then on.
void Connection::close(std::string_view text, std::string reason) {
  // Idempotent: a second close keeps the first reason.
  if (closed) return;
  for (auto& [id, call] : calls) {
    std::lock_guard lock(call->mu);
    // An earlier failure, such as a decode error, is kept instead of being overwritten.
    if (!call->failure) call->failure = Status(StatusCode::Unavailable, std::string(text) + ": " + reason);
    call->closed = true;
    call->wake();
  }
  calls.clear();
  closed = true;
  close_reason = std::move(reason);
  // Cancels a pending resolve so that open() stops.
  resolver.cancel();
  close_socket();
}

std::optional<std::string> Connection::not_ready() const {
  if (closed) return close_reason;
  // Without a session, or after GOAWAY, nghttp2 admits no new streams.
  if (!session_ || !nghttp2_session_check_request_allowed(session_)) {
    return std::string("connection does not accept new streams (GOAWAY)");
  }
  return std::nullopt;
}

StatusOr<std::shared_ptr<CallState>> Connection::submit(const std::string& auth, const std::string& path,
                                                        std::string body) {
  // A closed or draining connection refuses the call before any stream is made.
  if (auto reason = not_ready()) return Status(StatusCode::Unavailable, "connection error: " + *reason);
  auto call = std::make_shared<CallState>();
  call->request_body = std::move(body);
  const nghttp2_nv headers[] = {
      make_nv(":method", "POST"),       make_nv(":scheme", "http"),
      make_nv(":path", path),           make_nv(":authority", auth),
      make_nv("content-type", "application/grpc"), make_nv("te", "trailers"),
  };
  nghttp2_data_provider provider{};
  // The data source points at the CallState, which the calls map keeps alive while the stream is
  // open.
  provider.source.ptr = call.get();
  provider.read_callback = &Connection::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
  // A negative id is an nghttp2 error code.
  if (id < 0) return Status(StatusCode::Unavailable, std::string("http2 error: ") + nghttp2_strerror(id));
  call->stream_id = id;
  calls.emplace(id, call);
  // The request is written now rather than on the next read.
  flush();
  return call;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  // Copies what is left, capped by length; an empty body returns 0 with EOF at once. A 100-byte
  // body with a 16384-byte buffer goes out in one call, flagged EOF.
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
  // After close there is no session to feed.
  if (closed || !session_) return;
  // A stream already closed needs no RST.
  if (calls.count(call->stream_id) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
  }
  std::size_t pending = 0;
  {
    std::lock_guard lock(call->mu);
    pending = std::exchange(call->unconsumed, 0);
  }
  // Bytes received but not yet consumed go back to the shared connection window only, since the
  // stream is gone.
  if (pending != 0) nghttp2_session_consume_connection(session_, pending);
  flush();
}

void Connection::on_input_end(const asio::error_code& ec) { close("connection error", error_text(ec)); }
void Connection::on_write_error(const asio::error_code& ec) { close("connection error", error_text(ec)); }

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* user_data) {
  // Only HEADERS frames matter here; other frames' header fields are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self(user_data).find(frame->hd.stream_id);
  if (!call) return 0;
  // Each field counts name, value and 32 bytes, and the sum spans headers and trailers. Past 64
  // KiB the call fails.
  call->header_bytes += namelen + valuelen + 32;
  if (call->header_bytes > kMaxResponseHeaderBytes) {
    std::lock_guard lock(call->mu);
    if (!call->failure) {
      call->failure = Status(StatusCode::ResourceExhausted,
                             "response headers larger than " + std::to_string(kMaxResponseHeaderBytes) + " bytes");
    }
    call->wake();
    // A temporal failure makes nghttp2 reset just this stream.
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
  // The block is reset so that trailers start empty.
  call->block = {};
  if (!call->response_started) {
    int http = 0;
    if (const std::string* s = block.find(":status")) {
      // Digits accumulate; any non-digit or overflow pins the value at 1000. "200" gives 200,
      // "2x0" gives 1000, and a missing :status leaves 0, so the response reads as non-200.
      for (char c : *s) http = (c >= '0' && c <= '9' && http < 1000) ? http * 10 + (c - '0') : 1000;
    }
    // A 1xx answer is skipped, and the next HEADERS is again taken as the response.
    if (http >= 100 && http < 200) return 0;  // interim response
    call->response_started = true;
    std::lock_guard lock(call->mu);
    call->http_status = http;
    for (auto& e : block.entries) {
      // Pseudo-headers such as :status are kept out of the metadata.
      if (!e.first.empty() && e.first[0] == ':') continue;
      call->headers.entries.push_back(std::move(e));
    }
    call->headers_done = true;
    call->end_in_headers = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    call->wake();
    return 0;
  }
  // Any HEADERS after the response headers is taken as trailers.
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
    // Data for an unknown stream is handed back at once, so the shared connection window does not
    // shrink.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  std::size_t consume_now = 0;
  bool reset = false;
  {
    std::lock_guard lock(call->mu);
    call->unconsumed += len;
    // Once the call has failed, further data is counted but not deframed.
    if (!call->failure) {
      call->deframer.feed(std::string_view(reinterpret_cast<const char*>(data), len));
      std::string message;
      for (;;) {
        const auto step = call->deframer.next(message);
        if (step == Deframer::Step::NeedMore) break;
        if (step == Deframer::Step::Message) {
          // Queued bytes include each message's frame prefix.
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
  // nghttp2 is called after the lock is released.
  if (consume_now != 0) nghttp2_session_consume(session, stream_id, consume_now);
  if (reset) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                                void* user_data) {
  Connection& conn = self(user_data);
  auto it = conn.calls.find(stream_id);
  if (it == conn.calls.end()) return 0;
  // Moved out of the map, the CallState stays alive here while its fields are updated.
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
  // The stream's held bytes go back to the connection window only.
  if (pending != 0) nghttp2_session_consume_connection(session, pending);
  return 0;
}

}  // namespace grpc_h2::detail
