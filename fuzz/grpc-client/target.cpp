// Client HTTP/2 input: the bytes are what the compute node's server sends on one
// connection. They go into the client's connection pump without a socket
// (Channel::connect_bytes), a few hundred bytes per read, with the event loop run
// between reads, while two server-streaming calls (streams 1 and 3) read them: the
// first takes every message, the second drops its stream after its first message.
// Then the server's side ends (a close), and a third call is made.
//
// Beyond what the sanitizers catch, it checks that
// - every call ends once the server's side has ended, a status item ends it and is
//   not OK, no status code lies outside 0 to 16, no message exceeds 4 MiB, and a call
//   made after the end fails at once with UNAVAILABLE;
// - what the client wrote is valid HTTP/2 to an nghttp2 server session: it never
//   reports a protocol error nor refuses a frame (each SETTINGS acknowledgement the
//   client sends is matched by SETTINGS from that session, as the acknowledged
//   settings would have been; frames on streams the server promised are left out).
#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/require.hpp"
#include "grpc_h2/client.hpp"
#include "grpc_h2/server.hpp"
#include "support/log.hpp"

namespace {

namespace grpc = grpc_h2;

// Bytes per read: large enough for whole small frames, small enough to split others.
constexpr std::size_t kReadSize = 300;
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

// Reads the client's bytes as the server side of the connection would.
class Observer {
 public:
  Observer() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Observer::on_begin_frame);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Observer::on_invalid_frame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Observer::on_frame_send);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Observer() { nghttp2_session_del(session_); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Frames on streams that the server opens (even ids, promised by PUSH_PROMISE) are
  // left out: this session never saw the promise, so a client that resets such a
  // stream would look wrong to it.
  void client_wrote(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    if (!magic_read_) {
      if (pending_.size() < NGHTTP2_CLIENT_MAGIC_LEN) return;
      read(std::span(pending_).first(NGHTTP2_CLIENT_MAGIC_LEN));
      magic_read_ = true;
      at = NGHTTP2_CLIENT_MAGIC_LEN;
    }
    while (pending_.size() - at >= 9) {
      const std::uint8_t* hd = pending_.data() + at;
      const std::size_t length = (std::size_t{hd[0]} << 16) | (std::size_t{hd[1]} << 8) | hd[2];
      if (pending_.size() - at < 9 + length) break;
      const std::uint32_t id = ((std::uint32_t{hd[5]} << 24) | (std::uint32_t{hd[6]} << 16) |
                                (std::uint32_t{hd[7]} << 8) | hd[8]) & 0x7FFFFFFFu;
      if (id == 0 || id % 2 == 1) read(std::span(pending_).subspan(at, 9 + length));
      at += 9 + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  void read(std::span<const std::uint8_t> bytes) {
    const auto rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (rv < 0) {
      std::fprintf(stderr, "the server session cannot read the client's bytes: %s\n",
                   nghttp2_strerror(static_cast<int>(rv)));
      std::abort();
    }
    const std::uint8_t* data = nullptr;
    while (nghttp2_session_mem_send(session_, &data) > 0) {
    }
  }

  static Observer& self(void* ud) { return *static_cast<Observer*>(ud); }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
    // The first acknowledgement answers the session's own SETTINGS.
    if (hd->type == NGHTTP2_SETTINGS && (hd->flags & NGHTTP2_FLAG_ACK) != 0 && self(ud).acks_++ > 0) {
      nghttp2_submit_settings(self(ud).session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    return 0;
  }

  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int code, void*) {
    std::fprintf(stderr, "the client sent an invalid frame of type %d on stream %d: %s\n", frame->hd.type,
                 frame->hd.stream_id, nghttp2_strerror(code));
    std::abort();
  }

  // A server that answers with RST_STREAM or GOAWAY found the client's bytes wrong.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_RST_STREAM || frame->hd.type == NGHTTP2_GOAWAY) {
      std::fprintf(stderr, "the server session sent frame type %d on stream %d\n", frame->hd.type,
                   frame->hd.stream_id);
      std::abort();
    }
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  int acks_ = 0;
  bool magic_read_ = false;
  std::vector<std::uint8_t> pending_;  // the start of a frame not yet complete
};

// One call's outcome.
struct CallResult {
  bool done = false;
  std::size_t messages = 0;
  std::optional<grpc::Status> status;  // nothing: ended with OK
};

void check_status(const grpc::Status& status) {
  FUZZ_REQUIRE(static_cast<unsigned>(status.code) <= 16);
}

// Makes a call and reads it to its end, or, with `drop_after_first`, only up to its
// first message.
asio::awaitable<void> call(grpc::Channel& channel, std::string path, bool drop_after_first, CallResult& result) {
  auto stream = co_await channel.server_streaming(std::move(path), "a");
  if (!stream.ok()) {
    check_status(stream.status());
    result.status = stream.status();
    result.done = true;
    co_return;
  }
  grpc::ServerStream s = std::move(stream).value();
  while (auto item = co_await s.next()) {
    if (item->ok()) {
      FUZZ_REQUIRE(item->value().size() <= kMaxMessage);
      ++result.messages;
      if (drop_after_first) break;
    } else {
      check_status(item->status());
      FUZZ_REQUIRE(!item->status().ok());
      result.status = item->status();
      // A status ends the stream: nothing follows it.
      FUZZ_REQUIRE(!(co_await s.next()).has_value());
      break;
    }
  }
  result.done = true;
}

// Runs ready handlers until none is left.
void run_dry(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

asio::io_context* g_io;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines of the transport are not what is tested here.
  support::log::init(*support::log::Filter::parse("off"), /*color=*/false);
  g_io = new asio::io_context;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context& io = *g_io;
  Observer observer;
  auto opened = grpc::Channel::connect_bytes(io.get_executor(), "fuzz", [&](std::span<const std::uint8_t> bytes) {
    observer.client_wrote(bytes);
  });
  auto channel = std::make_unique<grpc::Channel>(std::move(opened.first));
  std::shared_ptr<grpc::ByteConnection> connection = std::move(opened.second);

  CallResult first, second, late;
  asio::co_spawn(io, call(*channel, "/fuzz.Probe/First", false, first), asio::detached);
  asio::co_spawn(io, call(*channel, "/fuzz.Probe/Second", true, second), asio::detached);
  run_dry(io);
  for (std::size_t at = 0; at < size && !connection->ended(); at += kReadSize) {
    const std::span<const std::uint8_t> piece(data + at, std::min(kReadSize, size - at));
    asio::post(io, [&connection, piece] { connection->receive(piece); });
    run_dry(io);
  }
  asio::post(io, [&connection] { connection->end_input(); });
  run_dry(io);
  FUZZ_REQUIRE(connection->ended());
  FUZZ_REQUIRE(first.done && second.done);

  asio::co_spawn(io, call(*channel, "/fuzz.Probe/Late", false, late), asio::detached);
  run_dry(io);
  FUZZ_REQUIRE(late.done && late.status && late.status->code == grpc::StatusCode::Unavailable);

  channel.reset();
  run_dry(io);
  connection.reset();
  run_dry(io);
  return 0;
}
