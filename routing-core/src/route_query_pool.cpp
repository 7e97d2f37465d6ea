// The pool of route queries shared by a service's threads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "brevane_routing/route_query.hpp"

namespace brevane_routing::router {

RouteQueryPool::RouteQueryPool(std::size_t max_queries, std::size_t keep_warm,
                               std::optional<std::chrono::milliseconds> release_after)
    : max_queries_(max_queries), keep_warm_(keep_warm), release_after_(release_after) {
  if (release_after_) releaser_ = std::thread([this] { release_when_idle(); });
}

RouteQueryPool::~RouteQueryPool() {
  if (!releaser_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  returned_.notify_one();
  releaser_.join();
}

RouteQueryPool::Lease RouteQueryPool::take() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    auto q = std::move(idle_.back());
    idle_.pop_back();
    if (warm_ > 0) --warm_;
    return Lease(this, std::move(q));
  }
  if (made_ < max_queries_) {
    ++made_;
    return Lease(this, std::make_unique<RouteQuery>());
  }
  return Lease(nullptr, std::make_unique<RouteQuery>());  // beyond the bound: not pooled
}

void RouteQueryPool::give(std::unique_ptr<RouteQuery> q) {
  bool first_warm = false;
  std::unique_ptr<RouteQuery> cold;
  {
    std::lock_guard lock(mu_);
    first_warm = warm_ == 0;
    idle_.push_back(std::move(q));
    // Only the most recently returned queries stay warm; the one that just fell out of
    // that group gives its memory back (older ones already did).
    if (warm_ + 1 > keep_warm_ && idle_.size() > keep_warm_) {
      const auto it = idle_.end() - 1 - static_cast<std::ptrdiff_t>(keep_warm_);
      cold = std::move(*it);
      idle_.erase(it);
      ++releasing_;
    }
    warm_ = std::min(warm_ + 1, keep_warm_);
    last_return_ = std::chrono::steady_clock::now();
  }
  // The releaser waits without a deadline only while nothing is warm; otherwise it
  // wakes at the old deadline and finds the later return by itself.
  if (release_after_ && first_warm) returned_.notify_one();
  if (cold) {
    std::vector<std::unique_ptr<RouteQuery>> one;
    one.push_back(std::move(cold));
    put_back_cold(std::move(one));
  }
}

// Giving memory back can take tens of milliseconds for a query that searched far; it
// runs outside the lock, so that other threads take and give queries meanwhile. The
// queries are out of the idle list until then (a take that finds none makes its own).
void RouteQueryPool::put_back_cold(std::vector<std::unique_ptr<RouteQuery>> queries) {
  for (auto& q : queries) q->release();
  std::lock_guard lock(mu_);
  for (auto& q : queries) idle_.insert(idle_.begin(), std::move(q));
  releasing_ -= queries.size();
}

void RouteQueryPool::release_when_idle() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (warm_ == 0) {
      returned_.wait(lock);
      continue;
    }
    const auto due = last_return_ + *release_after_;
    if (std::chrono::steady_clock::now() < due) {
      returned_.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<RouteQuery>> warm;
    for (auto it = idle_.end() - static_cast<std::ptrdiff_t>(warm_); it != idle_.end(); ++it) {
      warm.push_back(std::move(*it));
    }
    idle_.resize(idle_.size() - warm_);
    releasing_ += warm_;
    warm_ = 0;
    lock.unlock();
    put_back_cold(std::move(warm));
    lock.lock();
  }
}

std::size_t RouteQueryPool::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t RouteQueryPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size() + releasing_;
}

std::size_t RouteQueryPool::warm() const {
  std::lock_guard lock(mu_);
  return warm_;
}

RouteQueryPool::Lease::~Lease() {
  if (pool_ && query_) pool_->give(std::move(query_));
}

}  // namespace brevane_routing::router
