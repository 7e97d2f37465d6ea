// The road graph every spine overlay input is validated against: a small synthetic
// network, the same for the fuzz target and for the seeds written for it (an
// overlay only opens against the graph it was built for).
#pragma once

#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace fuzz {

inline testdata::GraphBuilder overlay_graph() {
  return testdata::synthetic_network({.rows = 8, .cols = 8, .seed = 5, .grid_cell_size = 0.01f});
}

inline testdata::SyntheticOverlayOptions overlay_options() { return {.cluster_size_deg = 0.012}; }

}  // namespace fuzz
