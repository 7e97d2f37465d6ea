/*
 * Turns what arrives on one client-side gRPC stream into messages and a final status. The detail
 * functions read a status from an HTTP/2 reset code, an HTTP status or a header block.
 * final_status() chooses among the call's recorded failure, its trailers, its reset code and
 * Trailers-Only headers. ServerStream shares a CallState with the connection: next() takes queued
 * messages under the state's mutex and parks on a signal when none are queued. The destructor
 * posts a cancel to the connection's strand when the stream is still open or holds unconsumed
 * bytes.
 */
#include "client_connection.hpp"

namespace grpc_h2 {
namespace detail {

// How an HTTP/2 stream error reads as a gRPC status (gRPC over HTTP/2, "Errors").
StatusCode status_from_h2_error(std::uint32_t code) {
  // Codes not listed here, NO_ERROR among them, fall to the default and read as Internal.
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
  // For example, 503 reads as Unavailable, while 500 is not listed and reads as Unknown.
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
    // A code that parses but is above 16 is outside gRPC's codes and reads as Unknown; text that
    // parse_status_code rejects takes the else branch instead.
    st.code = *code <= 16 ? static_cast<StatusCode>(*code) : StatusCode::Unknown;
    // grpc-message is read only when the code parsed; otherwise the message is the diagnostic
    // built below.
    if (const std::string* m = block.find("grpc-message")) st.message = percent_decode_message(*m);
  } else {
    st.code = StatusCode::Unknown;
    st.message = "invalid grpc-status: " + *code_text;
  }
  if (const std::string* d = block.find("grpc-status-details-bin")) st.details = *d;
  // The three reserved keys are skipped, so metadata keeps every other entry in block order.
  for (const auto& [k, v] : block.entries) {
    if (k == "grpc-status" || k == "grpc-message" || k == "grpc-status-details-bin") continue;
    st.metadata.entries.emplace_back(k, v);
  }
  return st;
}

// What the stream ends with once every message has been taken: nothing for OK.
std::optional<Status> final_status(const CallState& call) {
  // The order decides which ending wins: a recorded failure first, then trailers, then a reset,
  // then headers that ended the stream.
  if (call.failure) return call.failure;
  if (call.trailers_done) {
    auto st = status_from_block(call.trailers);
    if (!st) return Status(StatusCode::Internal, "protocol error: trailers without grpc-status");
    if (st->ok()) {
      // OK trailers while the deframer still holds part of a frame mean the body was cut short.
      if (call.deframer.mid_frame()) return Status(StatusCode::Internal, "Unexpected EOF decoding stream.");
      return std::nullopt;
    }
    return st;
  }
  // For example, a CANCEL reset reads as Cancelled, with nghttp2's text for the code appended.
  if (call.reset_code != 0) {
    return Status(status_from_h2_error(call.reset_code),
                  std::string("stream reset by peer: ") + nghttp2_http2_strerror(call.reset_code));
  }
  // Headers that carry no grpc-status fall through to the protocol error below.
  if (call.headers_done) {
    // END_STREAM on the headers themselves: a Trailers-Only answer.
    if (auto st = status_from_block(call.headers); st) {
      if (st->ok()) return std::nullopt;
      return st;
    }
  }
  return Status(StatusCode::Internal, "protocol error: stream ended without trailers");
}

}  // namespace detail

ServerStream::ServerStream(std::shared_ptr<detail::ConnectionOwner> owner, std::shared_ptr<detail::CallState> call)
    : owner_(std::move(owner)), call_(std::move(call)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
// `old` takes o's contents and the swaps move them into *this; this object's previous contents end
// up in `old`, whose destructor may cancel that earlier stream.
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
    // A closed stream is still released when some of its bytes were never consumed.
    release = !call_->closed || call_->unconsumed != 0;
  }
  if (release) {
    // The lambda holds shared pointers, so the connection and the call outlive this object until
    // cancel() runs on the strand.
    asio::post(owner_->conn->strand, [conn = owner_->conn, call = call_] { conn->cancel(call); });
  }
}

const Metadata& ServerStream::headers() const { return call_->headers; }

asio::awaitable<std::optional<ServerStream::Item>> ServerStream::next() {
  // Once the final status or the end has been returned, every later call returns nothing.
  if (finished_) co_return std::nullopt;
  for (;;) {
    support::detail::SignalPtr sig;
    std::size_t give_back = 0;
    {
      std::lock_guard lock(call_->mu);
      if (!call_->messages.empty()) {
        std::string message = std::move(call_->messages.front());
        call_->messages.pop_front();
        // queued_bytes counts each message together with its frame prefix, so a 100-byte message
        // lowers it by 100 + kFramePrefixSize.
        call_->queued_bytes -= message.size() + kFramePrefixSize;
        // The bytes are handed back only once the queue is at or below the high-water mark;
        // exchange() zeroes the count under the lock, so the same bytes are never handed back
        // twice.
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
      // The status is reported only after every queued message has been taken.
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
      // Checked again under the lock: a message or the close may have come after the lock was
      // dropped, and waiting would then miss its wake-up.
      if (!call_->messages.empty() || call_->failure || call_->closed) continue;
      call_->waiters.push_back(sig);
    }
    // After the wake-up the loop looks at the state again from the top.
    co_await sig->wait();
  }
}

}  // namespace grpc_h2
