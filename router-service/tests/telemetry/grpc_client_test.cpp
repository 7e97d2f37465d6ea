// The gRPC client and the compute node's service clients, against the fake compute
// node (Python grpcio) on 127.0.0.1.
#include "grpc_h2/client.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "telemetry/compute_node_harness.hpp"
#include "torvo_router/telemetry/nav_client.hpp"

using namespace compute_node_test;
using grpc_h2::Status;
using grpc_h2::StatusCode;
using grpc_h2::Channel;
using grpc_h2::Endpoint;
using grpc_h2::parse_endpoint;
using grpc_h2::ServerStream;
namespace nav = torvo_router::nav_proto;

namespace {

// The full method path for the GPS stream; the fake node reports each call of it as "call gps
// <hex>", which take_call("gps") waits for.
constexpr const char* kGpsPath = "/navigation.GpsService/StreamGps";

Endpoint endpoint_of(const FakeComputeNode& node) { return *parse_endpoint(node.url()); }

// The bytes fake_compute_node.py puts in message j of a blob of `size` bytes.
std::string blob(std::size_t size, std::size_t j) {
  // Byte i of message j is (i + j) mod 251, so every message of a run differs from its neighbours;
  // for example size 3 and j = 250 give the bytes 250, 0, 1.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i + j) % 251);
  return s;
}

// A test coroutine cannot go on without a channel, so a failed connect records the transport
// message and then aborts the whole test process.
asio::awaitable<Channel> must_connect(Endpoint ep) {
  auto ch = co_await Channel::connect(co_await asio::this_coro::executor, std::move(ep));
  if (!ch.ok()) {
    ADD_FAILURE() << ch.error().message();
    std::abort();
  }
  co_return std::move(*ch);
}

}  // namespace

TEST(GrpcClientEndpoint, ParsesAndRefuses) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    const char* scheme;
    const char* host;
    const char* port;
    const char* authority;
  };
  // The scheme comes back lower-cased, any path or query after the authority is dropped, and IPv6
  // brackets are stripped from host but kept in authority. With no port, port is empty and
  // authority is the bare host; with no scheme, scheme is empty. A port above 65535, such as
  // 65536, is refused like a non-numeric one.
  const Case cases[] = {
      {"http://127.0.0.1:50051", nullptr, "http", "127.0.0.1", "50051", "127.0.0.1:50051"},
      {"HTTP://compute-node:50051/", nullptr, "http", "compute-node", "50051", "compute-node:50051"},
      {"http://[::1]:7", nullptr, "http", "::1", "7", "[::1]:7"},
      {"http://localhost", nullptr, "http", "localhost", "", "localhost"},
      {"https://node:443/x?y", nullptr, "https", "node", "443", "node:443"},
      {"localhost:50051", nullptr, "", "localhost", "50051", "localhost:50051"},
      {"", "empty string", "", "", "", ""},
      {"http://exa mple:1", "invalid uri character", "", "", "", ""},
      {"http://host:1\x01", "invalid uri character", "", "", "", ""},
      {"1http://host:1", "invalid scheme", "", "", "", ""},
      {"http://", "invalid format", "", "", "", ""},
      {"http:///path", "invalid format", "", "", "", ""},
      {"http://host:port", "invalid port", "", "", "", ""},
      {"http://host:65536", "invalid port", "", "", "", ""},
      {"http://host:", "invalid port", "", "", "", ""},
      {"http://[::1", "invalid authority", "", "", "", ""},
      {"http://user@host:1", "invalid authority", "", "", "", ""},
      {"http://:50051", "invalid authority", "", "", "", ""},
      {"host:1/path", "invalid format", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint(c.text);
    // Error cases compare the exact message and skip the field checks, since a failed result has
    // no fields to read.
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->authority, c.authority) << c.text;
  }
}

TEST(GrpcClientChannel, ConnectFailuresCarryTheTransportText) {
  Runtime rt;
  // A port that was just free: nobody listens there.
  asio::ip::tcp::acceptor probe(rt.ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(probe.local_endpoint().port());
  probe.close();

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, "tcp connect error: Connection refused (os error 111)"},
      {"127.0.0.1:" + port, "invalid URL, scheme is missing"},
      {"https://127.0.0.1:" + port, "invalid URL, scheme is not http"},
      // Resolved from /etc/hosts, then refused like the address.
      {"http://localhost:" + port, "tcp connect error: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    auto err = rt.run([&]() -> asio::awaitable<std::string> {
      auto ch = co_await Channel::connect(rt.executor(), *parse_endpoint(c.url));
      std::string text = "connected";
      if (!ch.ok()) text = ch.error().message();
      co_return text;
    });
    // Only the prefix is compared, so the check holds whatever text follows the expected part.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.url << " -> " << err;
  }
}

