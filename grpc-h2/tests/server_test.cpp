// End-to-end tests of the gRPC server layer: a probe service with raw-byte messages,
// served on 127.0.0.1 and driven by Python clients (grpcio and raw HTTP/2 via h2).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "grpc_test_util.hpp"
#include "grpc_h2/server.hpp"

using namespace std::chrono_literals;
namespace grpc = grpc_h2;

namespace {

constexpr const char* kScript = "grpc-h2/tests/grpc_e2e.py";

struct ProbeCounters {
  std::atomic<int> echo_runs{0};
  std::atomic<int> hang_started{0};
  std::atomic<int> hang_ended{0};      // frames destroyed, whatever the reason
  std::atomic<int> hang_resumed{0};    // resumed after its wait: must never happen
  std::atomic<int> produced{0};        // stream items accepted by the queue
  std::atomic<int> producer_attempts{0};
  std::atomic<int> producer_failed{0};  // a send that found the receiver gone
  std::atomic<int> producers_done{0};
  // Block: holds a worker until `release` opens.
  std::atomic<int> block_started{0};
  std::latch release{1};
  // Spin: works in small steps until its call is cancelled.
  std::atomic<int> spin_started{0};
  std::atomic<int> spin_stopped{0};   // ended because the token turned cancelled
  std::atomic<int> spin_ran_out{0};   // ended after a minute without being cancelled
  // Sized and SizedNow: the tags of the calls whose operation ran, in the order they started.
  std::mutex sized_mu;
  std::vector<std::string> sized_runs;

  std::vector<std::string> sized() {
    std::lock_guard lock(sized_mu);
    return sized_runs;
  }
};

asio::awaitable<void> produce(grpc::StreamSender<std::string> tx, int count, bool end_with_status,
                              ProbeCounters* c) {
  for (int i = 0; i < count; ++i) {
    ++c->producer_attempts;
    if (!co_await tx.send(grpc::StreamItem<std::string>("item " + std::to_string(i)))) {
      ++c->producer_failed;
      ++c->producers_done;
      co_return;
    }
    ++c->produced;
  }
  if (end_with_status) co_await tx.send(grpc::Status(grpc::StatusCode::Aborted, "stopped early"));
  ++c->producers_done;
}

// Raw-byte methods:
//   Echo   answers the first request message; a message starting with 0xFF does not decode.
//   Fail   answers the status "<code>:<text>" given in the request.
//   Hang   waits an hour (until abandoned).
//   Count  streams "item 0".. "item N-1" for a request "N", then a status if it is "N!".
//   Empty  answers an empty message.
//   Block  occupies a worker until the test opens the latch, then answers "released".
//   Spin   computes in 1 ms steps until its cancellation token turns (at most a minute).
//   Sleep  computes for the number of milliseconds in the request, then answers "slept".
//   Sized  for "<size>:<tag>[:<ms>]", computes for <ms> milliseconds (default 0), then
//          answers <size> bytes: "<tag>." repeated and cut to that size.
//   SizedNow  the same at once on the connection's thread (answers_at_once), without <ms>.
class ProbeService final : public grpc::Service {
 public:
  explicit ProbeService(ProbeCounters& c) : c_(c) {}

  std::unique_ptr<grpc::Call> dispatch(std::string_view path) const override {
    if (path == "/test.Probe/Echo") return std::make_unique<ProbeCall>(c_, Kind::Echo);
    if (path == "/test.Probe/Fail") return std::make_unique<ProbeCall>(c_, Kind::Fail);
    if (path == "/test.Probe/Hang") return std::make_unique<ProbeCall>(c_, Kind::Hang);
    if (path == "/test.Probe/Count") return std::make_unique<ProbeCall>(c_, Kind::Count);
    if (path == "/test.Probe/Empty") return std::make_unique<ProbeCall>(c_, Kind::Empty);
    if (path == "/test.Probe/Block") return std::make_unique<ProbeCall>(c_, Kind::Block);
    if (path == "/test.Probe/Spin") return std::make_unique<ProbeCall>(c_, Kind::Spin);
    if (path == "/test.Probe/Sleep") return std::make_unique<ProbeCall>(c_, Kind::Sleep);
    if (path == "/test.Probe/Sized") return std::make_unique<ProbeCall>(c_, Kind::Sized);
    if (path == "/test.Probe/SizedNow") return std::make_unique<ProbeCall>(c_, Kind::SizedNow);
    return nullptr;
  }

