// Server HTTP/2 input: the bytes are what a client sends on one connection. They go
// into the server's connection pump without a socket (Server::connect_bytes), a few
// hundred bytes per read, with the event loop run between reads, so that answers,
// deadlines and resets interleave with the input as they would on a socket. Behind
// the server sits a small service with a unary, a failing, a streaming and a
// never-ending method.
//
// Beyond what the sanitizers catch, it checks that once the client's side has ended
// (a half-close, then a reset) and the loop has run dry, the connection and all its
// streams are gone.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/require.hpp"
#include "grpc_h2/server.hpp"
#include "support/log.hpp"

namespace {

namespace grpc = grpc_h2;

// Bytes per read: large enough for whole small frames, small enough to split others.
constexpr std::size_t kReadSize = 300;

asio::awaitable<void> produce(grpc::StreamSender<std::string> tx, int count, std::optional<grpc::Status> last) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(grpc::StreamItem<std::string>("item " + std::to_string(i)))) co_return;
  }
  if (last) co_await tx.send(std::move(*last));
}

// Methods of "/fuzz.Probe/":
//   Echo   answers the first request message, with the request's "x-echo" header as
//          response metadata; a message starting with 0xFF does not decode.
//   Fail   answers the status whose code is the first byte (mod 17) and whose message
//          and details are the rest of the message, as bytes.
//   Count  streams (first byte mod 4) messages, then ends with OK or, for an odd
//          first byte, with a status item.
//   Hang   waits an hour: it ends only when abandoned.
class ProbeService final : public grpc::Service {
 public:
  std::unique_ptr<grpc::Call> dispatch(std::string_view path) const override {
    for (const Kind k : {Kind::Echo, Kind::Fail, Kind::Count, Kind::Hang}) {
      if (path == std::string("/fuzz.Probe/") + name(k)) return std::make_unique<ProbeCall>(k);
    }
    return nullptr;
  }

 private:
  enum class Kind { Echo, Fail, Count, Hang };
  static const char* name(Kind k) {
    switch (k) {
      case Kind::Echo: return "Echo";
      case Kind::Fail: return "Fail";
      case Kind::Count: return "Count";
      case Kind::Hang: return "Hang";
    }
    return "";
  }

  class ProbeCall final : public grpc::Call {
   public:
    explicit ProbeCall(Kind k) : kind_(k) {}

    std::optional<std::string> decode(std::string_view message) override {
      if (!message.empty() && static_cast<unsigned char>(message[0]) == 0xFF)
        return std::string("failed to decode Protobuf message: invalid wire type value: 7");
      if (!first_) first_ = std::string(message);
      return std::nullopt;
    }

    asio::awaitable<grpc::Answer> run(grpc::Metadata metadata, support::CancelToken) override {
      const std::string& m = *first_;
      const unsigned first_byte = m.empty() ? 0 : static_cast<unsigned char>(m[0]);
      const std::string rest = m.empty() ? std::string() : m.substr(1);
      switch (kind_) {
        case Kind::Echo: {
          grpc::EncodedMessage out;
          out.bytes.insert(out.bytes.end(), m.begin(), m.end());
          grpc::Metadata md;
          if (const std::string* echo = metadata.find("x-echo")) md.entries.emplace_back("x-echo", *echo);
          co_return grpc::Answer::message(std::move(out), std::move(md));
        }
        case Kind::Fail: {
          grpc::Status status(static_cast<grpc::StatusCode>(first_byte % 17), rest);
          status.details = rest;
          co_return grpc::Answer::status(std::move(status));
        }
        case Kind::Count: {
          auto [tx, rx] = support::make_bounded_queue<grpc::StreamItem<std::string>>(2);
          std::optional<grpc::Status> last;
          if (first_byte % 2 == 1) last = grpc::Status(grpc::StatusCode::Aborted, rest);
          asio::co_spawn(co_await asio::this_coro::executor,
                         produce(std::move(tx), static_cast<int>(first_byte % 4), std::move(last)), asio::detached);
          auto encode = [](const std::string& s, std::vector<std::uint8_t>& out) {
            out.insert(out.end(), s.begin(), s.end());
          };
          co_return grpc::Answer::stream(
              std::make_unique<grpc::QueueMessageStream<std::string, decltype(encode)>>(std::move(rx), encode));
        }
        case Kind::Hang: {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
          co_return grpc::Answer::message(grpc::EncodedMessage{});
        }
      }
      co_return grpc::Answer::status(grpc::Status(grpc::StatusCode::Internal, "unreachable"));
    }

   private:
    Kind kind_;
    std::optional<std::string> first_;
  };
};

// Runs ready handlers, expired timers included, until none is left.
void run_dry(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

asio::io_context* g_io;
grpc::Server* g_server;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines of the transport are not what is tested here.
  support::log::init(*support::log::Filter::parse("off"), /*color=*/false);
  g_io = new asio::io_context;
  // The connections of this target run on g_io; the server's own I/O thread stays idle.
  g_server = new grpc::Server(*g_io, /*io_threads=*/1);
  g_server->add_service("fuzz.Probe", std::make_shared<ProbeService>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context& io = *g_io;
  std::size_t written = 0;
  auto connection = g_server->connect_bytes(io.get_executor(), [&](std::span<const std::uint8_t> bytes) {
    written += bytes.size();
  });
  run_dry(io);
  for (std::size_t at = 0; at < size && !connection->ended(); at += kReadSize) {
    const std::span<const std::uint8_t> piece(data + at, std::min(kReadSize, size - at));
    asio::post(io, [&connection, piece] { connection->receive(piece); });
    run_dry(io);
  }
  // A half-close lets answers to complete requests go out; a call that never ends then
  // holds the connection until the client gives up.
  asio::post(io, [&connection] { connection->end_input(); });
  run_dry(io);
  asio::post(io, [&connection] { connection->fail_input(); });
  run_dry(io);
  FUZZ_REQUIRE(connection->ended());
  connection.reset();
  run_dry(io);
  const grpc::Server::Stats stats = g_server->stats();
  FUZZ_REQUIRE(stats.connections == 0 && stats.streams == 0);
  FUZZ_REQUIRE(written > 0);  // the server's SETTINGS at least
  return 0;
}
