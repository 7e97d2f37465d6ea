/*
 * Keeps the budget's books: holders_ holds each connection's waiting requests and grants, queue_
 * holds each holder that has waiters once, and used_ sums the bytes granted. Every call that can
 * free bytes or add a waiter ends in grant_in_order(), which grants from the front of the queue
 * while the request fits and reports each grant as a Granted event. expire() also revokes eligible
 * grants one at a time, reporting each as Revoked, until none is eligible or the queue is empty.
 */
#include "request_budget.hpp"

#include <algorithm>

namespace grpc_h2::detail {

RequestBudget::Holder RequestBudget::add_holder() {
  // Ids start at 1 and are never reused.
  const Holder h = next_holder_++;
  holders_.emplace(h, HolderState{});
  return h;
}

void RequestBudget::remove_holder(Holder h, TimePoint now, Events& out) {
  auto it = holders_.find(h);
  if (it == holders_.end()) return;
  // The holder's granted bytes all come back before the others are granted again.
  for (const auto& [ticket, grant] : it->second.grants) used_ -= grant.need;
  // A holder is in queue_ at most once, so erasing the first match removes its only place.
  if (it->second.queued) queue_.erase(std::find(queue_.begin(), queue_.end(), h));
  holders_.erase(it);
  grant_in_order(now, out);
}

RequestBudget::Ticket RequestBudget::ask(Holder h, std::size_t need, TimePoint now, Events& out) {
  // at() throws for a holder that was never added or has been removed.
  auto& s = holders_.at(h);
  const Ticket t = next_ticket_++;
  s.waiting.push_back({t, need});
  // A holder already in the queue keeps its place; the new request waits behind its earlier ones.
  if (!s.queued) enqueue(h, s);
  grant_in_order(now, out);
  return t;
}

void RequestBudget::release(Holder h, Ticket t, TimePoint now, Events& out) {
  auto it = holders_.find(h);
  if (it == holders_.end()) return;
  auto& s = it->second;
  if (auto g = s.grants.find(t); g != s.grants.end()) {
    used_ -= g->second.need;
    s.grants.erase(g);
  } else {
    // A ticket that is neither granted nor waiting, for example one already revoked, is ignored.
    auto w = std::find_if(s.waiting.begin(), s.waiting.end(), [t](const Request& r) { return r.ticket == t; });
    if (w == s.waiting.end()) return;
    s.waiting.erase(w);
    // The queue place is dropped only when no request of the holder is left waiting.
    if (s.waiting.empty() && s.queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), h));
      s.queued = false;
    }
  }
  grant_in_order(now, out);
}

void RequestBudget::delivered(Holder h, std::size_t bytes, TimePoint now) {
  auto it = holders_.find(h);
  // Deliveries made while the holder has no grant buy nothing.
  if (it == holders_.end() || it->second.grants.empty()) return;
  auto& s = it->second;
  // With min_rate 1000 bytes per second, 500 bytes buy 0.5 s; the cap at now + grace keeps a fast
  // holder from banking more than grace ahead.
  const auto bought = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / rule_.min_rate));
  s.paid_until = std::min(now + rule_.grace, s.paid_until + bought);
}

void RequestBudget::expire(TimePoint now, Events& out) {
  grant_in_order(now, out);
  while (!queue_.empty()) {
    // The oldest grant the rule takes back: incomplete past its grace, its holder behind
    // on its deliveries, and another holder waiting.
    HolderState* owner = nullptr;
    std::map<Ticket, Grant>::iterator oldest;
    Holder owner_id = 0;
    for (auto& [h, s] : holders_) {
      // A holder is eligible only when its paid time has run out and some other holder waits.
      if (s.grants.empty() || now < s.paid_until || !others_wait(h)) continue;
      for (auto g = s.grants.begin(); g != s.grants.end(); ++g) {
        if (now < g->second.since + rule_.grace) continue;
        // Ties on grant time go to the smaller ticket; `oldest` is read only after `owner` is set.
        if (!owner || g->second.since < oldest->second.since ||
            (g->second.since == oldest->second.since && g->first < oldest->first)) {
          owner = &s;
          oldest = g;
          owner_id = h;
        }
      }
    }
    // Waiters remain, but no grant may be taken back yet.
    if (!owner) return;
    used_ -= oldest->second.need;
    out.push_back({Event::Kind::Revoked, owner_id, oldest->first});
    owner->grants.erase(oldest);
    grant_in_order(now, out);
  }
}

std::size_t RequestBudget::waiting() const {
  std::size_t n = 0;
  for (const auto& [h, s] : holders_) n += s.waiting.size();
  return n;
}

void RequestBudget::grant_in_order(TimePoint now, Events& out) {
  while (!queue_.empty()) {
    const Holder h = queue_.front();
    auto& s = holders_.at(h);
    // A holder in the queue always has a waiting request, since it is queued only with one and
    // leaves when its last one goes.
    const Request r = s.waiting.front();
    // The front blocks everyone behind it, even smaller requests that would fit. With used_ at 0
    // anything fits, so a 5 MiB request is granted alone under a 1 MiB limit.
    if (!fits(r.need)) return;
    queue_.pop_front();
    s.queued = false;
    s.waiting.pop_front();
    // Only a holder's first grant starts its paid time; later grants leave it as it is.
    if (s.grants.empty()) s.paid_until = now + rule_.grace;
    s.grants.emplace(r.ticket, Grant{r.need, now});
    used_ += r.need;
    out.push_back({Event::Kind::Granted, h, r.ticket});
    // A holder with more requests goes to the back, behind the holders already waiting.
    if (!s.waiting.empty()) enqueue(h, s);
  }
}

void RequestBudget::enqueue(Holder h, HolderState& s) {
  queue_.push_back(h);
  s.queued = true;
}

bool RequestBudget::others_wait(Holder h) const {
  // Two or more entries mean another holder waits, since no holder appears twice.
  return queue_.size() > 1 || (queue_.size() == 1 && queue_.front() != h);
}

}  // namespace grpc_h2::detail
