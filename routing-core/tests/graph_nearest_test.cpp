#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "brevane_routing/graph.hpp"
#include "graph_test_support.hpp"
#include "support/geo.hpp"

using brevane_routing::graph::MappedGraph;
using brevane_routing::graph::NearestNode;
using graph_test::must_open;
using graph_test::open_image;
using testdata::GraphBuilder;
using testdata::GridSpec;
namespace graph = brevane_routing::graph;

namespace {

const auto kAll = [](std::uint32_t) { return true; };
const auto kNone = [](std::uint32_t) { return false; };

double dist_to(const MappedGraph& g, double lat, double lon, std::uint32_t node) {
  return support::geo::haversine_m(lat, lon, g.node_lat(node), g.node_lon(node));
}

// Degrees of longitude for a distance east-west along the parallel at lat.
double east_deg(double metres, double lat) {
  return metres / (6371000.0 * support::geo::kDegToRad * std::cos(lat * support::geo::kDegToRad));
}

// A graph of isolated nodes (each with a self-loop so that it counts as routable).
GraphBuilder points(const std::vector<std::pair<double, double>>& pts, const GridSpec& grid) {
  GraphBuilder b;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto v = b.add_node(pts[i].first, pts[i].second, 1000 + static_cast<std::int64_t>(i));
    b.add_edge({.source = v, .target = v, .length_dm = 10});
  }
  b.set_grid(grid);
  return b;
}

}  // namespace

TEST(FindNearest, QueriesOutsideTheGridFindNothing) {
  // One 0.25° cell at (48.0, 11.0); nodes just inside its corners.
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 1};
  const MappedGraph g = must_open(points({{48.0001, 11.0001}, {48.2499, 11.2499}}, grid));
  struct Case {
    double lat, lon;
    bool found;
  };
  const Case cases[] = {
      {48.0, 11.0, true},      // the origin belongs to cell (0, 0)
      {48.2499, 11.2499, true},
      {47.9999, 11.1, false},  // row −1
      {48.1, 10.9999, false},  // column −1
      {48.25, 11.1, false},    // on the northern border: row 1, past the last row
      {48.1, 11.25, false},    // on the eastern border: column 1
      {60.0, 11.1, false},
  };
  for (const auto& c : cases) {
    const auto r = g.find_nearest(c.lat, c.lon, 1e9, kAll);
    EXPECT_EQ(r.has_value(), c.found) << c.lat << " " << c.lon;
  }
}

TEST(FindNearest, OwnCellSettlesOnlyWhenCloserThanItsBorder) {
  // The query lies 300 m west of the border between cells (0, 0) and (0, 1).
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 2};
  const double lat = 48.125;
  const double lon = 11.25 - east_deg(300.0, lat);
  struct Case {
    double own_m;        // own-cell node, west of the query
    double neighbour_m;  // neighbour-cell node, east of the query
    std::uint32_t want;
    bool neighbour_scanned;
  };
  const Case cases[] = {
      {250.0, 350.0, 0, false},
      {400.0, 350.0, 1, true},
  };
  for (const auto& c : cases) {
    const MappedGraph g = must_open(points({{lat, lon - east_deg(c.own_m, lat)}, {lat, lon + east_deg(c.neighbour_m, lat)}}, grid));
    std::set<std::uint32_t> seen;
    const auto r = g.find_nearest(lat, lon, 5000.0, [&](std::uint32_t v) {
      seen.insert(v);
      return true;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node, c.want);
    EXPECT_EQ(r->dist_m, dist_to(g, lat, lon, c.want));
    EXPECT_EQ(seen.count(1) == 1, c.neighbour_scanned);
  }
}

TEST(FindNearest, TiesGoToTheFirstNodeScanned) {
  // Same cell: two nodes at the same point; the cell list order decides.
  {
    const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 1};
    GraphBuilder b = points({{48.1, 11.1}, {48.1, 11.1}}, grid);
    EXPECT_EQ(must_open(b).find_nearest(48.12, 11.12, 1e4, kAll)->node, 0u);
    b.set_cell_list({1, 0});
    EXPECT_EQ(must_open(b).find_nearest(48.12, 11.12, 1e4, kAll)->node, 1u);
  }
  // Different cells: two nodes at exactly the same distance west and east of the query,
  // which sits in an empty middle cell; the cell with the smaller lower bound is scanned first.
  const double lat = 48.0078125;  // exact in 32 bits, like every coordinate below
  const double lon = 11.5;
  const float s = 0.015625f;
  struct Case {
    float lon0;
    std::uint32_t want;
  };
  for (const Case c : {Case{11.475f, 1u}, Case{11.478125f, 0u}}) {
    const GridSpec grid{.cell_size = s, .lat0 = 48.0f, .lon0 = c.lon0, .rows = 1, .cols = 3};
    const MappedGraph g = must_open(points({{lat, 11.48828125}, {lat, 11.51171875}}, grid));
    ASSERT_EQ(dist_to(g, lat, lon, 0), dist_to(g, lat, lon, 1));
    const auto r = g.find_nearest(lat, lon, 5000.0, kAll);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node, c.want) << c.lon0;
  }
}

