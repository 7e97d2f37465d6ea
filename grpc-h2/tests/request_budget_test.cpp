// The request budget's rule, driven by an explicit clock: grants in arrival order,
// one place in the queue per connection, and grants taken back only from holders that
// stall while another holder waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../src/request_budget.hpp"

using namespace std::chrono_literals;
using grpc_h2::detail::RequestBudget;
using Kind = RequestBudget::Event::Kind;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

class Budget {
 public:
  explicit Budget(std::size_t limit) : b_({limit, 1s, double(kMiB)}) {}

  RequestBudget::Holder holder() { return b_.add_holder(); }
  RequestBudget::Ticket ask(RequestBudget::Holder h, std::size_t need) { return b_.ask(h, need, now, events_); }
  void release(RequestBudget::Holder h, RequestBudget::Ticket t) { b_.release(h, t, now, events_); }
  void remove(RequestBudget::Holder h) { b_.remove_holder(h, now, events_); }
  void deliver(RequestBudget::Holder h, std::size_t bytes) { b_.delivered(h, bytes, now); }
  void expire() { b_.expire(now, events_); }
  // The events since the last call.
  RequestBudget::Events events() { return std::exchange(events_, {}); }
  const RequestBudget& policy() const { return b_; }

  RequestBudget::TimePoint now{};

 private:
  RequestBudget b_;
  RequestBudget::Events events_;
};

RequestBudget::Event granted(RequestBudget::Holder h, RequestBudget::Ticket t) { return {Kind::Granted, h, t}; }
RequestBudget::Event revoked(RequestBudget::Holder h, RequestBudget::Ticket t) { return {Kind::Revoked, h, t}; }

}  // namespace

TEST(RequestBudget, GrantsInArrivalOrderWithOnePlacePerConnection) {
  Budget b(10);
  const auto a = b.holder(), c = b.holder();
  const auto a1 = b.ask(a, 10);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a1)}));
  const auto a2 = b.ask(a, 4);
  const auto a3 = b.ask(a, 4);
  const auto c1 = b.ask(c, 4);
  // A small request behind a waiting one does not pass it.
  const auto c2 = b.ask(c, 1);
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  EXPECT_EQ(b.policy().waiting(), 4u);
  // A's next request first, then A goes behind C: C's first request passes A's second.
  b.release(a, a1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a2), granted(c, c1)}));
  EXPECT_EQ(b.policy().used(), 8u);
  b.release(c, c1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a3), granted(c, c2)}));
  EXPECT_EQ(b.policy().used(), 9u);
  EXPECT_EQ(b.policy().waiting(), 0u);
}

TEST(RequestBudget, ARequestLargerThanTheLimitIsGrantedAlone) {
  Budget b(10);
  const auto a = b.holder(), c = b.holder();
  const auto a1 = b.ask(a, 4);
  const auto c1 = b.ask(c, 16);
  const auto a2 = b.ask(a, 1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a1)}));
  b.release(a, a1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(c, c1)}));
  b.release(c, c1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a2)}));
}

TEST(RequestBudget, ReleasedWaitersAndRemovedHoldersGiveWayAndStaleTicketsAreIgnored) {
  Budget b(10);
  const auto a = b.holder(), c = b.holder(), d = b.holder();
  const auto a1 = b.ask(a, 8);
  const auto c1 = b.ask(c, 8);
  const auto d1 = b.ask(d, 2);
  b.events();
  // C's stream ends while it waits: D is next, and fits.
  b.release(c, c1);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(d, d1)}));
  const auto c2 = b.ask(c, 8);
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  // A's connection goes: its grant comes back to C.
  b.remove(a);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(c, c2)}));
  // Tickets already released, revoked or never granted change nothing.
  b.release(a, a1);
  b.release(c, c1);
  b.release(d, 12345);
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  EXPECT_EQ(b.policy().used(), 10u);
}

