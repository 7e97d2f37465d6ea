/*
 * Opens the mapped global graph, opens the spine overlay against that graph, optionally loads
 * charger overlay records, and builds a latitude index over the chargers before moving all four
 * into a SpineRoutingContext. Any failed step returns early through TORVO_TRY, with a context
 * message naming the file involved.
 */
#include "torvo_router/service/spine.hpp"

#include "routing_store/charger_overlay.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace torvo_router::spine {

support::Result<SpineRoutingContext> SpineRoutingContext::load_with_chargers(
    const std::string& graph_path, const std::string& overlay_path, const std::optional<std::string>& charger_path) {
  TORVO_TRY(auto graph, brevane_routing::graph::MappedGraph::open(graph_path).context("open global graph " + support::text::utf8_lossy(graph_path)));
  // The overlay is opened against the graph, so the graph must already be open at this point.
  TORVO_TRY(auto overlay,
            spine_overlay::SpineOverlay::open(overlay_path, graph).context("open spine overlay " + overlay_path));
  std::vector<ChargerRecord> chargers;
  if (charger_path) {
    TORVO_TRY(auto records, routing_store::load_charger_overlay_records(*charger_path)
                                .context("load charger overlay " + *charger_path));
    chargers.reserve(records.size());
    for (auto& r : records) chargers.push_back(ChargerRecord::from_overlay(std::move(r)));
    support::log::info(kLogTarget, "Loaded {} charger records", chargers.size());
  } else {
    support::log::info(kLogTarget, "No charger overlay file specified; charge stop planning disabled");
  }
  // The index is built while chargers is still a local, before it is moved into the context. With
  // no charger path the index covers an empty list.
  ChargerLatitudeIndex index(chargers);
  return SpineRoutingContext{std::move(graph), std::move(overlay), std::move(chargers), std::move(index)};
}

}  // namespace torvo_router::spine
