// Server HTTP/2 input: the bytes are what a client sends on one connection. They go
// into the server's connection pump without a socket (Server::connect_bytes), a few
// hundred bytes per read, with the event loop run between reads, so that answers,
// deadlines and resets interleave with the input as they would on a socket. Behind
// the server sits a small service with a unary, a failing, a streaming and a
// never-ending method.
//
// Beyond what the sanitizers catch, it checks that once the client's side has ended
// (a close, then a reset) and the loop has run dry, the connection and all its
// streams are gone, and it reads what the server wrote with an nghttp2 client session
// (Observer below), which must find it valid HTTP/2: no connection or stream error,
// no frame it refuses. Every stream whose request ended within the input gets
// headers or trailers with grpc-status that end it, or an RST_STREAM, or lies above
// the last stream id of a GOAWAY, unless the client reset it, its method never ends
// (Hang), the server ended the connection for an error (a GOAWAY with an error
// code), or the client's flow-control windows leave no room for the rest of the
// answer.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What the client asked for, as an nghttp2 server session reads the same input (the
// shadow), and what the server answered, as an nghttp2 client session reads the
// server's bytes (the observer). The observer is made to stand in for the client:
// every SETTINGS and WINDOW_UPDATE the shadow receives is submitted on it too, and a
// request on every stream the shadow sees opened, with the same stream id, so that
// its windows, settings and streams are those the server serves.
class Observer {
 public:
  Observer() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Observer::shadow_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Observer::shadow_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Observer::shadow_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Observer::shadow_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // As the server's own session reads requests.
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    nghttp2_session_server_new2(&shadow_, cbs, this, opt);
    nghttp2_submit_settings(shadow_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_set_local_window_size(shadow_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    nghttp2_session_callbacks_del(cbs);

    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Observer::client_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Observer::client_frame_recv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Observer::client_invalid_frame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Observer::client_frame_send);
    // Windows change only as the client's WINDOW_UPDATE frames say.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1u << 31);
    nghttp2_session_client_new2(&client_, cbs, this, opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
  }
  ~Observer() {
    nghttp2_session_del(shadow_);
    nghttp2_session_del(client_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Bytes the client sends, before the server reads them.
  void client_sends(std::span<const std::uint8_t> bytes) {
    if (!nghttp2_session_want_read(shadow_)) return;
    if (nghttp2_session_mem_recv(shadow_, bytes.data(), bytes.size()) < 0) unsure_ = true;
    drain(shadow_);
    // Past a connection error the shadow stops mirroring what the server may still read.
    if (!nghttp2_session_want_read(shadow_)) unsure_ = true;
    drain(client_);
  }

  // Bytes the server wrote.
  void server_wrote(std::span<const std::uint8_t> bytes) {
    if (unsure_ || bytes.empty()) return;
    const auto rv = nghttp2_session_mem_recv(client_, bytes.data(), bytes.size());
    if (rv < 0) fail("the client session cannot read the server's bytes", static_cast<int>(rv));
    drain(client_);
  }

  // After the connection is over. `longest_answer` bounds the DATA bytes of any answer.
  void check(std::size_t longest_answer) const {
    if (unsure_) return;
    for (const auto& [id, s] : streams_) {
      if (!s.request_ended || s.client_reset || s.hang || !s.mirrored) continue;
      if (s.reset || (s.ended && s.status_in_last_block)) continue;
      if (goaway_error_ || id > goaway_last_id_) continue;
      if (s.response_started && !s.ended && static_cast<std::int64_t>(window_left(id)) < static_cast<std::int64_t>(longest_answer)) continue;
      std::fprintf(stderr, "stream %d: request ended, but the server neither ended nor reset it (%s)\n", id,
                   s.ended ? "ended without grpc-status" : s.response_started ? "response not ended" : "no response");
      std::abort();
    }
  }

 private:
  struct Stream {
    bool mirrored = false;
    bool request_ended = false;
    bool client_reset = false;
    bool hang = false;
    bool response_started = false;
    bool status_in_block = false;  // in the header block being received
    bool status_in_last_block = false;
    bool ended = false;
    bool reset = false;
  };

  [[noreturn]] static void fail(const char* what, int code) {
    std::fprintf(stderr, "%s: %s (%d)\n", what, nghttp2_strerror(code), code);
    std::abort();
  }

  // Whatever a session has to send goes nowhere (the server is fed the input itself).
  static void drain(nghttp2_session* session) {
    const std::uint8_t* data = nullptr;
    while (nghttp2_session_mem_send(session, &data) > 0) {
    }
  }

  std::int32_t window_left(std::int32_t id) const {
    const std::int32_t stream = nghttp2_session_get_stream_effective_local_window_size(client_, id) -
                                nghttp2_session_get_stream_effective_recv_data_length(client_, id);
    const std::int32_t connection = nghttp2_session_get_effective_local_window_size(client_) -
                                    nghttp2_session_get_effective_recv_data_length(client_);
    return std::min(stream, connection);
  }

  static Observer& self(void* user_data) { return *static_cast<Observer*>(user_data); }

  // ---- the shadow: what the client sent

  // Opens stream `id` on the observer as the client opened it on the server.
  void mirror_stream(std::int32_t id) {
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv nva[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":path", "/"),
                              nv(":authority", "fuzz")};
    if (nghttp2_session_set_next_stream_id(client_, id) != 0 ||
        nghttp2_submit_request(client_, nullptr, nva, std::size(nva), nullptr, nullptr) != id) {
      unsure_ = true;
      return;
    }
    streams_[id].mirrored = true;
  }

  static int shadow_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self(ud).mirror_stream(frame->hd.stream_id);
    return 0;
  }

  // A request refused before its headers were read is reset on a stream that the
  // observer must know too.
  static int shadow_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& o = self(ud);
    if (frame->hd.type == NGHTTP2_RST_STREAM && o.streams_.count(frame->hd.stream_id) == 0) {
      o.mirror_stream(frame->hd.stream_id);
    }
    return 0;
  }

