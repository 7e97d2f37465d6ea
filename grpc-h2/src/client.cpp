/*
 * Parses endpoint text into scheme, host, port and authority, and implements the Channel's calls
 * on top of a detail::Connection. Each step that touches the connection runs on its strand through
 * co_spawn. connect opens a socket-backed connection there. connect_bytes builds one without a
 * socket: its input arrives through a ByteConnection and its output goes to a callback.
 * server_streaming frames and submits one request, then waits on the call's signals until response
 * headers arrive or the call ends. Channels and streams share a ConnectionOwner, and its release
 * closes the connection.
 */
#include "grpc_h2/client.hpp"

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "client_connection.hpp"
#include "grpc_h2/server.hpp"
#include "support/text.hpp"

namespace grpc_h2 {

// ---------------------------------------------------------------------------------
// Endpoint parsing

namespace {

// Rejects control bytes, space, DEL, every byte above 0x7F and the listed punctuation; all else
// passes, including '%', '/', '[' and ']'.
bool is_uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

// A scheme needs a leading letter and then only letters, digits, '+', '-' or '.'; an empty scheme
// is refused.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// host[:port], with an optional bracketed IPv6 literal; no user information.
support::Result<Endpoint> parse_authority(std::string_view a, Endpoint ep) {
  if (a.empty()) return support::Error("invalid format");
  // Any '@' is refused, so user information is never accepted, even in a form like "u@h".
  if (a.find('@') != std::string_view::npos) return support::Error("invalid authority");
  std::string_view host;
  std::string_view rest;
  if (a.front() == '[') {
    const auto close = a.find(']');
    // close < 2 refuses "[]" as well as a missing ']'. For "[::1]:50051", close is 4, host is
    // "::1" and rest is ":50051".
    if (close == std::string_view::npos || close < 2) return support::Error("invalid authority");
    host = a.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return support::Error("invalid authority");
    }
    rest = a.substr(close + 1);
    // Text after ']' must be a port part, so "[::1]x" is refused.
    if (!rest.empty() && rest.front() != ':') return support::Error("invalid authority");
  } else {
    // The split is at the first colon, so "a:b:c" gives host "a" and port "b:c", which then fails
    // the digit check.
    const auto colon = a.find(':');
    host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    if (host.empty() || host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return support::Error("invalid authority");
    }
  }
  if (!rest.empty()) {
    const auto port = rest.substr(1);
    // At most five digits keeps stoul far from overflow; a lone ":" leaves an empty port and is
    // refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return support::Error("invalid port");
    }
    // Catches five-digit values over the range, e.g. "65536". "08080" passes and is kept as that
    // text.
    if (std::stoul(std::string(port)) > 65535) return support::Error("invalid port");
    // The port stays as text; when absent, ep.port is left empty for the opener to pick its
    // default.
    ep.port = std::string(port);
  }
  ep.host = std::string(host);
  // The authority is kept verbatim, brackets and port included.
  ep.authority = std::string(a);
  return ep;
}

}  // namespace

support::Result<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return support::Error("empty string");
  // Every byte is checked before any splitting, so a bad byte in the path refuses the whole text.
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
// Channel

using detail::CallState;
using detail::final_status;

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
    // On failure the connection is closed on its own strand before the error returns, which
    // cancels the resolver and closes the socket.
    if (e) conn->close("connection closed", *e);
    co_return e;
  };
  auto err = co_await asio::co_spawn(conn->strand, std::move(open), asio::use_awaitable);
  if (err) co_return support::Error(std::move(*err));
  // Only an opened connection is wrapped in a ConnectionOwner.
  co_return Channel(std::make_shared<detail::ConnectionOwner>(std::move(conn)));
}

namespace {

// The input side of a channel without a socket.
class ChannelBytes final : public ByteConnection {
 public:
  explicit ChannelBytes(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  void receive(std::span<const std::uint8_t> bytes) override { conn_->receive(bytes); }
  // End of input reads as eof and a broken input as a reset; both close the connection and end its
  // calls.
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
  // Runs synchronously on the caller's thread. If session setup fails, the returned channel is
  // already closed and not_ready_reason reports why.
  conn->open_bytes();
  auto input = std::make_shared<ChannelBytes>(conn);
  return {Channel(std::make_shared<detail::ConnectionOwner>(std::move(conn))), std::move(input)};
}

asio::awaitable<std::optional<std::string>> Channel::not_ready_reason() const {
  auto conn = owner_->conn;
  // The readiness check runs on the strand, like every other use of the connection's state.
  auto check = [conn]() -> asio::awaitable<std::optional<std::string>> { co_return conn->not_ready(); };
  co_return co_await asio::co_spawn(conn->strand, std::move(check), asio::use_awaitable);
}

asio::awaitable<StatusOr<ServerStream>> Channel::server_streaming(std::string path, std::string message) {
  std::string body;
  // An oversized message is refused before the connection is touched.
  if (!append_frame(body, message)) {
    co_return Status(StatusCode::ResourceExhausted, "request message too large to frame");
  }
  auto conn = owner_->conn;
  auto submit = [conn, path = std::move(path), body = std::move(body)]() mutable
      -> asio::awaitable<StatusOr<std::shared_ptr<CallState>>> {
    co_return conn->submit(conn->authority, path, std::move(body));
  };
  // Path and body move into the submit coroutine, which runs on the strand.
  auto submitted = co_await asio::co_spawn(conn->strand, std::move(submit), asio::use_awaitable);
  if (!submitted.ok()) co_return std::move(submitted).status();
  // The stream holds its own share of the owner, so the connection outlives the Channel while the
  // stream exists.
  ServerStream stream(owner_, std::move(submitted).value());
  auto& call = *stream.call_;

  // Wait for the response headers, or for the call to end without them.
  for (;;) {
    support::detail::SignalPtr sig;
    {
      std::lock_guard lock(call.mu);
      if (call.headers_done || call.closed || call.failure) break;
    }
    // Making a signal suspends, so the state is checked again under the lock before the signal is
    // registered. A wake that comes after registration fires it, and none can slip in between.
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
    // No headers means the call ended early: its final status, or Internal when it ended cleanly
    // without any.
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
    // A refused call's stream is marked finished_ before it is dropped.
    stream.finished_ = true;
    co_return std::move(*refusal);
  }
  co_return std::move(stream);
}

}  // namespace grpc_h2