 private:
  enum class Kind { Echo, Fail, Hang, Count, Empty, Block, Spin, Sleep, Sized, SizedNow };

  struct HangGuard {
    ProbeCounters& c;
    ~HangGuard() { ++c.hang_ended; }
  };

  class ProbeCall final : public grpc::Call {
   public:
    ProbeCall(ProbeCounters& c, Kind k) : c_(c), kind_(k) {}

    std::optional<std::string> decode(std::string_view message) override {
      if (!message.empty() && static_cast<unsigned char>(message[0]) == 0xFF)
        return std::string("failed to decode Protobuf message: invalid wire type value: 7");
      if (!first_) first_ = std::string(message);
      return std::nullopt;
    }

    asio::awaitable<grpc::Answer> run(grpc::Metadata, support::CancelToken cancel) override {
      switch (kind_) {
        case Kind::Block:
          ++c_.block_started;
          c_.release.wait();
          co_return grpc::Answer::message(bytes("released"));
        case Kind::Spin: {
          ++c_.spin_started;
          for (int step = 0; step < 60'000; ++step) {
            if (cancel.cancelled()) {
              ++c_.spin_stopped;
              co_return grpc::Answer::message(grpc::EncodedMessage{});
            }
            std::this_thread::sleep_for(1ms);
          }
          ++c_.spin_ran_out;
          co_return grpc::Answer::message(grpc::EncodedMessage{});
        }
        case Kind::Sleep:
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*first_)));
          co_return grpc::Answer::message(bytes("slept"));
        case Kind::Sized:
        case Kind::SizedNow:
          co_return grpc::Answer::message(sized());
        case Kind::Echo: {
          ++c_.echo_runs;
          co_return grpc::Answer::message(bytes(*first_));
        }
        case Kind::Empty:
          co_return grpc::Answer::message(grpc::EncodedMessage{});
        case Kind::Fail: {
          const auto colon = first_->find(':');
          co_return grpc::Answer::status(grpc::Status(
              static_cast<grpc::StatusCode>(std::stoi(first_->substr(0, colon))), first_->substr(colon + 1)));
        }
        case Kind::Hang: {
          ++c_.hang_started;
          HangGuard guard{c_};
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
          ++c_.hang_resumed;
          co_return grpc::Answer::message(grpc::EncodedMessage{});
        }
        case Kind::Count: {
          const bool with_status = !first_->empty() && first_->back() == '!';
          const int n = std::stoi(*first_);
          auto [tx, rx] = support::make_bounded_queue<grpc::StreamItem<std::string>>(32);
          asio::co_spawn(co_await asio::this_coro::executor, produce(std::move(tx), n, with_status, &c_),
                         asio::detached);
          auto encode = [](const std::string& s, std::vector<std::uint8_t>& out) {
            out.insert(out.end(), s.begin(), s.end());
          };
          co_return grpc::Answer::stream(
              std::make_unique<grpc::QueueMessageStream<std::string, decltype(encode)>>(std::move(rx), encode));
        }
      }
      co_return grpc::Answer::status(grpc::Status(grpc::StatusCode::Internal, "unreachable"));
    }

    bool answers_at_once() const override { return kind_ == Kind::SizedNow; }

   private:
    grpc::EncodedMessage sized() {
      const auto colon = first_->find(':');
      const auto colon2 = first_->find(':', colon + 1);
      const std::size_t size = std::stoul(first_->substr(0, colon));
      const std::string tag = first_->substr(colon + 1, colon2 == std::string::npos ? colon2 : colon2 - colon - 1);
      {
        std::lock_guard lock(c_.sized_mu);
        c_.sized_runs.push_back(tag);
      }
      if (colon2 != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(first_->substr(colon2 + 1))));
      std::string body;
      while (body.size() < size) body += tag + ".";
      body.resize(size);
      return bytes(body);
    }

    static grpc::EncodedMessage bytes(const std::string& s) {
      // Sized first, then copied: GCC 12 misreads an insert past the 5 prefix bytes as
      // out of bounds when optimising.
      grpc::EncodedMessage m;
      m.bytes.resize(grpc::kFramePrefixSize + s.size());
      std::memcpy(m.bytes.data() + grpc::kFramePrefixSize, s.data(), s.size());
      return m;
    }

    ProbeCounters& c_;
    Kind kind_;
    std::optional<std::string> first_;
  };

  ProbeCounters& c_;
};

