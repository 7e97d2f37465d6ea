/*
 * Keeps per-stream state and request-body flow control for ServerConnection. Stream states are
 * taken from a small pool when opened and returned when drop_stream forgets them; release abandons
 * whatever work a stream still has. Body bytes go from on_data_chunk_recv through on_body_bytes
 * into the stream's deframer. Bytes within the initial stream window are held unacknowledged; a
 * message that is not yet complete asks the shared budget for a ticket. A grant widens the stream
 * window, while a revocation answers RESOURCE_EXHAUSTED. The running sums buffered_,
 * buffered_granted_ and granted_ are kept by account and set_granted, and update_connection_window
 * derives the connection window from them.
 */
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "server_connection.hpp"

namespace grpc_h2::detail {

StreamState* ServerConnection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Each increment of the server's stream count here is matched by one in drop_stream or in
// shutdown.
StreamState& ServerConnection::open_stream(std::int32_t id) {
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

void ServerConnection::release(StreamState& st) {
  // Each step tolerates having nothing to do, so a stream may be released twice, for example by
  // on_deadline and then by drop_stream.
  if (st.task) CallTask::abandon(st.task);
  st.task.reset();
  if (st.inline_cancel) st.inline_cancel->cancel();
  st.cancel_deadline();
  if (st.armed) st.armed->fire();
  st.armed.reset();
  st.stream.reset();  // closes the queue: the producer's next send fails
  st.call.reset();
}

void ServerConnection::drop_stream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = std::move(it->second);
  streams_.erase(it);
  --server_->streams;
  // A stream closed while the client was still sending is remembered, so that frames it sends late
  // are not taken as a protocol error.
  if (st->client_sending()) remember_ended_early(id);
  release(*st);
  // Stopping reading first makes account, called from release_budget, count the stream as holding
  // nothing, which takes its bytes out of the sums.
  st->stop_reading();
  release_budget(*st);
  answers_->forget(id);
  // Answer bytes never sent are reported as taken, so they no longer count against the answer
  // limit.
  if (st->out_pos < st->out.size()) answer_bytes_taken(st->out.size() - st->out_pos);
  // At most 64 states are kept for reuse; past that, the state is freed.
  if (pool_.size() >= 64) return;
  st->recycle();
  pool_.push_back(std::move(st));
}

void ServerConnection::on_deadline(std::int32_t id) {
  StreamState* st = find(id);
  // Streams that are gone or already answered are skipped, as is a connection already shut down.
  if (!st || st->answered() || socket_closed()) return;
  st->deadline_passed();
  release(*st);
  const std::string message = percent_encode_message("Timeout expired");
  const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "1"),
                            make_nv("grpc-message", message)};
  submit_headers_only(*st, nva, std::size(nva));
  // A timer runs this, not the read path, so the answer has to be flushed here.
  flush();
}

void ServerConnection::on_body_bytes(StreamState& st, const std::uint8_t* data, std::size_t len) {
  // The window comes back for bytes that are not read, so the client is not stalled on a stream we
  // no longer read.
  if (!st.reading()) {
    // Dropped unread; the connection window comes back through update_connection_window().
    nghttp2_session_consume_stream(session_, st.id, len);
    return;
  }
  if (st.granted != 0) {
    // The whole message has its bytes: the stream may send on.
    nghttp2_session_consume_stream(session_, st.id, len);
    server_->budget->delivered(holder_, len);
  } else {
    // Within the stream's initial window: given back once its message is taken.
    st.unacked_stream += len;
  }
  on_body(st, data, len);
  // The stream is looked up again because an answer given inside on_body may have removed it or
  // stopped its reading.
  StreamState* still = find(st.id);
  if (!still || !still->reading()) return;
  account(st);
  // A ticket is asked for at most once per message, and only while a message is still incomplete.
  if (st.ticket == 0 && st.deframer.awaiting_message()) ask_budget(st);
}

