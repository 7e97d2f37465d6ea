/*
 * Tests the watch cell, bounded queue and AsyncMutex under real concurrency. Each test body is one
 * coroutine that run_on_pool drives on a multi-threaded io_context. The body spawns writers,
 * senders or lock holders, waits for them through the primitive under test or atomic flags, and
 * checks final values, counts and wake-ups.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "support/async_mutex.hpp"
#include "support/bounded_queue.hpp"
#include "support/watch.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// A multi-threaded io_context that runs until the test's main coroutine ends. Coroutines
// that race operations with `||` run on a strand, as Asio's parallel groups require: the
// winner cancels the loser from the thread it completes on.
template <class F>
auto run_on_pool(F&& body, int threads = 4) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  auto fut = asio::co_spawn(asio::make_strand(ctx), body(ctx), asio::use_future);
  // If the coroutine is not ready in time, fut.get would block forever, so the run aborts after
  // the threads are joined.
  auto status = fut.wait_for(30s);
  // Dropping the work guard and stopping the context lets ctx.run return in every pool thread so
  // join can finish. Detached coroutines still pending are abandoned.
  work.reset();
  ctx.stop();
  for (auto& t : pool) t.join();
  if (status != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish";
    std::abort();
  }
  return fut.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Watch, ReaderSeesLatestValueAndCloseEndsWaiting) {
  int final_seen = run_on_pool([](asio::io_context& ctx) -> asio::awaitable<int> {
    auto [tx, rx] = support::make_watch<int>(0);
    std::atomic<int> done{0};
    for (int w = 0; w < 4; ++w) {
      asio::co_spawn(ctx, [tx = tx, &done]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 250; ++i) {
          tx.modify([](int& v) { ++v; });
          if (i % 50 == 0) co_await sleep_for(1ms);
        }
        ++done;
      }, asio::detached);
    }
    // Replacing tx drops the original writer. The new sender belongs to an unrelated cell, so only
    // the four spawned copies keep rx's cell open.
    tx = support::WatchSender<int>(std::make_shared<support::detail::WatchState<int>>(0));  // drop original writer
    int last = 0;
    while (co_await rx.changed()) last = rx.borrow();
    // Woken for the last time because every writer is gone: the final value is complete.
    EXPECT_EQ(done.load(), 4);
    // Four writers each add 250, so the final value is 4 × 250 = 1000.
    EXPECT_EQ(rx.borrow(), 1000);
    EXPECT_TRUE(rx.is_closed());
    co_return last;
  });
  EXPECT_EQ(final_seen, 1000);
}

TEST(Watch, ChangedIsCancellable) {
  bool timed_out = run_on_pool([](asio::io_context&) -> asio::awaitable<bool> {
    auto [tx, rx] = support::make_watch<int>(1);
    // Nothing is ever sent, so only the timer can finish. Index 1 is the sleep_for branch.
    auto r = co_await (rx.changed() || sleep_for(20ms));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timed_out);
}

// A reader that races changed() against a timer and loses keeps no registration
// behind, however often it loses; the cell still wakes it afterwards.
TEST(Watch, AbandonedWaitsUnregister) {
  const auto [lost, left, woke] =
      run_on_pool([](asio::io_context& ctx) -> asio::awaitable<std::tuple<int, std::size_t, bool>> {
        auto [tx, rx] = support::make_watch<int>(0);
        int lost = 0;
        for (int i = 0; i < 500; ++i) {
          // Nothing is sent during the loop, so the 0 ms timer wins every round. Each lost
          // changed() must take back its registration, which is why waiting() must read 0
          // afterwards.
          auto r = co_await (rx.changed() || sleep_for(0ms));
          if (r.index() == 1) ++lost;
        }
        const std::size_t left = tx.waiting();
        asio::co_spawn(ctx, [tx = tx]() mutable -> asio::awaitable<void> {
          co_await sleep_for(1ms);
          tx.send(7);
        }, asio::detached);
        // After 500 abandoned waits, a fresh changed() must still be woken by the send of 7.
        const bool woke = co_await rx.changed();
        co_return std::tuple{lost, left, woke && rx.borrow() == 7};
      });
  EXPECT_EQ(lost, 500);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(woke);
}

TEST(BoundedQueue, DeliversEverythingOnceThenEndsWhenSendersGone) {
  long sum = run_on_pool([](asio::io_context& ctx) -> asio::awaitable<long> {
    auto [tx, rx] = support::make_bounded_queue<int>(2);
    // Each producer sends p*1000+1 through p*1000+200. All 800 values are distinct, so the right
    // count together with the right sum shows each item arrived once.
    for (int p = 0; p < 4; ++p) {
      asio::co_spawn(ctx, [tx = tx, p]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= 200; ++i) EXPECT_TRUE(co_await tx.send(p * 1000 + i));
      }, asio::detached);
    }
    { auto drop = std::move(tx); }
    long total = 0;
    int count = 0;
    while (auto item = co_await rx.recv()) {
      total += *item;
      ++count;
    }
    EXPECT_EQ(count, 800);
    co_return total;
  });
  long expected = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 1; i <= 200; ++i) expected += p * 1000 + i;
  EXPECT_EQ(sum, expected);
}

TEST(BoundedQueue, QueuedItemsSurviveLastSenderAndSendFailsAfterReceiverDrop) {
  run_on_pool([](asio::io_context& ctx) -> asio::awaitable<void> {
    // With capacity 1, the queue is full after 7, so the spawned send of 8 has to wait.
    auto [tx, rx] = support::make_bounded_queue<int>(1);
    EXPECT_TRUE(co_await tx.send(7));
    // Full: the next send waits until the receiver goes away, then fails.
    std::atomic<int> result{-1};
    asio::co_spawn(ctx, [tx = tx, &result]() mutable -> asio::awaitable<void> {
      result = (co_await tx.send(8)) ? 1 : 0;
    }, asio::detached);
    co_await sleep_for(20ms);
    // 20 ms later the second send has still not completed.
    EXPECT_EQ(result.load(), -1);
    auto item = co_await rx.recv();
    EXPECT_EQ(item, std::optional<int>(7));
    auto second = co_await rx.recv();  // the waiting sender got room
    EXPECT_EQ(second, std::optional<int>(8));
    // Receiving 8 freed the only slot, so 9 fits without waiting.
    EXPECT_TRUE(co_await tx.send(9));
    {
      auto drop = std::move(tx);
    }
    while (result.load() == -1) co_await sleep_for(1ms);
    EXPECT_EQ(result.load(), 1);
    // Items already queued are still delivered after the senders are dropped. Only then does recv
    // report the end with nullopt.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(9));  // drained after the senders left
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
  // Dropping the receiver must fail the send that is waiting for room, and every later send.
  run_on_pool([](asio::io_context& ctx) -> asio::awaitable<void> {
    auto [tx, rx] = support::make_bounded_queue<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<int> result{-1};
    asio::co_spawn(ctx, [tx = tx, &result]() mutable -> asio::awaitable<void> {
      result = (co_await tx.send(2)) ? 1 : 0;
    }, asio::detached);
    co_await sleep_for(10ms);
    { auto drop = std::move(rx); }
    while (result.load() == -1) co_await sleep_for(1ms);
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(co_await tx.send(3));
  });
}

TEST(AsyncMutex, SerialisesCriticalSections) {
  int counter = run_on_pool([](asio::io_context& ctx) -> asio::awaitable<int> {
    support::AsyncMutex mu;
    // value is read, then written back across a possible suspension. Only mutual exclusion keeps
    // the total at 8 × 100 = 800.
    int value = 0;  // deliberately not atomic
    std::atomic<int> finished{0};
    for (int c = 0; c < 8; ++c) {
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto guard = co_await mu.lock();
          int v = value;
          if (i % 10 == 0) co_await sleep_for(0ms);
          value = v + 1;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished.load() < 8) co_await sleep_for(1ms);
    auto guard = co_await mu.lock();
    co_return value;
  });
  EXPECT_EQ(counter, 800);
}

TEST(AsyncMutex, CancelledWaitNeverAcquires) {
  run_on_pool([](asio::io_context& ctx) -> asio::awaitable<void> {
    support::AsyncMutex mu;
    for (int round = 0; round < 50; ++round) {
      auto held = co_await mu.lock();
      // A waiter that gives up races the release.
      std::atomic<int> outcome{-1};
      // The racing waiter runs on its own strand, as the `||` operator requires. Its timer of 0 to
      // 2 ms races a release that comes at once on even rounds and after 1 ms on odd ones.
      asio::co_spawn(asio::make_strand(ctx), [&]() -> asio::awaitable<void> {
        int index;
        {
          auto r = co_await (mu.lock() || sleep_for(std::chrono::milliseconds(round % 3)));
          index = static_cast<int>(r.index());
        }  // a won guard is released here
        outcome = index;
      }, asio::detached);
      if (round % 2) co_await sleep_for(1ms);
      held.unlock();
      while (outcome.load() == -1) co_await sleep_for(1ms);
      // Whoever won, the lock is free again afterwards.
      auto again = mu.try_lock();
      // try_lock succeeds only if neither the cancelled wait nor a won guard left the lock held.
      EXPECT_TRUE(again.owns_lock()) << "round " << round;
    }
  });
}