// Files the client scenario waits for before its next step.
struct Handshake {
  Handshake() {
    char tmpl[] = "/tmp/grpc_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Handshake() { std::filesystem::remove_all(dir); }
  void signal(const std::string& name) const { std::ofstream(dir + "/" + name) << "go"; }
  std::string dir;
};

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<grpc::TestServer>();
    server_->server().add_service("test.Probe", std::make_shared<ProbeService>(counters_));
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  void run(const std::string& scenario) {
    const auto r = grpc::run_python(kScript, scenario, server_->port());
    EXPECT_EQ(r.status, 0) << r.output;
  }
  grpc::Server::Stats settle() { return server_->wait_until_idle(); }

  ProbeCounters counters_;
  std::unique_ptr<grpc::TestServer> server_;
};

}  // namespace

// grpcio clients.
TEST_F(GrpcServerTest, UnaryEchoAndStatusesThroughGrpcio) { run("grpcio_unary"); }
TEST_F(GrpcServerTest, MessageLimitIsFourMebibytesInclusive) { run("grpcio_limit"); }
TEST_F(GrpcServerTest, ServerStreamingThroughGrpcio) { run("grpcio_stream"); }

// Exact wire answers over raw HTTP/2.
TEST_F(GrpcServerTest, UnaryAnswerHasHeadersFrameAndOkTrailer) { run("raw_unary"); }
TEST_F(GrpcServerTest, UnknownPathsGetFallbackAnswerWithoutBodyRead) { run("raw_fallback"); }
TEST_F(GrpcServerTest, QueryIsIgnoredAndGetWithEmptyBodyIsMissingMessage) { run("raw_query_and_get"); }
TEST_F(GrpcServerTest, OversizedPrefixIsAnsweredBeforeTheBody) { run("raw_oversized_prefix"); }
TEST_F(GrpcServerTest, CompressionFlagsAndEncodingHeader) { run("raw_compression"); }
TEST_F(GrpcServerTest, BodyEndingInsideAFrame) { run("raw_truncated"); }
TEST_F(GrpcServerTest, StatusMessageIsPercentEncoded) { run("raw_percent"); }
TEST_F(GrpcServerTest, StreamEndsWithStatusItemInTrailers) { run("raw_stream_status"); }

TEST_F(GrpcServerTest, TwoMessagesUseTheFirstAndAMalformedSecondFailsTheCall) {
  run("raw_two_messages");
  // Only the well-formed request reached the operation.
  EXPECT_EQ(counters_.echo_runs.load(), 1);
}

TEST_F(GrpcServerTest, DeadlineAnswersCancelledAndAbandonsTheOperation) {
  // The deadline runs from the request's headers. On a busy machine it can pass before the
  // operation has started, which is then never started: that try shows the answer only, so
  // a longer deadline follows until one expires while the operation is running.
  for (const char* timeout : {"50m", "400m", "3S", "10S"}) {
    const auto r = grpc::run_python(kScript, "raw_deadline", server_->port(), std::string("- ") + timeout);
    EXPECT_EQ(r.status, 0) << timeout << ": " << r.output;
    if (counters_.hang_started.load() != 0) break;
  }
  EXPECT_GE(counters_.hang_started.load(), 1);
  EXPECT_TRUE(grpc::TestServer::wait_for([&] {
    return counters_.hang_ended.load() == counters_.hang_started.load();
  }));
  EXPECT_EQ(counters_.hang_resumed.load(), 0);
}

TEST_F(GrpcServerTest, ResetAndDisconnectAbandonPendingOperations) {
  // The client resets one pending call, then drops the connection under another.
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_reset_pending", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.hang_started.load() == 1; }));
  go.signal("go1");
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.hang_started.load() == 2; }));
  go.signal("go2");
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.hang_ended.load() == 2; }));
  EXPECT_EQ(counters_.hang_resumed.load(), 0);
  const auto st = settle();
  EXPECT_EQ(st.connections, 0u);
  EXPECT_EQ(st.streams, 0u);
}

TEST_F(GrpcServerTest, ClientThatDoesNotReadStopsTheTakingAndResetFailsTheProducer) {
  // The client opens no window for data: the producer fills the queue of 32 and waits.
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_stalled_stream", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.producer_attempts.load() == 33; }));
  EXPECT_EQ(counters_.produced.load(), 32);
  go.signal("go1");  // the client resets the stream
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.producers_done.load() == 1; }));
  EXPECT_EQ(counters_.producer_failed.load(), 1);
  EXPECT_EQ(counters_.produced.load(), 32);
}