void ServerConnection::account(StreamState& st) {
  const std::size_t held = st.reading() ? st.deframer.buffered() : 0;
  // For example, with held at 100 and 300 bytes now in the deframer, buffered_ goes from 500 to
  // 700.
  buffered_ = buffered_ - st.held + held;
  if (st.granted != 0) buffered_granted_ = buffered_granted_ - st.held + held;
  st.held = held;
}

void ServerConnection::set_granted(StreamState& st, std::size_t n) {
  // buffered_granted_ sums only the bytes held by granted streams, so the stream's held bytes move
  // in or out of it as its grant starts or ends.
  if (st.granted != 0) buffered_granted_ -= st.held;
  granted_ = granted_ - st.granted + n;
  st.granted = n;
  if (n != 0) buffered_granted_ += st.held;
}

void ServerConnection::update_connection_window() {
  if (socket_closed()) return;
  // What the client may still send (nghttp2 counts bytes as sent once it has read them)
  // plus what we hold stays within the allowance and the grants, plus what streams
  // without a grant hold beyond the allowance (see kStreamWindow). The unused window of a
  // grant taken back is paid off by holding back what would otherwise be given back.
  const auto credit = static_cast<std::int64_t>(nghttp2_session_get_local_window_size(session_));
  // The bytes held by streams without a grant stretch the bound only up to kMaxUngrantedHeld.
  const std::size_t ungranted = std::min(buffered_ - buffered_granted_, kMaxUngrantedHeld);
  const auto bound = static_cast<std::int64_t>(std::max(kConnectionAllowance, ungranted) + granted_);
  // For example, with an allowance of 1000, no grants, 200 bytes held and a window of 300, the
  // slack is 500. That is at least a quarter of the allowance, so a WINDOW_UPDATE of 500 is sent.
  const auto slack = bound - static_cast<std::int64_t>(buffered_) - credit;
  // Small amounts wait to be gathered, unless a granted stream may be waiting for them.
  if (slack <= 0 || (slack < static_cast<std::int64_t>(kConnectionAllowance / 4) && granted_ == 0)) return;
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(slack));
  schedule_flush();
}

void ServerConnection::ask_budget(StreamState& st) {
  const std::size_t need = kFramePrefixSize + st.deframer.length();
  RequestBudget::Ticket ticket = 0;
  // Events the budget raises for this connection are returned and handled at once; the grant may
  // already be among them.
  auto mine = server_->budget->run(holder_, [&](RequestBudget& b, RequestBudget::Events& out) {
    ticket = b.ask(holder_, need, RequestBudget::Clock::now(), out);
  });
  st.ticket = ticket;
  tickets_.emplace(ticket, st.id);
  ++waiting_;
  on_budget_events(mine);
  if (waiting_ != 0) check_grants_later();
}

void ServerConnection::on_budget_events(const RequestBudget::Events& events) {
  for (const auto& e : events) on_budget_event(e);
}

void ServerConnection::on_budget_event(const SharedBudget::Event& e) {
  using Kind = SharedBudget::Event::Kind;
  auto it = tickets_.find(e.ticket);
  StreamState* st = it == tickets_.end() ? nullptr : find(it->second);
  // A ticket that is unknown, or that no longer matches its stream, was released while its event
  // was on its way.
  if (!st || st->ticket != e.ticket) {
    // The ticket was released meanwhile (the stream ended): a grant goes straight back.
    if (e.kind == Kind::Granted) {
      auto mine = server_->budget->run(holder_, [&](RequestBudget& b, RequestBudget::Events& out) {
        b.release(holder_, e.ticket, RequestBudget::Clock::now(), out);
      });
      on_budget_events(mine);
    }
    return;
  }
  if (e.kind == Kind::Revoked) {
    // Its bytes are someone else's already: nothing to give back.
    tickets_.erase(it);
    st->ticket = 0;
    set_granted(*st, 0);
    // Only a stream still reading is answered; one already answered just loses its body.
    if (st->reading()) answer_status(*st, {StatusCode::ResourceExhausted, kStalledRequestText});
    drop_body(*st);
    update_connection_window();
    schedule_flush();
    return;
  }
  // Without this branch, a grant to a stream that is no longer reading would stay with it.
  if (!st->reading()) {
    // Answered while it waited (its deadline): the bytes go back.
    release_budget(*st);
    return;
  }
  const std::size_t need = kFramePrefixSize + st->deframer.length();
  set_granted(*st, need);
  --waiting_;
  // The stream window is set to at least the whole message, so the client can send all of it
  // without waiting.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st->id,
                                        static_cast<std::int32_t>(std::max<std::size_t>(need, kStreamWindow)));
  // Bytes held back within the initial window are acknowledged now that the message has its grant.
  if (st->unacked_stream != 0) nghttp2_session_consume_stream(session_, st->id, std::exchange(st->unacked_stream, 0));
  update_connection_window();
  schedule_flush();
}