TEST(GrpcClientStream, DeliversMessagesInOrderThenEndsWithOk) {
  FakeComputeNode node;
  Runtime rt;
  auto ep = endpoint_of(node);
  std::vector<std::string> got;
  std::optional<std::string> final_text;
  std::thread script([&] {
    // The three request bytes passed to server_streaming below arrive at the node unchanged, shown
    // in hex.
    EXPECT_EQ(node.take_call("gps"), "0a0b0c");
    // Larger than the 1 MiB window we grant: arrives only if partial messages are
    // taken off the window while they accumulate.
    node.command(R"({"cmd":"send_blob","svc":"gps","size":3000000,"count":1})", "ok send_blob");
    // 2000 messages of 2048 bytes, message j filled as blob(2048, j), so a lost, repeated or
    // reordered message breaks the check.
    node.command(R"({"cmd":"send_blob","svc":"gps","size":2048,"count":2000})", "ok send_blob");
    // A zero-length message must arrive as an empty string rather than be skipped.
    node.command(R"({"cmd":"send_blob","svc":"gps","size":0,"count":1})", "ok send_blob");
    // Ending the call with OK makes next() return nothing, so final_text stays unset.
    node.end("gps");
  });
  rt.run([&]() -> asio::awaitable<void> {
    Channel ch = co_await must_connect(ep);
    auto call = co_await ch.server_streaming(kGpsPath, std::string("\x0a\x0b\x0c", 3));
    EXPECT_TRUE(call.ok());
    if (!call.ok()) co_return;
    // Let the peer run into flow control before reading anything.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    ServerStream& s = call.value();
    // next() yields messages while the stream lasts, a non-ok item carrying the closing status,
    // and no item once the stream has ended.
    while (auto item = co_await s.next()) {
      if (!item->ok()) {
        final_text = grpc_h2::describe(item->status());
        break;
      }
      got.push_back(std::move(*item).value());
    }
  });
  script.join();
  EXPECT_FALSE(final_text.has_value()) << *final_text;
  // 2002 is the large blob, the 2000 small ones and the empty message.
  ASSERT_EQ(got.size(), 2002u);
  EXPECT_TRUE(got[0] == blob(3000000, 0));
  for (std::size_t j = 0; j < 2000; ++j) ASSERT_TRUE(got[1 + j] == blob(2048, j)) << j;
  EXPECT_TRUE(got[2001].empty());
}

TEST(GrpcClientStream, StatusesOfTheCallAndOfTheStream) {
  FakeComputeNode node;
  Runtime rt;
  auto ep = endpoint_of(node);

  // Refused before any message: the call itself fails with the peer's status.
  node.refuse("gps", "UNAVAILABLE", "warming up 100% <ok>");
  // take_call marks the call line as taken, so the later take_call in script2 waits for the second
  // call, not this one.
  std::thread script1([&] { node.take_call("gps"); });
  auto refused = rt.run([&]() -> asio::awaitable<std::optional<Status>> {
    Channel ch = co_await must_connect(ep);
    auto call = co_await ch.server_streaming(kGpsPath, "");
    if (call.ok()) co_return std::nullopt;
    co_return call.status();
  });
  script1.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, StatusCode::Unavailable);
  EXPECT_EQ(refused->message, "warming up 100% <ok>");
  // Later calls of gps are answered normally again.
  node.accept("gps");

  // Aborted after a message: the message, then the status as the stream's last item.
  std::thread script2([&] {
    node.take_call("gps");
    node.send_raw("gps", "1122");
    node.command(R"({"cmd":"abort","svc":"gps","code":"DATA_LOSS","details":"lost it"})", "ok abort");
  });
  auto items = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    Channel ch = co_await must_connect(ep);
    auto call = co_await ch.server_streaming(kGpsPath, "");
    if (!call.ok()) co_return out;
    while (auto item = co_await call.value().next()) {
      if (item->ok()) {
        out.push_back("msg " + item->value());
      } else {
        out.push_back("status " + std::to_string(static_cast<int>(item->status().code)) + " " +
                      item->status().message);
      }
    }
    // Nothing after the end.
    if (co_await call.value().next()) out.push_back("more");
    co_return out;
  });
  script2.join();
  // Hex 1122 arrives as the two bytes 0x11 0x22, and DATA_LOSS is code 15 in the status line.
  EXPECT_EQ(items, (std::vector<std::string>{"msg \x11\x22", "status 15 lost it"}));

  // An unknown method path: the status grpcio answers with.
  auto unimplemented = rt.run([&]() -> asio::awaitable<StatusCode> {
    Channel ch = co_await must_connect(ep);
    auto call = co_await ch.server_streaming("/navigation.GpsService/Nope", "");
    // The unknown-method status is accepted whether it fails the call itself or arrives as the
    // first stream item.
    if (call.ok()) {
      auto item = co_await call.value().next();
      co_return item && !item->ok() ? item->status().code : StatusCode::Ok;
    }
    co_return call.status().code;
  });
  EXPECT_EQ(unimplemented, StatusCode::Unimplemented);
}

