// The routing data of the process: road graph, spine overlay and charger records,
// loaded once at start-up and shared read-only by every request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "spine_overlay/overlay.hpp"
#include "support/error.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/nearest_charger.hpp"

namespace torvo_router::spine {

inline constexpr std::string_view kLogTarget = "torvo_router::spine";

struct SpineRoutingContext {
  brevane_routing::graph::MappedGraph graph;
  spine_overlay::SpineOverlay overlay;
  std::vector<ChargerRecord> chargers;  // file order; empty: no charge-stop planning
  ChargerLatitudeIndex charger_index;   // of `chargers`, for the nearest-charger look-up and the projection

  // Graph, then overlay (validated against the graph), then the charger records when
  // a charger path is given. Each failure carries the step's context message.
  static support::Result<SpineRoutingContext> load_with_chargers(const std::string& graph_path,
                                                                 const std::string& overlay_path,
                                                                 const std::optional<std::string>& charger_path);
};

}  // namespace torvo_router::spine
