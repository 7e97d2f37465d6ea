// The client side of gRPC over cleartext HTTP/2 (prior knowledge), for server-streaming
// calls: one TCP connection per Channel, driven by nghttp2 on a strand of its own.
//
// A Channel is connected eagerly: connect() returns once the TCP connection exists
// and the HTTP/2 preface and SETTINGS have been written. There are no time-outs and
// no keep-alive of any kind. Host names are resolved by Asio's resolver, which runs
// the lookup on its own thread, never on a worker of the io_context.
//
// The connection stays open while the Channel or any ServerStream made from it exists;
// dropping the last of them closes it. Incoming messages are limited to 4 MiB, and
// HTTP/2 flow control holds the peer back while the reader does not take messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "support/error.hpp"
#include "grpc_h2/status.hpp"

namespace grpc_h2 {

// Either a value or the gRPC status that stands in for it.
template <class T>
class StatusOr {
 public:
  // Asio's awaitables need a default; it reads as an unset UNKNOWN status.
  StatusOr() : v_(std::in_place_index<1>, Status(StatusCode::Unknown, "")) {}
  StatusOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  StatusOr(Status status) : v_(std::in_place_index<1>, std::move(status)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Status& status() const& { return std::get<1>(v_); }
  Status&& status() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Status> v_;
};

// A parsed endpoint URI: "scheme://host[:port][/path]" or the bare authority
// "host[:port]". Parsing checks syntax only; connect() decides what it can reach.
struct Endpoint {
  std::string scheme;     // lower case; empty when the text has no scheme
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // decimal digits; empty when the text gives none
  std::string authority;  // host and port as written, sent as ":authority"
};

// Errors are short texts such as "empty string", "invalid uri character",
// "invalid scheme", "invalid authority", "invalid port" or "invalid format".
support::Result<Endpoint> parse_endpoint(std::string_view text);

class ByteConnection;  // server.hpp

namespace detail {
struct Connection;
struct ConnectionOwner;
struct CallState;
}  // namespace detail

// The reply messages of one server-streaming call, in arrival order.
class ServerStream {
 public:
  // One item of the stream: the bytes of a message, or the status that ends it.
  using Item = StatusOr<std::string>;

  ServerStream(std::shared_ptr<detail::ConnectionOwner> owner, std::shared_ptr<detail::CallState> call);
  ServerStream(ServerStream&&) noexcept;
  ServerStream& operator=(ServerStream&&) noexcept;
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  // Dropping an unfinished stream resets it (CANCEL).
  ~ServerStream();

  // The next message; a status item when the call ended with a non-OK status, the
  // connection was lost or a frame was malformed (nothing follows it); nothing once
  // the peer ended the call with OK. Never throws.
  asio::awaitable<std::optional<Item>> next();

  // The response headers (without pseudo-headers).
  const Metadata& headers() const;

 private:
  friend class Channel;
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::CallState> call_;
  bool finished_ = false;
};

class Channel {
 public:
  // Resolves, connects (TCP_NODELAY on) and sets up HTTP/2 on the executor `ex`.
  // The error is the transport's text, e.g. "tcp connect error: Connection refused
  // (os error 111)". Never throws.
  static asio::awaitable<support::Result<Channel>> connect(asio::any_io_executor ex, Endpoint endpoint);

  // A channel without a socket (tests, fuzzing), on `ex`, which one thread runs: the
  // server's bytes go in through the returned connection and the client's bytes out
  // through `output`, as they would through a socket. The preface and SETTINGS go
  // to `output` before this returns; `authority` is sent as ":authority".
  static std::pair<Channel, std::shared_ptr<ByteConnection>> connect_bytes(
      const asio::any_io_executor& ex, std::string authority,
      std::function<void(std::span<const std::uint8_t>)> output);

  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Why the channel cannot take a call (the connection was closed or refuses new
  // streams), or nothing when it can.
  asio::awaitable<std::optional<std::string>> not_ready_reason() const;

  // Sends `message` as the one request message on `path` and waits for the response
  // headers. Returns the reply stream, or the status with which the call ended
  // before any message (a Trailers-Only answer, a non-200 HTTP status, a reset
  // stream or a lost connection). Never throws.
  asio::awaitable<StatusOr<ServerStream>> server_streaming(std::string path, std::string message);

 private:
  explicit Channel(std::shared_ptr<detail::ConnectionOwner> owner);
  std::shared_ptr<detail::ConnectionOwner> owner_;
};

}  // namespace grpc_h2
