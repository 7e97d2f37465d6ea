#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "server_connection.hpp"

namespace grpc_h2::detail {

StreamState* ServerConnection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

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
  if (st->client_sending()) remember_ended_early(id);
  release(*st);
  release_budget(*st);
  if (pool_.size() >= 64) return;
  st->recycle();
  pool_.push_back(std::move(st));
}

void ServerConnection::on_deadline(std::int32_t id) {
  StreamState* st = find(id);
  if (!st || st->answered() || socket_closed()) return;
  st->deadline_passed();
  release(*st);
  const std::string message = percent_encode_message("Timeout expired");
  const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "1"),
                            make_nv("grpc-message", message)};
  submit_headers_only(*st, nva, std::size(nva));
  flush();
}

void ServerConnection::on_body_bytes(StreamState& st, const std::uint8_t* data, std::size_t len) {
  if (!st.reading()) {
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
  if (!still || !still->reading() || still->reserved != 0 || still->waiting) return;
  if (st.deframer.awaiting_message()) {
    st.waiting = true;
    waiting_.push_back(st.id);
    grant_budget();
  }
}

void ServerConnection::grant_budget() {
  while (StreamState* st = front_waiting()) {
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

bool ServerConnection::fits_connection(std::size_t need) const {
  return budget_used_ == 0 || budget_used_ + need <= kRequestBudget;
}

StreamState* ServerConnection::front_waiting() {
  while (!waiting_.empty()) {
    StreamState* st = find(waiting_.front());
    if (st && st->waiting && st->reading()) return st;
    if (st) st->waiting = false;
    waiting_.pop_front();
  }
  return nullptr;
}

void ServerConnection::reserve_front(StreamState& st, std::size_t need) {
  waiting_.pop_front();
  st.waiting = false;
  st.reserved = need;
  budget_used_ += need;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id,
                                        static_cast<std::int32_t>(std::max<std::size_t>(need, 65535)));
  if (st.unacked_stream != 0) nghttp2_session_consume_stream(session_, st.id, std::exchange(st.unacked_stream, 0));
  schedule_flush();
}

void ServerConnection::on_pool_grant(const std::shared_ptr<RequestPool::Ticket>& t) {
  if (t != pool_ticket_ || socket_closed()) {
    server_->pool->give_back(t->need);
    return;
  }
  pool_ticket_.reset();
  std::size_t spare = t->need;
  if (StreamState* st = front_waiting()) {
    const std::size_t need = kFramePrefixSize + st->deframer.length();
    if (need <= spare && fits_connection(need)) {
      spare -= need;
      reserve_front(*st, need);
    }
  }
  server_->pool->give_back(spare);
  grant_budget();
}

void ServerConnection::release_budget(StreamState& st) {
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
        st.take_message();
        break;
    }
  }
}

void ServerConnection::on_request_end(StreamState& st) {
  st.end_request();
  if (!st.stop_reading()) return;
  release_budget(st);
  if (st.deframer.mid_frame()) {
    answer_status(st, {StatusCode::Internal, "Unexpected EOF decoding stream."});
  } else if (!st.got_message()) {
    answer_status(st, {StatusCode::Internal, "Missing request message."});
  } else {
    start_call(st);
  }
}

}  // namespace grpc_h2::detail