void ServerConnection::check_grants_later() {
  // Only one check timer runs at a time; it is created on first use.
  if (grant_check_armed_ || socket_closed()) return;
  if (!grant_check_) grant_check_ = std::make_unique<asio::steady_timer>(executor());
  grant_check_armed_ = true;
  grant_check_->expires_after(kGrantCheck);
  grant_check_->async_wait([weak = weak_self()](asio::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->grant_check_armed_ = false;
    // A cancel from shutdown arrives as an error code and stops the checks.
    if (ec || self->socket_closed() || self->waiting_ == 0) return;
    auto mine = self->server_->budget->run(self->holder_, [](RequestBudget& b, RequestBudget::Events& out) {
      b.expire(RequestBudget::Clock::now(), out);
    });
    self->on_budget_events(mine);
    if (self->waiting_ != 0) self->check_grants_later();
    self->flush();
  });
}

void ServerConnection::release_budget(StreamState& st) {
  // The window comes back only for a stream the session still tracks; drop_stream erases the
  // stream before it gets here.
  if (st.unacked_stream != 0 && find(st.id)) {
    nghttp2_session_consume_stream(session_, st.id, st.unacked_stream);
  }
  st.unacked_stream = 0;
  if (st.ticket != 0) {
    tickets_.erase(st.ticket);
    // A ticket without a grant was still counted as waiting.
    if (st.granted == 0) --waiting_;
    set_granted(st, 0);
    const auto ticket = std::exchange(st.ticket, 0);
    auto mine = server_->budget->run(holder_, [&](RequestBudget& b, RequestBudget::Events& out) {
      b.release(holder_, ticket, RequestBudget::Clock::now(), out);
    });
    on_budget_events(mine);
  }
  account(st);
  update_connection_window();
}

void ServerConnection::drop_body(StreamState& st) {
  // A fresh deframer discards the buffered bytes, and account takes them out of the sums.
  st.deframer = Deframer();
  account(st);
}

void ServerConnection::on_body(StreamState& st, const std::uint8_t* data, std::size_t len) {
  st.deframer.feed(std::string_view(reinterpret_cast<const char*>(data), len));
  std::string message;
  while (st.reading()) {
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
        // After a bad flag or an oversized message the stream stops reading, so its ticket and
        // held bytes are given back.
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
        // The budget is given back before decoding, so the next message asks anew.
        release_budget(st);
        if (auto error = st.call->decode(message)) {
          answer_status(st, {StatusCode::Internal, std::move(*error)});
          return;
        }
        st.take_message();
        break;
    }
  }
}

void ServerConnection::on_request_end(StreamState& st) {
  st.end_request();
  // stop_reading decides whether the checks below run; when it returns false, nothing more is
  // done.
  if (!st.stop_reading()) return;
  release_budget(st);
  // A partial frame at the end of the request is an error, as is a request that sent no message at
  // all.
  if (st.deframer.mid_frame()) {
    answer_status(st, {StatusCode::Internal, "Unexpected EOF decoding stream."});
  } else if (!st.got_message()) {
    answer_status(st, {StatusCode::Internal, "Missing request message."});
  } else {
    start_call(st);
  }
}

}  // namespace grpc_h2::detail