TEST_F(GrpcServerTest, MalformedConnectionsLeaveTheServerServing) {
  run("raw_malformed");
  const auto s = settle();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.streams, 0u);
}

TEST_F(GrpcServerTest, ThousandConcurrentStreamsOverFewConnections) {
  run("grpcio_concurrent");
  const auto s = settle();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.streams, 0u);
}

TEST_F(GrpcServerTest, SecondCallOnAConnectionIsAnsweredWhileTheFirstHoldsAWorker) {
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_side_by_side", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.block_started.load() == 1; }));
  go.signal("go1");
  // The client has its echo while the first call still blocks.
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return std::filesystem::exists(go.dir + "/echoed"); }));
  counters_.release.count_down();
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(GrpcServerTest, DeadlineResetAndLostConnectionEachStopARunningOperation) {
  // One Spin call per way of going away; each must end at its next check.
  // A deadline that passes before the operation has started leaves it unstarted: such a
  // try is repeated with a longer deadline until one expires while the operation runs.
  for (const char* timeout : {"200m", "2S", "10S"}) {
    const auto r =
        grpc::run_python(kScript, "raw_cancel_spin", server_->port(), std::string("- deadline=") + timeout);
    EXPECT_EQ(r.status, 0) << "deadline " << timeout << ": " << r.output;
    if (counters_.spin_started.load() != 0) break;
  }
  EXPECT_GE(counters_.spin_started.load(), 1) << "deadline";
  EXPECT_TRUE(grpc::TestServer::wait_for([&] {
    return counters_.spin_stopped.load() == counters_.spin_started.load();
  })) << "deadline";
  const char* ways[] = {"reset", "close"};
  int n = counters_.spin_started.load();
  for (const char* way : ways) {
    ++n;
    Handshake go;
    auto client = std::async(std::launch::async, [&] {
      return grpc::run_python(kScript, "raw_cancel_spin", server_->port(), go.dir + " " + way);
    });
    EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.spin_started.load() == n; })) << way;
    go.signal("go1");
    EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.spin_stopped.load() == n; })) << way;
    const auto r = client.get();
    EXPECT_EQ(r.status, 0) << way << ": " << r.output;
  }
  EXPECT_EQ(counters_.spin_ran_out.load(), 0);
}

TEST_F(GrpcServerTest, HeaderValuesWithSurroundingWhiteSpaceAreServed) { run("raw_white_space"); }
TEST_F(GrpcServerTest, HeadersOnALowerUnusedStreamIdEndTheConnection) { run("raw_lower_stream_id"); }
TEST_F(GrpcServerTest, RapidResetsBeyondTheBurstEndTheConnectionWithGoaway) { run("raw_rapid_reset"); }

TEST_F(GrpcServerTest, HalfCloseEndsTheConnectionAndStopsItsRunningOperation) {
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_half_close", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.spin_started.load() == 1; }));
  go.signal("go1");  // the client closes its side
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return counters_.spin_stopped.load() == 1; }));
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(counters_.spin_ran_out.load(), 0);
  const auto st = settle();
  EXPECT_EQ(st.connections, 0u);
  EXPECT_EQ(st.streams, 0u);
}

TEST_F(GrpcServerTest, HeadersOnAUsedAndClosedStreamIdEndTheConnection) { run("raw_stream_id_reuse"); }

TEST_F(GrpcServerTest, RequestBudgetIsSharedByAllConnectionsAndComesBackWhenOneCloses) {
  run("raw_shared_budget");
  const auto s = settle();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.streams, 0u);
}
TEST_F(GrpcServerTest, TenInterleavedFourMebibyteRequestsOnOneConnectionComplete) { run("raw_interleaved_large"); }

TEST_F(GrpcServerTest, StalledRequestsLoseTheirGrantsWhileAnotherClientsLargeRequestWaits) {
  run("raw_stalled_budget");
  EXPECT_EQ(counters_.echo_runs.load(), 2);  // the other client's two calls only
}

TEST_F(GrpcServerTest, UnfinishedStreamsHoldTheAllowanceAndWholeGrantsAndStreamsBeyondTheLimitAreRefused) {
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_unfinished_streams", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return std::filesystem::exists(go.dir + "/held"); }));
  EXPECT_EQ(server_->server().stats().streams, 1000u);
  go.signal("go1");
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(counters_.echo_runs.load(), 1);
}