TEST(FindNearest, RadiusZeroFindsOnlyTheExactPoint) {
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 2, .cols = 2};
  const MappedGraph g = must_open(points({{48.2, 11.2}, {48.125, 11.125}, {48.1251, 11.125}}, grid));
  const auto r = g.find_nearest(48.125, 11.125, 0.0, kAll);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node, 1u);
  EXPECT_EQ(r->dist_m, 0.0);
  EXPECT_FALSE(g.find_nearest(48.125, 11.125, 0.0, [](std::uint32_t v) { return v != 1; }).has_value());
  EXPECT_FALSE(g.find_nearest(48.12501, 11.125, 0.0, kAll).has_value());
}

TEST(FindNearest, RejectAllVisitsEveryCellWithinTheRadius) {
  const GraphBuilder b = testdata::synthetic_network({.rows = 30, .cols = 30, .seed = 3, .grid_cell_size = 0.01f});
  const MappedGraph g = must_open(b);
  const double lat = 47.07, lon = 8.11;
  for (const double radius : {1e9, 3000.0, 800.0}) {
    // Every node of every cell whose lower bound is within the radius is offered to the
    // filter exactly once (the query's own cell always).
    std::vector<int> calls(g.node_count(), 0);
    const auto r = g.find_nearest(lat, lon, radius, [&](std::uint32_t v) {
      ++calls[v];
      return false;
    });
    EXPECT_FALSE(r.has_value());
    const double s = g.cell_size();
    const auto qrow = static_cast<std::int32_t>(std::floor((static_cast<float>(lat) - g.grid_lat0()) / g.cell_size()));
    const auto qcol = static_cast<std::int32_t>(std::floor((static_cast<float>(lon) - g.grid_lon0()) / g.cell_size()));
    std::vector<int> want(g.node_count(), 0);
    for (std::uint32_t i = 0; i < g.grid_rows(); ++i) {
      for (std::uint32_t j = 0; j < g.grid_cols(); ++j) {
        const double la = s * i + g.grid_lat0();
        const double lo = s * j + g.grid_lon0();
        const double lb = support::geo::haversine_m(lat, lon, std::clamp(lat, la, la + s), std::clamp(lon, lo, lo + s));
        if (lb > radius && !(static_cast<std::int32_t>(i) == qrow && static_cast<std::int32_t>(j) == qcol)) continue;
        for (std::uint32_t p : g.grid_cell(i * g.grid_cols() + j)) ++want[g.cell_list_entry(p)];
      }
    }
    EXPECT_EQ(calls, want) << radius;
    if (radius == 1e9) {
      EXPECT_EQ(calls, std::vector<int>(g.node_count(), 1));
    }
  }
}

// The grid search gives what a scan of all nodes gives.
TEST(FindNearest, MatchesExhaustiveSearchOnASyntheticNetwork) {
  const GraphBuilder b = testdata::synthetic_network({.rows = 80, .cols = 80, .seed = 11, .grid_cell_size = 0.01f});
  const MappedGraph g = must_open(b);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> ulat(46.99, 47.41), ulon(7.99, 8.6);
  int found = 0;
  for (int q = 0; q < 400; ++q) {
    const double lat = ulat(rng), lon = ulon(rng);
    const double radius = q % 4 == 0 ? 300.0 : 5000.0;
    std::optional<NearestNode> brute;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
      if (!g.is_routable(v)) continue;
      const double d = dist_to(g, lat, lon, v);
      if (d <= radius && (!brute || d < brute->dist_m)) brute = NearestNode{v, d};
    }
    const auto r = g.find_nearest(lat, lon, radius, [&](std::uint32_t v) { return g.is_routable(v); });
    const bool outside = lat < g.grid_lat0() || lon < g.grid_lon0() ||
                         lat >= g.grid_lat0() + g.cell_size() * g.grid_rows() ||
                         lon >= g.grid_lon0() + g.cell_size() * g.grid_cols();
    if (outside) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_EQ(r.has_value(), brute.has_value()) << lat << " " << lon;
    if (!r) continue;
    ++found;
    EXPECT_TRUE(g.is_routable(r->node));
    EXPECT_EQ(r->dist_m, dist_to(g, lat, lon, r->node));
    EXPECT_NEAR(r->dist_m, brute->dist_m, 1e-3) << lat << " " << lon;
  }
  EXPECT_GT(found, 300);
}

// ---------------------------------------------------------------------------
// Grids that break the invariants

