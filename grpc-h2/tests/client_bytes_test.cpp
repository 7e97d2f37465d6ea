// A client channel without a socket (Channel::connect_bytes) against an nghttp2 server
// session that reads the client's bytes and answers with its own.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc_h2/client.hpp"
#include "grpc_h2/server.hpp"

namespace grpc = grpc_h2;

namespace {

// An HTTP/2 server that answers every request that ends with `body` as DATA, then
// the trailers "grpc-status: 0" (or nothing at all when `answer` is false).
struct H2Server {
  // The constructor sets up a server session that records the request's headers and body and, when
  // `answer_requests` is set, answers each request once its END_STREAM arrives. Each callback is a
  // captureless lambda that finds this object through the session's user data, so the object must
  // stay where it is while the session lives.
  explicit H2Server(std::string reply_body, bool answer_requests) : body(std::move(reply_body)), answer(answer_requests) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
          // A header name seen again, as in trailers, overwrites the earlier value; pseudo-headers
          // such as ":path" are stored like any other.
          static_cast<H2Server*>(ud)->headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
              std::string(reinterpret_cast<const char*>(value), valuelen);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len, void* ud) {
          // DATA payloads of all streams are appended to one string, so with a single call it
          // holds exactly that call's framed request.
          static_cast<H2Server*>(ud)->request.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session* s, const nghttp2_frame* frame,
                                                                 void* ud) {
      auto& self = *static_cast<H2Server*>(ud);
      const bool request = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
      // Only a HEADERS or DATA frame that ends the client's side starts an answer; with `answer`
      // false the server reads everything but never replies.
      if (!request || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || !self.answer) return 0;
      const nghttp2_nv nva[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
      nghttp2_data_provider provider{};
      provider.source.ptr = &self;
      // Each call copies up to `length` bytes of `body` from `sent` on. At the end, NO_END_STREAM
      // keeps the stream open so the queued trailers carry END_STREAM. For example, a 16-byte body
      // and a large `length` give one DATA frame of 16 bytes, then the trailers. `sent` is kept
      // per server, not per stream.
      provider.read_callback = [](nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
        auto& server = *static_cast<H2Server*>(source->ptr);
        const std::size_t n = std::min(length, server.body.size() - server.sent);
        std::memcpy(buf, server.body.data() + server.sent, n);
        server.sent += n;
        if (server.sent == server.body.size()) {
          *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const nghttp2_nv trailers[] = {nv("grpc-status", "0")};
          nghttp2_submit_trailer(s, id, trailers, 1);
        }
        return static_cast<ssize_t>(n);
      };
      nghttp2_submit_response(s, frame->hd.stream_id, nva, 2, &provider);
      return 0;
    });
    // The session copies the callback set, so it can be deleted at once.
    nghttp2_session_server_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Queuing the server's SETTINGS makes the first output() carry the server's connection
    // preface.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Server() { nghttp2_session_del(session); }

  static nghttp2_nv nv(const char* name, const char* value) {
    // nghttp2_nv holds non-const pointers, hence the casts; the session only reads these literals.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                      NGHTTP2_NV_FLAG_NONE};
  }

  std::vector<std::uint8_t> output() {
    std::vector<std::uint8_t> out;
    const std::uint8_t* data = nullptr;
    // Loops until the session has nothing left to send (0) or fails (negative).
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) out.insert(out.end(), data, data + n);
    return out;
  }

  nghttp2_session* session = nullptr;
  std::string body;
  bool answer;
  std::size_t sent = 0;
  std::map<std::string, std::string> headers;
  std::string request;
};

std::string framed(const std::string& message) {
  // A gRPC message prefix: a zero flag byte and a four-byte big-endian length of which only the
  // last byte is set, so messages must be shorter than 256 bytes. framed("ask") is 0,0,0,0,3 then
  // "ask".
  std::string out(5, '\0');
  out[4] = static_cast<char>(message.size());
  return out + message;
}

// What one server-streaming call returned: its messages, then how it ended.
struct CallResult {
  bool done = false;
  std::vector<std::string> messages;
  std::optional<grpc::Status> status;  // nothing: ended with OK
};

asio::awaitable<void> call(grpc::Channel& channel, CallResult& result) {
  auto stream = co_await channel.server_streaming("/test.Probe/Count", "ask");
  if (!stream.ok()) {
    result.status = stream.status();
  } else {
    // An error item records the status and the loop goes on until next() yields nothing.
    while (auto item = co_await stream.value().next()) {
      if (item->ok()) {
        result.messages.push_back(item->value());
      } else {
        result.status = item->status();
      }
    }
  }
  result.done = true;
}

void run_dry(asio::io_context& io) {
  // poll() runs ready handlers without blocking and leaves the context stopped when it runs out;
  // restart() lets the next pass run, and passes repeat until one runs nothing, so handlers posted
  // by handlers also run.
  do io.restart();
  while (io.poll() > 0);
}

}  // namespace

TEST(GrpcClientBytes, ChannelWithoutASocketReadsTheServersAnswer) {
  asio::io_context io;
  H2Server server(framed("one") + framed("two"), /*answer_requests=*/true);
  auto [channel, connection] = grpc::Channel::connect_bytes(
      io.get_executor(), "compute-node:50051", [&server](std::span<const std::uint8_t> bytes) {
        // A failed ASSERT here returns only from this lambda.
        ASSERT_GE(nghttp2_session_mem_recv(server.session, bytes.data(), bytes.size()), 0);
      });
  CallResult result;
  asio::co_spawn(io, call(channel, result), asio::detached);
  // Each round runs the client dry, which pushes its bytes into the server through the lambda
  // above, then hands the server's queued bytes back as the client's input; 100 rounds bound a
  // call that never ends.
  for (int round = 0; round < 100 && !result.done; ++round) {
    run_dry(io);
    const auto out = server.output();
    asio::post(io, [input = connection, out] { input->receive(out); });
  }
  ASSERT_TRUE(result.done);
  EXPECT_EQ(result.messages, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(result.status.has_value());
  EXPECT_EQ(server.headers[":path"], "/test.Probe/Count");
  EXPECT_EQ(server.headers[":authority"], "compute-node:50051");
  EXPECT_EQ(server.request, framed("ask"));
  // The client's input was never ended, so the connection stays open after the call.
  EXPECT_FALSE(connection->ended());
}

TEST(GrpcClientBytes, EndOfTheServersBytesEndsTheCallUnavailable) {
  asio::io_context io;
  // An empty body and no answers: the server only sends its SETTINGS and reads the request.
  H2Server server("", /*answer_requests=*/false);
  auto [channel, connection] = grpc::Channel::connect_bytes(
      io.get_executor(), "fuzz", [&server](std::span<const std::uint8_t> bytes) {
        ASSERT_GE(nghttp2_session_mem_recv(server.session, bytes.data(), bytes.size()), 0);
      });
  CallResult result;
  asio::co_spawn(io, call(channel, result), asio::detached);
  run_dry(io);
  const auto out = server.output();
  asio::post(io, [input = connection, out] { input->receive(out); });
  run_dry(io);
  // The call is still waiting for an answer that never comes.
  EXPECT_FALSE(result.done);
  EXPECT_EQ(server.request, framed("ask"));
  // Ending the input is what ends the call, with Unavailable.
  asio::post(io, [input = connection] { input->end_input(); });
  run_dry(io);
  ASSERT_TRUE(result.done);
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.status->code, grpc::StatusCode::Unavailable);
  EXPECT_EQ(result.status->message, "connection error: connection closed");
  EXPECT_TRUE(connection->ended());
}