TEST_F(GrpcServerTest, CallsWaitOnTheirConnectionWhileItsClientLeavesAnswersUnread) {
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_unread_answers", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return std::filesystem::exists(go.dir + "/held"); }));
  // Only the call whose answer waits unread and the other connection's call have run.
  EXPECT_EQ(counters_.sized(), (std::vector<std::string>{"first", "other"}));
  go.signal("go1");  // the client reads
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(counters_.sized(), (std::vector<std::string>{"first", "other", "1", "2", "3", "4"}));
}

TEST_F(GrpcServerTest, CallsArrivingTogetherAreHeldWhenAWorkerWouldStartThem) {
  Handshake go;
  auto client = std::async(std::launch::async, [&] {
    return grpc::run_python(kScript, "raw_unread_burst", server_->port(), go.dir);
  });
  EXPECT_TRUE(grpc::TestServer::wait_for([&] { return std::filesystem::exists(go.dir + "/held"); }));
  // 30 answers of 1 MiB were asked for; the workers stopped starting them once more than
  // 2 MiB waited unread (a few more ran meanwhile, one per worker at most each time).
  const auto before = counters_.sized();
  EXPECT_LT(std::count_if(before.begin(), before.end(), [](const std::string& t) { return t != "other"; }), 30);
  go.signal("go1");  // the client reads
  const auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(counters_.sized().size(), 31u);
}

TEST(GrpcServerBind, PortInUseIsATransportError) {
  grpc::TestServer a;
  a.start();
  asio::io_context io;
  grpc::Server b(io);
  const auto st = b.bind("127.0.0.1", a.port());
  ASSERT_FALSE(st.ok());
  const auto& chain = st.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "transport error");
  EXPECT_EQ(chain[2], support::os_error_text(EADDRINUSE));
  EXPECT_EQ(chain[1], "error creating server listener: " + chain[2]);
}

// A connection without a socket, driven by an nghttp2 client session in the test:
// the same answer as over TCP, and the end of input ends the connection.
namespace {

struct H2Client {
  H2Client() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          static_cast<H2Client*>(user)->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                                             std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len, void* user) {
          static_cast<H2Client*>(user)->body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
      static_cast<H2Client*>(user)->closed = true;
      return 0;
    });
    nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session); }

  // Submits a POST of one framed message with END_STREAM.
  void post(const std::string& path, const std::string& message) {
    request = std::string{'\0', '\0', '\0', '\0', static_cast<char>(message.size())} + message;
    const std::pair<std::string, std::string> fields[] = {{":method", "POST"},          {":scheme", "http"},
                                                          {":path", path},              {":authority", "local"},
                                                          {"content-type", "application/grpc"}, {"te", "trailers"}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<H2Client*>(source->ptr);
      const std::size_t n = std::min(length, self->request.size() - self->sent);
      std::memcpy(buf, self->request.data() + self->sent, n);
      self->sent += n;
      if (self->sent == self->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }

  // What the client has to send.
  std::vector<std::uint8_t> output() {
    std::vector<std::uint8_t> out;
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) out.insert(out.end(), data, data + n);
    return out;
  }

  nghttp2_session* session = nullptr;
  std::string request;
  std::size_t sent = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
};

}  // namespace

TEST(GrpcServerBytes, ConnectionWithoutASocketAnswersLikeOneWithASocket) {
  ProbeCounters counters;
  asio::io_context io;
  grpc::Server server(io, /*io_threads=*/1);
  server.add_service("test.Probe", std::make_shared<ProbeService>(counters));
  H2Client client;
  auto connection = server.connect_bytes(io.get_executor(), [&](std::span<const std::uint8_t> bytes) {
    ASSERT_GE(nghttp2_session_mem_recv(client.session, bytes.data(), bytes.size()), 0);
  });
  client.post("/test.Probe/Echo", "hello");
  for (int round = 0; round < 100 && !client.closed; ++round) {
    const auto out = client.output();
    asio::post(io, [&, out] { connection->receive(out); });
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(client.closed);
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}};
  std::vector<std::pair<std::string, std::string>> got_headers;
  for (const auto& h : client.headers) {
    if (h.first == ":status" || h.first == "content-type" || h.first == "grpc-status") got_headers.push_back(h);
  }
  EXPECT_EQ(got_headers, want_headers);
  EXPECT_EQ(client.body, std::string("\0\0\0\0\5hello", 10));
  EXPECT_EQ(counters.echo_runs.load(), 1);

  EXPECT_FALSE(connection->ended());
  asio::post(io, [&] { connection->end_input(); });
  io.restart();
  io.poll();
  EXPECT_TRUE(connection->ended());
  connection.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(server.stats().connections, 0u);
}
