/*
 * Drives the server side of one HTTP/2 session: bytes from the socket or from a caller go into the
 * session, whose static callbacks recover the ServerConnection from their user data and turn
 * frames into stream state, request bodies and resets. run registers the connection with the
 * server and the shared budget, sends the initial settings, flushes and starts reading. Input end,
 * session or write errors, failures and a finished drain all lead to shutdown, which runs its work
 * only once. Two checks on frame headers, a token bucket for RST_STREAM and ever higher stream
 * ids, end the session with GOAWAY; flush wake-ups are coalesced through post_once.
 */
#include "server_connection.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "support/log.hpp"

namespace grpc_h2::detail {

void ServerConnection::receive(std::span<const std::uint8_t> bytes) {
  // Bytes arriving after shutdown are dropped, so they never reach a session whose streams have
  // already been cleared.
  if (!socket_closed()) receive_bytes(bytes);
}

void ServerConnection::end_input() {
  // End and failure differ only in the error code handed on; both reach shutdown through
  // on_input_end.
  if (!socket_closed()) on_input_end(asio::error::eof);
}

void ServerConnection::fail_input() {
  if (!socket_closed()) on_input_end(asio::error::connection_reset);
}

void ServerConnection::run() {
  {
    // Registered under the server's mutex so that stop() can find the connection and post its
    // stop; the destructor erases the same key.
    std::lock_guard lock(server_->mu);
    server_->live.emplace(this, weak_from_this());
  }
  // The reset bucket's refill is measured from the start of the connection.
  last_refill_ = std::chrono::steady_clock::now();
  // Budget events may be raised on any thread, so each one is posted to this connection's executor
  // and holds it only weakly; events for a connection already destroyed are dropped.
  holder_ = server_->budget->join([weak = weak_self(), ex = executor()](const SharedBudget::Event& e) {
    asio::post(ex, [weak, e] {
      if (auto self = weak.lock()) self->on_budget_event(e);
    });
  });
  // If the session cannot be created, shutdown closes the socket and gives the budget place back
  // before anything is read.
  if (!start_session()) {
    shutdown();
    return;
  }
  // Sends the SETTINGS submitted in start_session before the first read.
  flush();
  start_reading();
}

bool ServerConnection::start_session() {
  const int rv = create_session(
      /*server=*/true, this,
      [](nghttp2_session_callbacks* cbs) {
        nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &ServerConnection::on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &ServerConnection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &ServerConnection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ServerConnection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ServerConnection::on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &ServerConnection::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ServerConnection::on_stream_close);
      },
      [](nghttp2_option* opt) {
        // Closed streams are forgotten at once; a long-lived connection does not grow.
        nghttp2_option_set_no_closed_streams(opt, 1);
        // Header values with surrounding white space are served (and answered as such).
        nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
        // Windows are given back by on_body_bytes, release_budget and
        // update_connection_window (the request budget).
        nghttp2_option_set_no_auto_window_update(opt, 1);
      });
  // Any nonzero result from create_session is treated as failure.
  if (rv != 0) return false;
  // Streams beyond the limit are refused (REFUSED_STREAM) by nghttp2 from now on, even
  // before the client has acknowledged the setting.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  asio::error_code ignored;
  // A failure to set TCP_NODELAY is ignored; it only affects latency.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  return true;
}

void ServerConnection::on_session_error(int code) {
  support::log::debug(kTarget, "HTTP/2 session error: {}", nghttp2_strerror(code));
  shutdown();
}

void ServerConnection::on_drained() {
  // Once the session wants neither to read nor to write, as after a GOAWAY has gone out, nothing
  // is left to pump.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) shutdown();
}

void ServerConnection::on_failure(const std::exception& e) {
  support::log::warn(kTarget, "connection failed: {}", e.what());
  shutdown();
}

void ServerConnection::schedule_flush() {
  // The read path flushes after feeding the session, so a flush scheduled during a read would be
  // redundant.
  if (socket_closed() || receiving()) return;
  post_once(&ServerConnection::flush_scheduled_, &ServerConnection::flush);
}

void ServerConnection::post_once(bool ServerConnection::*pending, void (ServerConnection::*run)()) {
  // The flag is cleared in the handler before `run` runs, so a request made during `run` posts
  // again instead of being lost.
  if (this->*pending) return;
  this->*pending = true;
  asio::post(executor(), [weak = weak_self(), pending, run] {
    auto self = weak.lock();
    if (!self) return;
    (*self).*pending = false;
    ((*self).*run)();
  });
}

void ServerConnection::shutdown() {
  // The socket_closed check makes shutdown idempotent; close_socket comes first so that calls
  // reentering from the steps below return at once.
  if (socket_closed()) return;
  close_socket();
  for (auto& [id, st] : streams_) release(*st);
  // Streams still open here never reach drop_stream, so the server's stream count is lowered by
  // all of them at once.
  server_->streams -= streams_.size();
  streams_.clear();
  pool_.clear();
  // Tickets are only forgotten locally; the whole holder leaves the budget below.
  tickets_.clear();
  waiting_ = 0;
  if (grant_check_) grant_check_->cancel();
  leave_budget();
  server_->trim_soon();
}