  static int shadow_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                           const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n != ":path") return 0;
    v = v.substr(0, v.find('?'));
    self(ud).streams_[frame->hd.stream_id].hang = v == "/fuzz.Probe/Hang";
    return 0;
  }

  static int shadow_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& o = self(ud);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (const auto it = o.streams_.find(id); it != o.streams_.end()) it->second.request_ended = true;
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (const auto it = o.streams_.find(id); it != o.streams_.end()) it->second.client_reset = true;
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
            nghttp2_submit_settings(o.client_, NGHTTP2_FLAG_NONE, frame->settings.iv, frame->settings.niv) != 0) {
          o.unsure_ = true;
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        // A stream the observer no longer has, or whose window the server itself finds
        // overflowing (and resets), is left as it is.
        if (nghttp2_submit_window_update(o.client_, NGHTTP2_FLAG_NONE, id,
                                         frame->window_update.window_size_increment) != 0 &&
            id == 0) {
          o.unsure_ = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // ---- the observer: what the server sent

  static int client_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                           const std::uint8_t*, std::size_t, std::uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == "grpc-status") {
      self(ud).streams_[frame->hd.stream_id].status_in_block = true;
    }
    return 0;
  }

  static int client_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& o = self(ud);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream& s = o.streams_[id];
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) s.response_started = true;
        s.status_in_last_block = std::exchange(s.status_in_block, false);
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s.ended = true;
        break;
      }
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          Stream& s = o.streams_[id];
          s.ended = true;
          s.status_in_last_block = false;
        }
        break;
      case NGHTTP2_RST_STREAM:
        o.streams_[id].reset = true;
        break;
      case NGHTTP2_GOAWAY:
        o.goaway_last_id_ = std::min(o.goaway_last_id_, frame->goaway.last_stream_id);
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) o.goaway_error_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int client_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void*) {
    std::fprintf(stderr, "the server sent an invalid frame of type %d on stream %d\n", frame->hd.type,
                 frame->hd.stream_id);
    fail("invalid frame", lib_error_code);
  }

  // A client that answers with RST_STREAM or GOAWAY found the server's bytes wrong.
  static int client_frame_send(nghttp2_session*, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      std::fprintf(stderr, "the client session reset stream %d: error code %u\n", frame->hd.stream_id,
                   frame->rst_stream.error_code);
      std::abort();
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      std::fprintf(stderr, "the client session ended the connection: error code %u\n", frame->goaway.error_code);
      std::abort();
    }
    return 0;
  }

  nghttp2_session* shadow_ = nullptr;
  nghttp2_session* client_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::int32_t goaway_last_id_ = std::numeric_limits<std::int32_t>::max();
  bool goaway_error_ = false;
  // Set when the observer cannot stand in for the client any more: its views are not
  // checked then.
  bool unsure_ = false;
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
  std::vector<std::uint8_t> out;
  auto connection = g_server->connect_bytes(io.get_executor(), [&](std::span<const std::uint8_t> bytes) {
    written += bytes.size();
    out.insert(out.end(), bytes.begin(), bytes.end());
  });
  Observer observer;
  auto observe = [&] {
    observer.server_wrote(out);
    out.clear();
  };
  run_dry(io);
  observe();
  for (std::size_t at = 0; at < size && !connection->ended(); at += kReadSize) {
    const std::span<const std::uint8_t> piece(data + at, std::min(kReadSize, size - at));
    observer.client_sends(piece);
    asio::post(io, [&connection, piece] { connection->receive(piece); });
    run_dry(io);
    observe();
  }
  // The client closes its side, then its side fails (a reset connection); answers to
  // the requests that ended went out with the reads above.
  asio::post(io, [&connection] { connection->end_input(); });
  run_dry(io);
  observe();
  asio::post(io, [&connection] { connection->fail_input(); });
  run_dry(io);
  observe();
  FUZZ_REQUIRE(connection->ended());
  connection.reset();
  run_dry(io);
  observe();
  const grpc::Server::Stats stats = g_server->stats();
  FUZZ_REQUIRE(stats.connections == 0 && stats.streams == 0);
  FUZZ_REQUIRE(written > 0);  // the server's SETTINGS at least
  // An answer's DATA: a message of the input's bytes at most, or three short items.
  observer.check(size + 64);
  return 0;
}
