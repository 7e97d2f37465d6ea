// The client's side of one HTTP/2 connection, split the way nghttp2's own Asio client
// splits it: the connection (session, callbacks, the socket pump and the ends of the
// connection) in client_connection.cpp, the calls' streams (state, deframing, what
// they end with, the reader's side) in client_stream.cpp, and the Channel that opens
// connections and dispatches calls in client.cpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "grpc_h2/client.hpp"
#include "grpc_h2/framing.hpp"
#include "pump.hpp"
#include "support/detail/signal.hpp"

namespace grpc_h2::detail {

// Flow-control windows we grant the peer (per stream, and for the connection).
inline constexpr std::int32_t kStreamWindow = 1 << 20;
inline constexpr std::int32_t kConnectionWindow = 1 << 20;
// Whole messages may pile up to this many bytes before the peer is held back.
inline constexpr std::size_t kQueueHighWater = 1 << 20;
// Response headers and trailers of one call together.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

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
  void close(std::string_view text, std::string reason);
  std::optional<std::string> not_ready() const;
  StatusOr<std::shared_ptr<CallState>> submit(const std::string& authority, const std::string& path,
                                              std::string body);
  void consume(CallState& call, std::size_t n);
  void cancel(const std::shared_ptr<CallState>& call);

  // The transport breaking ends the calls with "connection error: <reason>"; our own
  // closing with "connection closed: <reason>".
  void on_input_end(const asio::error_code& ec) override;
  void on_session_error(int code) override {
    close("connection error", std::string("http2 error: ") + nghttp2_strerror(code));
  }
  void on_write_error(const asio::error_code& ec) override;
  void on_drained() override {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close("connection error", "connection closed by peer (GOAWAY)");
    }
  }
  void stop() override { close("connection closed", "channel released"); }
  void on_failure(const std::exception& e) override { close("connection error", e.what()); }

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
    asio::post(conn->strand, [c = conn] { c->close("connection closed", "channel released"); });
  }
  std::shared_ptr<Connection> conn;
};

// How an HTTP/2 stream error reads as a gRPC status (gRPC over HTTP/2, "Errors").
StatusCode status_from_h2_error(std::uint32_t code);
// How a non-200 HTTP status reads as a gRPC status.
StatusCode status_from_http(int http);
// The status carried by "grpc-status"/"grpc-message"/"grpc-status-details-bin" in a
// header block; nothing when "grpc-status" is absent. Other entries become metadata.
std::optional<Status> status_from_block(const Metadata& block);
// What a call ends with once every message has been taken: nothing for OK.
std::optional<Status> final_status(const CallState& call);

}  // namespace grpc_h2::detail
