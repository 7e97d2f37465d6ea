// A gRPC server over cleartext HTTP/2 (prior knowledge), on nghttp2 and Asio.
//
// The layer knows messages only as bytes. A Service maps a request path to a Call;
// the Call decodes each request message as it arrives and, once the request body
// has ended, runs the operation. The answer is a status, one encoded message (unary)
// or a MessageStream (server streaming) that is drained only as fast as the HTTP/2
// stream accepts data.
//
// Threads: connections are spread round-robin over the server's own I/O threads, one
// io_context each, so a connection's session, timers and cheap answers never leave its
// thread. An operation that computes runs as a task of its own on the io_context given
// to the constructor (the runtime's worker pool), never inside the connection's
// callbacks: calls of one connection proceed side by side, and a long operation
// occupies a worker, never a connection.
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
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "support/bounded_queue.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "grpc_h2/framing.hpp"
#include "grpc_h2/status.hpp"

namespace asio {
class io_context;
}

namespace grpc_h2 {

// One encoded answer message with room for its 5-byte prefix in front: encoders
// append the message after the first kFramePrefixSize bytes, the layer fills the prefix.
struct EncodedMessage {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kFramePrefixSize, 0);

  std::size_t message_size() const { return bytes.size() - kFramePrefixSize; }
};

// The items of a server-streaming answer, taken one at a time by the connection.
class MessageStream {
 public:
  enum class Poll { Message, Status, Pending, End };

  virtual ~MessageStream() = default;
  // Takes the next item without waiting: Message fills `message`, Status fills `status`.
  virtual Poll poll(EncodedMessage& message, Status& status) = 0;
  // After Pending: a wake-up fired on the next item or the end; null when one is already there.
  virtual support::detail::SignalPtr arm(const asio::any_io_executor& ex) = 0;
};

// An item of a typed answer stream: a message, or a status that ends the stream.
template <class T>
using StreamItem = std::variant<T, Status>;
template <class T>
using StreamReceiver = support::QueueReceiver<StreamItem<T>>;
template <class T>
using StreamSender = support::QueueSender<StreamItem<T>>;

// Adapts the receiving side of a bounded queue of typed items to a MessageStream.
// `Encode` appends the encoding of one T to a byte vector.
template <class T, class Encode>
class QueueMessageStream final : public MessageStream {
 public:
  QueueMessageStream(StreamReceiver<T> rx, Encode encode) : rx_(std::move(rx)), encode_(std::move(encode)) {}

  Poll poll(EncodedMessage& message, Status& status) override {
    if (auto item = rx_.try_recv()) {
      if (auto* m = std::get_if<T>(&*item)) {
        encode_(*m, message.bytes);
        return Poll::Message;
      }
      status = std::move(std::get<Status>(*item));
      return Poll::Status;
    }
    return rx_.is_finished() ? Poll::End : Poll::Pending;
  }

  support::detail::SignalPtr arm(const asio::any_io_executor& ex) override { return rx_.arm(ex); }

 private:
  StreamReceiver<T> rx_;
  Encode encode_;
};

// What an operation yields: a status (not OK), or response metadata with either one
// message (unary) or a stream (server streaming).
struct Answer {
  struct Reply {
    Metadata metadata;
    std::variant<EncodedMessage, std::unique_ptr<MessageStream>> body;
  };
  std::variant<Reply, Status> value;

  static Answer status(Status s) { return Answer{std::move(s)}; }
  static Answer message(EncodedMessage m, Metadata md = {}) { return Answer{Reply{std::move(md), std::move(m)}}; }
  static Answer stream(std::unique_ptr<MessageStream> s, Metadata md = {}) {
    return Answer{Reply{std::move(md), std::move(s)}};
  }
};

// One dispatched call. decode() runs on the connection's thread for every request
// message in order; run() runs once, after the request body has ended.
class Call {
 public:
  virtual ~Call() = default;
  // Decodes one request message. The first one is kept for the operation, later ones
  // are checked and dropped. Returns the decoder's error text on failure.
  virtual std::optional<std::string> decode(std::string_view message) = 0;
  // Calls the operation with the kept message and the request metadata (headers and
  // trailers). When the client goes away or the deadline passes, the operation is
  // abandoned at its next suspension point and `cancel` turns cancelled, so work
  // between suspension points can stop at its own checks.
  virtual asio::awaitable<Answer> run(Metadata metadata, support::CancelToken cancel) = 0;
  // True when run() answers from what it was given without computing or waiting for
  // long (a status, an acknowledgement): it then runs on the connection's own thread,
  // without a hand-off to the workers.
  virtual bool answers_at_once() const { return false; }
};

class Service {
 public:
  virtual ~Service() = default;
  // The call for a whole request path (without query), or null when the service does
  // not define it. Called on the connection's thread; must not block.
  virtual std::unique_ptr<Call> dispatch(std::string_view path) const = 0;
};

// A server connection without a socket (tests, fuzzing): the caller hands it the
// client's bytes and receives the server's bytes through the output function given to
// Server::connect_bytes. Call its members on the connection's executor only.
class ByteConnection {
 public:
  virtual ~ByteConnection() = default;
  // Bytes as one socket read would deliver them.
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  // The client closed its side: the connection ends at once, as on a failure.
  virtual void end_input() = 0;
  // The client's side failed (a reset connection): the connection ends at once.
  virtual void fail_input() = 0;
  // The connection is over.
  virtual bool ended() const = 0;
};

// Routes requests by service name and serves connections.
class Server {
 public:
  // `io` runs the accept loop and every operation that computes; `io_threads`
  // connection threads are started at once (0: one per processor) and joined by the
  // destructor, which first ends every open connection.
  explicit Server(asio::io_context& io, unsigned io_threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests whose path begins with "/<name>/" go to `service`; any other path gets
  // the UNIMPLEMENTED answer.
  void add_service(std::string name, std::shared_ptr<const Service> service);

  // Binds a TCP listener on a numeric address. Fails with "transport error", caused by
  // "error creating server listener: <system text>", caused by "<system text>".
  support::Status bind(std::string_view ip, std::uint16_t port);
  // The bound port (useful after binding port 0).
  std::uint16_t port() const;

  // Accepts connections until the process ends; each connection goes to the next I/O
  // thread in turn. A failed accept is logged and retried after one second. Call after
  // bind().
  asio::awaitable<void> serve();

  // Serves one connection on `ex` whose bytes go in through the returned object and out
  // through `output`, as they would through a socket. Calls run as for any connection.
  std::shared_ptr<ByteConnection> connect_bytes(const asio::any_io_executor& ex,
                                                std::function<void(std::span<const std::uint8_t>)> output);

  // Connections and HTTP/2 streams currently open.
  struct Stats {
    std::size_t connections = 0;
    std::size_t streams = 0;
  };
  Stats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace grpc_h2
