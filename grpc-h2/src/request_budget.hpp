// The request budget: the bytes of request messages still arriving that the server
// buffers at most, shared by all connections. A stream whose message does not fit what
// flow control lets it send on its own asks for the bytes of its whole message and gets
// them in arrival order; once granted it may send the message in full.
//
// No client can hold the budget so that others wait without bound. While another
// holder waits, a grant is taken back when its message is still incomplete `grace`
// after the grant and its holder has not kept up `min_rate` bytes per second over its
// granted streams: each byte delivered buys its holder 1/min_rate seconds, up to `grace`
// ahead of now. A holder that delivers at least `min_rate` never loses a grant,
// however many it holds; a holder whose requests stall loses them `grace` after its
// last delivery. Nobody waiting, nobody loses anything.
//
// Holders are connections; each has at most one place in the queue at a time (its
// first waiting request), and goes to the back after each grant if it has more, so one
// connection's many streams do not stand in front of every other connection.
//
// The type only decides: it takes the time from its caller, changes nothing outside and
// reports what happened as events, so it runs under the caller's lock and is tested
// without sockets or sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

namespace grpc_h2::detail {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Holder = std::uint64_t;
  // One request for the bytes of one message.
  using Ticket = std::uint64_t;

  struct Rule {
    std::size_t limit = 0;  // bytes granted at most (a single request larger than this still gets them alone)
    std::chrono::nanoseconds grace{0};
    double min_rate = 0;  // bytes per second
  };

  struct Event {
    enum class Kind { Granted, Revoked };
    Kind kind;
    Holder holder;
    Ticket ticket;
    bool operator==(const Event&) const = default;
  };
  using Events = std::vector<Event>;

  explicit RequestBudget(Rule rule) : rule_(rule) {}

  Holder add_holder();
  // The holder is gone: its waiting requests are dropped and its grants come back to the others.
  void remove_holder(Holder h, TimePoint now, Events& out);

  // Asks for `need` bytes. The grant comes as an event, at once when nobody waits and the
  // bytes fit.
  Ticket ask(Holder h, std::size_t need, TimePoint now, Events& out);
  // The ticket's message is complete or its stream ended: a granted ticket's bytes come
  // back, a waiting one leaves the queue. Unknown tickets (taken back meanwhile) are ignored.
  void release(Holder h, Ticket t, TimePoint now, Events& out);
  // `bytes` of the holder's granted messages arrived.
  void delivered(Holder h, std::size_t bytes, TimePoint now);
  // Takes back what the rule allows while others wait, oldest grant first, until the
  // first waiter fits; then grants in order.
  void expire(TimePoint now, Events& out);

  std::size_t used() const { return used_; }
  // Requests waiting, of all holders.
  std::size_t waiting() const;

 private:
  struct Grant {
    std::size_t need = 0;
    TimePoint since;
  };
  struct Request {
    Ticket ticket = 0;
    std::size_t need = 0;
  };
  struct HolderState {
    std::deque<Request> waiting;
    bool queued = false;  // has its place in queue_
    std::map<Ticket, Grant> grants;
    TimePoint paid_until;  // how far its deliveries carry it (see the rule)
  };

  bool fits(std::size_t need) const { return used_ == 0 || used_ + need <= rule_.limit; }
  void grant_in_order(TimePoint now, Events& out);
  void enqueue(Holder h, HolderState& s);
  // True when a holder other than `h` has a request waiting.
  bool others_wait(Holder h) const;

  Rule rule_;
  Holder next_holder_ = 1;
  Ticket next_ticket_ = 1;
  std::size_t used_ = 0;
  std::unordered_map<Holder, HolderState> holders_;
  std::deque<Holder> queue_;  // holders with waiting requests, in arrival order
};

}  // namespace grpc_h2::detail
