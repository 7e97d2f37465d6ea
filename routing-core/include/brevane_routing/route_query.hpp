// Reusable search state for the road-level searches, owned by the caller.
//
// A query object holds everything one search needs besides the graph and the profile:
// per-node or per-edge labels in epoch-stamped arrays, the priority queue, and cached
// heuristic values, bearings and edge costs. Running a search on a query that has run before costs
// no clearing pass: only the slots this search reaches are touched. The arrays are
// anonymous mappings, so a query that never ran, or was released, holds no memory.
//
// A query serves one search at a time; give each thread its own (RouteQueryPool hands
// them out). Results are those of the free functions in router.hpp, bit for bit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"

namespace brevane_routing::router {

namespace impl {
struct BidirectionalState;
struct EdgeBasedState;
struct TripleState;
}  // namespace impl

// What the three queries below share: their state, made with the query and kept from
// one search to the next.
template <class State>
class SearchQuery {
 public:
  SearchQuery();
  ~SearchQuery();
  SearchQuery(const SearchQuery&) = delete;
  SearchQuery& operator=(const SearchQuery&) = delete;

  // Hands the labels' memory back to the system; the next search starts cold.
  void release();

 protected:
  std::unique_ptr<State> s_;
};

extern template class SearchQuery<impl::BidirectionalState>;
extern template class SearchQuery<impl::EdgeBasedState>;
extern template class SearchQuery<impl::TripleState>;

// State of the bidirectional search (graphs without turn restrictions).
class BidirectionalQuery : public SearchQuery<impl::BidirectionalState> {
 public:
  RouteOutcome run(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                   const profile::RoutingProfile& profile, std::uint64_t max_steps);
};

// State of the edge-based search (graphs with restriction pairs).
class EdgeBasedQuery : public SearchQuery<impl::EdgeBasedState> {
 public:
  RouteOutcome run(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                   const profile::RoutingProfile& profile, std::uint64_t max_steps,
                   std::optional<std::int64_t> approach);
};

// State of the triple search (graphs with restriction triples only).
class TripleQuery : public SearchQuery<impl::TripleState> {
 public:
  RouteOutcome run(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                   const profile::RoutingProfile& profile, std::uint64_t max_steps,
                   std::optional<std::int64_t> approach);
};

// A road-level search as the pieces of a route run it (the spine route's searches, its
// stitched legs, the dispatcher's direct attempt): a RouteQuery, or something that
// stands in for one and gives the same results, such as a store of a request's searches.
class RoadSearch {
 public:
  virtual ~RoadSearch() = default;
  virtual RouteOutcome find_route(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                  const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                  std::optional<std::int64_t> approach) = 0;
};

// One query of each kind, made on first use; runs the search the graph calls for, as
// find_route_with_approach does.
class RouteQuery final : public RoadSearch {
 public:
  RouteQuery() = default;

  RouteOutcome find_route(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                          const profile::RoutingProfile& profile, std::uint64_t max_steps,
                          std::optional<std::int64_t> approach) override;
  void release();

 private:
  std::unique_ptr<BidirectionalQuery> bidirectional_;
  std::unique_ptr<EdgeBasedQuery> edge_based_;
  std::unique_ptr<TripleQuery> triples_;
};

// A bounded set of queries shared by the threads of a service. A thread takes one for
// the length of a search and gives it back. At most `max_queries` exist (callers take at
// most one per worker thread; a take beyond the bound gets a query of its own that is
// dropped afterwards). Of the idle queries, the `keep_warm` most recently returned keep
// their memory for the next search; the others give it back at once. With
// `release_after`, the warm ones give it back too once no query has been returned for
// that long (a thread of the pool waits for that): a warm query keeps every page any
// of its searches touched, which over many searches in different places grows towards
// its whole arrays.
class RouteQueryPool {
 public:
  RouteQueryPool(std::size_t max_queries, std::size_t keep_warm,
                 std::optional<std::chrono::milliseconds> release_after = std::nullopt);
  ~RouteQueryPool();
  RouteQueryPool(const RouteQueryPool&) = delete;
  RouteQueryPool& operator=(const RouteQueryPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), query_(std::move(o.query_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    RouteQuery& operator*() const { return *query_; }
    RouteQuery* operator->() const { return query_.get(); }

   private:
    friend class RouteQueryPool;
    Lease(RouteQueryPool* pool, std::unique_ptr<RouteQuery> q) : pool_(pool), query_(std::move(q)) {}
    RouteQueryPool* pool_;
    std::unique_ptr<RouteQuery> query_;
  };

  Lease take();
  // Queries made so far, idle now, and idle holding their memory (for tests and diagnostics).
  std::size_t made() const;
  std::size_t idle() const;
  std::size_t warm() const;

 private:
  void give(std::unique_ptr<RouteQuery> q);
  void release_when_idle();
  void put_back_cold(std::vector<std::unique_ptr<RouteQuery>> queries);

  const std::size_t max_queries_;
  const std::size_t keep_warm_;
  const std::optional<std::chrono::milliseconds> release_after_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::size_t made_ = 0;
  std::vector<std::unique_ptr<RouteQuery>> idle_;  // most recently returned last
  std::size_t warm_ = 0;                           // the last warm_ of idle_ hold their memory
  std::size_t releasing_ = 0;                      // idle, out of idle_ while giving memory back
  std::chrono::steady_clock::time_point last_return_{};
  bool stopping_ = false;
  std::thread releaser_;  // with release_after_ only
};

}  // namespace brevane_routing::router