TEST(GrpcClientStream, MessageOverFourMebibytesEndsTheStream) {
  FakeComputeNode node;
  Runtime rt;
  auto ep = endpoint_of(node);
  std::thread script([&] {
    node.take_call("gps");
    node.send_raw("gps", "01");
    // 4194305 bytes is one byte over 4 MiB (4194304); the one-byte message before it still
    // arrives, then the stream ends with the size status.
    node.command(R"({"cmd":"send_blob","svc":"gps","size":4194305,"count":1})", "ok send_blob");
  });
  auto items = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    Channel ch = co_await must_connect(ep);
    auto call = co_await ch.server_streaming(kGpsPath, "");
    if (!call.ok()) co_return out;
    while (auto item = co_await call.value().next()) {
      if (item->ok()) {
        out.push_back("msg");
      } else {
        out.push_back(grpc_h2::describe(item->status()));
      }
    }
    co_return out;
  });
  script.join();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "msg");
  EXPECT_EQ(items[1],
            "status: RESOURCE_EXHAUSTED (8), message: \"Error, decoded message length too large: found "
            "4194305 bytes, the limit is: 4194304 bytes\"");
}

TEST(NavClients, RequestBodyAndDecodedUpdates) {
  FakeComputeNode node;
  Runtime rt;
  auto ep = endpoint_of(node);
  std::thread script([&] {
    // rate_hz = 1.0 is the 9 bytes 09 00..00 f0 3f.
    EXPECT_EQ(node.take_call("telemetry"), "09000000000000f03f");
    // can_timestamp_ms is the largest 64-bit unsigned value, sent as a JSON string; the second
    // trip meter is empty and decodes with its defaults.
    node.send("telemetry",
              R"({"soc_percent": 81.5, "can_timestamp_ms": "18446744073709551615", "ignition_on": true, )"
              R"("esp32_trip_meters": [{"distance_km": 2.5}, {}]})");
    // ignition_on (38) as the varint 2, then an unknown field 51 as a group.
    node.send_raw("telemetry", "b00202" "9b03" "0801" "9c03");
    // soc_percent (4) with wire type 0: not decodable.
    node.send_raw("telemetry", "2001");
    node.send_raw("telemetry", "b00201");
  });
  auto items = rt.run([&]() -> asio::awaitable<std::vector<grpc_h2::StatusOr<nav::VehicleTelemetryUpdate>>> {
    std::vector<grpc_h2::StatusOr<nav::VehicleTelemetryUpdate>> out;
    nav::VehicleTelemetryServiceClient client(co_await must_connect(ep));
    auto call = co_await client.stream_vehicle_telemetry(nav::StreamVehicleTelemetryRequest{1.0});
    EXPECT_TRUE(call.ok());
    if (!call.ok()) co_return out;
    while (auto item = co_await call.value().message()) out.push_back(std::move(*item));
    co_return out;
  });
  script.join();
  // Four messages are sent but only three items come back: the third does not decode, and the
  // stream yields nothing after that error.
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].ok());
  EXPECT_EQ(items[0].value().soc_percent, 81.5);
  EXPECT_EQ(items[0].value().can_timestamp_ms, 18446744073709551615ull);
  EXPECT_TRUE(items[0].value().ignition_on);
  ASSERT_EQ(items[0].value().esp32_trip_meters.size(), 2u);
  EXPECT_EQ(items[0].value().esp32_trip_meters[0].distance_km, 2.5);
  ASSERT_TRUE(items[1].ok());
  // The raw message carries only ignition_on and a skipped unknown group, so soc_percent keeps its
  // default of 0.
  EXPECT_TRUE(items[1].value().ignition_on);
  EXPECT_EQ(items[1].value().soc_percent, 0.0);
  ASSERT_FALSE(items[2].ok());
  EXPECT_EQ(items[2].status().code, StatusCode::Internal);
  EXPECT_EQ(items[2].status().message,
            "failed to decode Protobuf message: VehicleTelemetryUpdate.soc_percent: invalid wire type: "
            "Varint (expected SixtyFourBit)");
}

TEST(NavClients, ChannelClosedByPeerIsNotReady) {
  FakeComputeNode node;
  Runtime rt;
  auto ep = endpoint_of(node);
  auto status = rt.run([&]() -> asio::awaitable<Status> {
    Channel ch = co_await must_connect(ep);
    // The node stops after the channel is up, so the connection is closed by the peer, not
    // refused.
    node.stop();
    // The client learns of the closed connection on its own; wait until it has.
    for (int i = 0; i < 4000 && !(co_await ch.not_ready_reason()); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    nav::GpsServiceClient client(std::move(ch));
    auto call = co_await client.stream_gps(nav::StreamGpsRequest{1.0});
    if (call.ok()) co_return Status();
    co_return call.status();
  });
  // A call on a channel that has seen the close fails with Unknown and a message that starts with
  // "Service was not ready: " and carries a non-empty reason after it.
  EXPECT_EQ(status.code, StatusCode::Unknown);
  EXPECT_EQ(status.message.rfind("Service was not ready: ", 0), 0u) << status.message;
  EXPECT_GT(status.message.size(), std::string("Service was not ready: ").size());
}