void ServerConnection::leave_budget() {
  // std::exchange zeroes holder_, so the destructor's second call does nothing.
  if (holder_ != 0) server_->budget->leave(std::exchange(holder_, 0));
}

void ServerConnection::count_reset() {
  const auto now = std::chrono::steady_clock::now();
  // Token bucket: for example, 0.2 tokens and 0.03 s since the last refill give 0.2 + 0.99 = 1.19,
  // so the reset is allowed and 0.19 remains. A full bucket absorbs 1000 resets in a row before
  // the next one ends the session.
  reset_tokens_ = std::min(kResetBurst, reset_tokens_ + std::chrono::duration<double>(now - last_refill_).count() *
                                                            kResetsPerSecond);
  last_refill_ = now;
  if (reset_tokens_ >= 1) {
    reset_tokens_ -= 1;
    return;
  }
  // terminated_ makes sure only one GOAWAY is ever submitted.
  if (!terminated_) {
    terminated_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

void ServerConnection::check_stream_id(std::int32_t id) {
  // For example, with a highest id of 7, HEADERS on 9 raises it to 9, while HEADERS on 5 ends the
  // session unless stream 5 is still open or was ended early.
  if (id > max_stream_id_) {
    max_stream_id_ = id;
    return;
  }
  if (terminated_ || find(id) || std::find(ended_early_.begin(), ended_early_.end(), id) != ended_early_.end())
    return;
  terminated_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
}

void ServerConnection::remember_ended_early(std::int32_t id) {
  // The list is bounded: once the oldest id is forgotten, a late HEADERS on that id counts as a
  // protocol error.
  if (ended_early_.size() == kMaxEndedEarly) ended_early_.pop_front();
  ended_early_.push_back(id);
}

int ServerConnection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto& c = self(ud);
  // This runs before the payload is parsed, and it counts every RST_STREAM, whether or not its
  // stream is known.
  if (hd->type == NGHTTP2_RST_STREAM) {
    c.count_reset();
  } else if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) == 1) {
    c.check_stream_id(hd->stream_id);
  }
  return 0;
}

int ServerConnection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  // Only request headers open a stream; trailers arrive with another category.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& c = self(ud);
  // After GOAWAY has been submitted, no new streams are opened.
  if (c.terminated_) return 0;
  if (!c.find(frame->hd.stream_id)) c.open_stream(frame->hd.stream_id);
  return 0;
}

int ServerConnection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                     const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState* st = self(ud).find(frame->hd.stream_id);
  if (!st) return 0;
  // Each field counts its name and value plus 32 bytes, the HPACK per-entry overhead. For example,
  // a 12-byte name with a 16-byte value adds 60 bytes. Returning TEMPORAL_CALLBACK_FAILURE makes
  // nghttp2 reset the stream.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kMaxRequestHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Pseudo-headers other than :path are dropped. Trailer fields also pass the check above, so they
  // are appended to the metadata as well.
  if (n == ":path") {
    st->path.assign(v);
  } else if (!n.empty() && n[0] != ':') {
    st->metadata.entries.emplace_back(n, v);
  }
  return 0;
}

int ServerConnection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto& c = self(ud);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // The stream itself decides what a client reset abandons; drop_stream follows when the session
    // closes it.
    if (StreamState* st = c.find(frame->hd.stream_id)) st->client_reset();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  // Padding is counted by flow control but never delivered: its window comes back here.
  if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen != 0) c.update_connection_window();
  StreamState* st = c.find(frame->hd.stream_id);
  if (!st) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // end_request comes first, so that on_request_head already sees a request that ends with its
  // headers.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end) st->end_request();
    c.on_request_head(*st);
  }
  // on_request_end runs for END_STREAM on request headers, on trailers and on DATA alike.
  if (end) c.on_request_end(*st);
  return 0;
}

int ServerConnection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* ud) {
  auto& c = self(ud);
  StreamState* st = c.find(id);
  // Data for a stream we no longer track is consumed at once, so its bytes do not keep holding the
  // stream or connection window.
  if (!st) {
    nghttp2_session_consume_stream(session, id, len);
    c.update_connection_window();
    return 0;
  }
  c.on_body_bytes(*st, data, len);
  c.update_connection_window();
  return 0;
}

int ServerConnection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  StreamState* st = self(ud).find(frame->hd.stream_id);
  // After our END_STREAM has gone out on a stream whose request was still being sent,
  // RST_STREAM(NO_ERROR) tells the client to stop sending.
  if (st && st->take_reset_after_end()) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int ServerConnection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
  self(ud).drop_stream(id);
  return 0;
}

ssize_t ServerConnection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
  // The data source pointer is read as the StreamState of the stream being answered.
  return self(ud).next_body_bytes(*static_cast<StreamState*>(source->ptr), buf, length, flags);
}

}  // namespace grpc_h2::detail