TEST(RequestBudget, NothingIsTakenBackWhileNoOtherConnectionWaits) {
  Budget b(8);
  const auto a = b.holder();
  b.ask(a, 8);
  b.ask(a, 8);  // the same connection's own next request
  b.events();
  for (int step = 0; step < 100; ++step) {
    b.now += 1s;
    b.expire();
  }
  EXPECT_EQ(b.events(), RequestBudget::Events{});
}

TEST(RequestBudget, AStalledGrantGoesOneGraceAfterItsGrantWhenAnotherWaits) {
  Budget b(8);
  const auto a = b.holder(), c = b.holder();
  const auto a1 = b.ask(a, 8);
  b.now += 300ms;
  b.deliver(a, 4 * kMiB);  // its last bytes: they carry it a grace ahead at most
  b.now += 100ms;
  const auto c1 = b.ask(c, 8);
  b.events();
  b.now += 900ms - 1ns;  // 1 ns less than a grace after the last delivery
  b.expire();
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  b.now += 1ns;
  b.expire();
  EXPECT_EQ(b.events(), (RequestBudget::Events{revoked(a, a1), granted(c, c1)}));
  // The revoked ticket's late release does not free C's bytes.
  b.release(a, a1);
  EXPECT_EQ(b.policy().used(), 8u);
}

TEST(RequestBudget, AConnectionDeliveringTheMinimumRateKeepsEveryGrant) {
  // Rate delivered to all granted streams of the connection, as a multiple of the minimum,
  // and whether a waiter from elsewhere gets one of its grants within 20 s.
  struct Case {
    double rate;
    bool taken_back;
  };
  for (const Case& c : {Case{0.0, true}, Case{0.5, true}, Case{0.9, true}, Case{1.0, false}, Case{4.0, false}}) {
    Budget b(32 * kMiB);
    const auto a = b.holder(), w = b.holder();
    for (int i = 0; i < 8; ++i) b.ask(a, 4 * kMiB);
    b.ask(w, 4 * kMiB);
    EXPECT_EQ(b.events().size(), 8u);
    bool taken = false;
    for (int step = 0; step < 200 && !taken; ++step) {
      b.now += 100ms;
      b.deliver(a, static_cast<std::size_t>(c.rate * kMiB / 10));
      b.expire();
      for (const auto& e : b.events()) taken |= e.kind == Kind::Revoked;
    }
    EXPECT_EQ(taken, c.taken_back) << "rate " << c.rate;
  }
}

TEST(RequestBudget, OnlyTheOldestOverdueGrantsNeededByTheFirstWaiterGo) {
  Budget b(8);
  const auto a = b.holder(), c = b.holder(), w = b.holder();
  const auto a1 = b.ask(a, 4);
  b.now += 500ms;
  const auto c1 = b.ask(c, 4);
  b.now += 100ms;
  const auto w1 = b.ask(w, 4);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a1), granted(c, c1)}));
  b.now += 2s;  // both overdue
  b.expire();
  EXPECT_EQ(b.events(), (RequestBudget::Events{revoked(a, a1), granted(w, w1)}));
  // The waiter served, C keeps its grant however long it takes.
  b.now += 10s;
  b.expire();
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  (void)c1;
}

TEST(RequestBudget, AGrantIsKeptForAGraceAfterItWasGivenEvenToALateConnection) {
  Budget b(8);
  const auto a = b.holder(), w = b.holder();
  const auto a1 = b.ask(a, 4);
  b.now += 5s;  // A is long behind on its first grant
  const auto a2 = b.ask(a, 4);
  const auto w1 = b.ask(w, 8);
  EXPECT_EQ(b.events(), (RequestBudget::Events{granted(a, a1), granted(a, a2)}));
  b.expire();
  EXPECT_EQ(b.events(), (RequestBudget::Events{revoked(a, a1)}));
  b.now += 999ms;
  b.expire();
  EXPECT_EQ(b.events(), RequestBudget::Events{});
  b.now += 1ms;
  b.expire();
  EXPECT_EQ(b.events(), (RequestBudget::Events{revoked(a, a2), granted(w, w1)}));
}