TEST(FindNearest, NonFiniteGridHeaderFindsNothing) {
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 1};
  const auto img = points({{48.1, 11.1}}, grid).build();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint64_t pos;
    float value;
  };
  for (const Case c : {Case{16, nan}, Case{16, inf}, Case{16, -inf}, Case{20, nan}, Case{20, -inf}, Case{24, inf},
                       Case{24, nan}}) {
    auto d = img;
    d.put_f32(c.pos, c.value);
    auto r = open_image(d);
    ASSERT_TRUE(r.graph.ok());
    EXPECT_FALSE(r.graph->find_nearest(48.1, 11.1, 1e9, kAll).has_value()) << c.pos << " " << c.value;
  }
  // Control: the undamaged grid finds the node.
  auto r = open_image(img);
  EXPECT_TRUE(r.graph->find_nearest(48.1, 11.1, 1e9, kAll).has_value());
}

TEST(FindNearest, NegativeOrZeroCellSize) {
  // A negative size mirrors the grid: cell (0, 0) spans 48.0..48.25 north of the origin 48.25.
  const GridSpec mirrored{.cell_size = -0.125f, .lat0 = 48.25f, .lon0 = 11.25f, .rows = 2, .cols = 2};
  const MappedGraph g = must_open(points({{48.2, 11.2}, {48.05, 11.05}, {48.2, 11.05}}, mirrored));
  for (std::uint32_t want : {0u, 1u, 2u}) {
    const double lat = g.node_lat(want) + 0.001, lon = g.node_lon(want) - 0.001;
    const auto r = g.find_nearest(lat, lon, 1e5, kAll);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node, want);
  }
  // Size 0: every query but one exactly at the origin falls outside the grid.
  auto img = points({{48.1, 11.1}}, {.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 1}).build();
  img.put_f32(16, 0.0f);
  auto r = open_image(img);
  ASSERT_TRUE(r.graph.ok());
  EXPECT_FALSE(r.graph->find_nearest(48.1, 11.1, 1e9, kAll).has_value());
  const auto at_origin = r.graph->find_nearest(48.0, 11.0, 1e9, kAll);
  ASSERT_TRUE(at_origin.has_value());
  EXPECT_EQ(at_origin->node, 0u);
}

TEST(FindNearest, OutOfRangeGridEntriesAreSkipped) {
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 1, .cols = 2};
  // Nodes 0 and 1 in cell 0, node 2 in cell 1.
  const GraphBuilder base = points({{48.1, 11.1}, {48.2, 11.2}, {48.1, 11.3}}, grid);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> index;
    std::vector<std::uint32_t> list;
    std::uint32_t want;  // nearest to (48.1, 11.12) that is still reachable
  };
  const std::vector<Case> cases = {
      {"cell-list entry not a node", {0, 2, 3}, {0xFFFFFFFFu, 1, 2}, 1},
      {"cell-list entry equal to n", {0, 2, 3}, {3, 1, 2}, 1},
      {"index beyond the list", {0, 2, 1000}, {0, 1, 2}, 0},
      {"last index beyond the list", {0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {2, 1, 0}, 0},
      {"index runs backwards", {0, 3, 1}, {1, 2, 0}, 0},
      {"first index beyond the list", {7, 2, 3}, {0, 1, 2}, 2},
  };
  for (const auto& c : cases) {
    GraphBuilder b = base;
    b.set_grid_index(c.index);
    b.set_cell_list(c.list);
    const MappedGraph g = must_open(b);
    const auto r = g.find_nearest(48.1, 11.12, 1e6, kAll);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->node, c.want) << c.name;
  }
}

TEST(FindNearest, FilterThatRejectsEverythingAndEmptyCells) {
  const GridSpec grid{.cell_size = 0.25f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 3, .cols = 3};
  const MappedGraph g = must_open(points({{48.6, 11.6}}, grid));
  EXPECT_FALSE(g.find_nearest(48.1, 11.1, 1e9, kNone).has_value());
  EXPECT_FALSE(g.find_nearest(48.1, 11.1, 1000.0, kAll).has_value());  // beyond the radius
  const auto r = g.find_nearest(48.1, 11.1, 1e9, kAll);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node, 0u);
}

TEST(BoundaryDistance, NearestSideOfTheCell) {
  // Inside: the shortest of the four distances along the meridian and parallel.
  const double lat = 48.1, lon = 11.2;
  const double d = graph::dist_query_inside_cell_to_boundary_m(lat, lon, 48.0, 48.25, 11.0, 11.25);
  EXPECT_EQ(d, support::geo::haversine_m(lat, lon, lat, 11.25));
  EXPECT_EQ(graph::dist_query_inside_cell_to_boundary_m(48.0, 11.1, 48.0, 48.25, 11.0, 11.25), 0.0);
  // Outside: measured to the point clamped into the cell.
  EXPECT_EQ(graph::dist_query_inside_cell_to_boundary_m(47.9, 11.1, 48.0, 48.25, 11.0, 11.25),
            support::geo::haversine_m(47.9, 11.1, 48.0, 11.1));
}
