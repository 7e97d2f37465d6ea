/*
 * Memoises road searches. find_route keys each call on the graph and profile addresses, start,
 * end, step cap and approach. On a hit it replays the log lines captured during the first run,
 * counts the reuse and returns the stored outcome. On a miss it runs the inner search under a log
 * recording and stores the outcome together with those lines.
 */
#include "torvo_router/service/search_reuse.hpp"

#include <functional>

namespace torvo_router::quadtree_plan {

namespace {

// A boost-style hash combine using the 64-bit golden-ratio constant, so the order in which fields
// are mixed affects the hash.
std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)); }

}  // namespace

std::size_t SearchReuse::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<const void*>{}(k.graph);
  h = mix(h, std::hash<const void*>{}(k.profile));
  // Start fills the high 32 bits and end the low 32, so swapping the two ends changes the key
  // hash.
  h = mix(h, (std::size_t{k.start} << 32) | k.end);
  h = mix(h, k.max_steps);
  // Presence is mixed in separately, so an empty approach and an approach whose hash equals the
  // sentinel still hash differently.
  h = mix(h, k.approach ? std::hash<std::int64_t>{}(*k.approach) : 0x51ED);
  return mix(h, k.approach.has_value());
}

brevane_routing::router::RouteOutcome SearchReuse::find_route(const brevane_routing::graph::MappedGraph& g,
                                                              std::uint32_t start, std::uint32_t end,
                                                              const brevane_routing::profile::RoutingProfile& profile,
                                                              std::uint64_t max_steps,
                                                              std::optional<std::int64_t> approach) {
  const Key key{&g, &profile, start, end, max_steps, approach};
  if (const auto it = kept_.find(key); it != kept_.end()) {
    ++reused_;
    for (const auto& line : it->second.lines) support::log::write_again(line);
    return it->second.outcome;
  }
  // The recording is started before the inner search so that its log output is captured for later
  // replay.
  support::log::Recording recording;
  auto outcome = inner_.find_route(g, start, end, profile, max_steps, approach);
  kept_.emplace(key, Kept{outcome, recording.take()});
  return outcome;
}

}  // namespace torvo_router::quadtree_plan
