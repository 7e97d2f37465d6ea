// A deterministic synthetic road network for tests, benchmarks and the demo.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"

namespace testdata {

namespace {

// The SplitMix64 finalising step: adds the golden-ratio increment, then scrambles with xor-shifts
// and multiplies.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A per-item random number in [0, 100) that depends only on the seed, a salt and the item.
unsigned pct(std::uint64_t seed, std::uint64_t salt, std::uint64_t item) {
  // The salt keeps separate decisions about the same item independent; the same inputs always give
  // the same value.
  return static_cast<unsigned>(mix(seed ^ mix(salt * 0x1000003 + item)) % 100);
}
double unit(std::uint64_t seed, std::uint64_t salt, std::uint64_t item) {
  // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1).
  return static_cast<double>(mix(seed ^ mix(salt * 0x1000003 + item)) >> 11) * 0x1.0p-53;
}

// Also the slot offset within a node's four out_id entries.
enum Dir { kNorth = 0, kSouth = 1, kEast = 2, kWest = 3 };
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Class of a lattice line (a row for east-west streets, a column for north-south ones).
std::uint8_t line_class(std::uint32_t k, std::uint32_t motorway_every) {
  if (motorway_every && k % motorway_every == motorway_every / 2) return kMotorway;
  if (k % 10 == 0) return kPrimary;
  if (k % 5 == 0) return kSecondary;
  if (k % 5 == 2) return kTertiary;
  return kResidential;
}

}  // namespace

// Places a rows × cols lattice of jittered nodes, then adds edges to lattice neighbours by link
// class and one-way rules. It also adds trunk shortcuts, dead-end spurs and two-node islands, and
// then turn restrictions. Every random choice comes from pct or unit keyed by the seed, so the
// same options always rebuild the same graph.
GraphBuilder synthetic_network(const SyntheticOptions& o) {
  GraphBuilder b;
  b.set_auto_grid_cell_size(o.grid_cell_size);
  const std::uint32_t rows = o.rows;
  const std::uint32_t cols = o.cols;
  const std::uint64_t n = std::uint64_t{rows} * cols;
  // Without an explicit longitude spacing, columns are 1.5 times as far apart in degrees as rows.
  const double lon_spacing = o.lon_spacing_deg ? *o.lon_spacing_deg : o.spacing_deg * 1.5;

  const auto elevation_m = [](std::uint32_t r, std::uint32_t c) {
    return 700.0 + 300.0 * std::sin(r * 0.07) + 250.0 * std::cos(c * 0.05) + 100.0 * std::sin((r + c) * 0.13);
  };
  const auto country_of = [&](std::uint32_t r, std::uint32_t c) -> std::uint8_t {
    // Example: with 90 columns, columns 0–29 are DE, except above row 3/4 of the height where they
    // are CZ; columns 30–59 are AT and the rest IT.
    if (c < cols / 3) return r > rows * 3 / 4 ? country_byte("CZ") : country_byte("DE");
    if (c < cols * 2 / 3) return country_byte("AT");
    return country_byte("IT");
  };

  b.reserve(n + n / 32, n * 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint64_t i = std::uint64_t{r} * cols + c;
      // Jitter of up to ±0.2 of the spacing in each direction.
      const double lat = o.lat0 + r * o.spacing_deg + (unit(o.seed, 1, i) - 0.5) * 0.4 * o.spacing_deg;
      const double lon = o.lon0 + c * lon_spacing + (unit(o.seed, 2, i) - 0.5) * 0.4 * lon_spacing;
      // Lattice OSM ids are first_osm_id plus 3 × index; the spur and island nodes below use ids
      // one above such a step, so the two never collide.
      b.add_node(NodeSpec{static_cast<float>(lat), static_cast<float>(lon), o.first_osm_id + static_cast<std::int64_t>(i) * 3,
                          static_cast<std::uint32_t>(i)});
    }
  }

  // Link between (r, c) and its neighbour in direction d; the link's class, or none.
  // Links are undirected here; one-way streets drop one direction below.
  struct Link {
    bool present;
    std::uint8_t cls;
    std::uint64_t id;
  };
  const auto link = [&](std::uint32_t r, std::uint32_t c, Dir d) -> Link {
    std::uint32_t r2 = r, c2 = c;
    if (d == kNorth) {
      if (r + 1 >= rows) return {false, 0, 0};
      r2 = r + 1;
    } else if (d == kSouth) {
      if (r == 0) return {false, 0, 0};
      r2 = r - 1;
    } else if (d == kEast) {
      if (c + 1 >= cols) return {false, 0, 0};
      c2 = c + 1;
    } else {
      if (c == 0) return {false, 0, 0};
      c2 = c - 1;
    }
    const bool vertical = d == kNorth || d == kSouth;
    const std::uint32_t lo_r = std::min(r, r2), lo_c = std::min(c, c2);
    // Both ends compute the same id from the lower corner. Example: with 10 columns, (2, 3)→(3, 3)
    // and (3, 3)→(2, 3) both get (23 × 2) + 1 = 47, so random decisions agree for both directions.
    const std::uint64_t id = (std::uint64_t{lo_r} * cols + lo_c) * 2 + (vertical ? 1 : 0);
    // A vertical link lies on column c's north-south street, a horizontal one on row r's east-west
    // street.
    std::uint8_t cls = vertical ? line_class(c, o.motorway_every) : line_class(r, o.motorway_every);
    // Motorways are reached only from primary roads, through links.
    const bool crosses_motorway_row = vertical && (line_class(r, o.motorway_every) == kMotorway || line_class(r2, o.motorway_every) == kMotorway);
    const bool crosses_motorway_col = !vertical && (line_class(c, o.motorway_every) == kMotorway || line_class(c2, o.motorway_every) == kMotorway);
    // Links that touch a motorway line from across it survive only when primary, and then become
    // motorway links.
    if ((crosses_motorway_row || crosses_motorway_col) && cls != kMotorway) {
      if (cls != kPrimary) return {false, 0, 0};
      cls = kMotorwayLink;
    }
    // Of residential links, 3% are removed, 15% become unclassified, 8% service and 4% living
    // streets.
    if (cls == kResidential) {
      const unsigned p = pct(o.seed, 3, id);
      if (p < 3) return {false, 0, 0};  // a gap in the lattice
      if (p < 18) cls = kUnclassified;
      else if (p < 26) cls = kService;
      else if (p < 30) cls = kLivingStreet;
    }
    return {true, cls, id};
  };
  // One-way streets: the link may be driven only from its lower-numbered end, or only from the other.
  const auto allowed = [&](const Link& l, bool from_low_end) {
    // These classes are always two-way; 8% of the others become one-way.
    if (l.cls == kMotorway || l.cls == kMotorwayLink || l.cls == kPrimary) return true;
    const unsigned p = pct(o.seed, 4, l.id);
    if (p >= 8) return true;
    // An even p keeps only the north or east direction, an odd p only the south or west one; both
    // directions share l.id, so exactly one survives.
    return from_low_end == (p % 2 == 0);
  };

  // Four slots per lattice node, indexed by Dir; kNone marks a missing edge and is what the
  // restriction helpers test.
  std::vector<std::uint32_t> out_id(n * 4, kNone);  // edge id of (node, direction)
  std::vector<std::array<std::uint32_t, 2>> islands;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t u = r * cols + c;
      for (Dir d : {kNorth, kSouth, kEast, kWest}) {
        const Link l = link(r, c, d);
        if (!l.present) continue;
        const bool from_low_end = d == kNorth || d == kEast;
        if (!allowed(l, from_low_end)) continue;
        const std::uint32_t r2 = d == kNorth ? r + 1 : d == kSouth ? r - 1 : r;
        const std::uint32_t c2 = d == kEast ? c + 1 : d == kWest ? c - 1 : c;
        const std::uint32_t v = r2 * cols + c2;
        EdgeSpec e;
        e.source = u;
        e.target = v;
        e.road_class = l.cls;
        e.country = country_of(r, c);
        const unsigned p = pct(o.seed, 5, l.id);
        switch (l.cls) {
          // German motorways get 0, which elsewhere means the class speed applies.
          case kMotorway: e.maxspeed_kmh = e.country == country_byte("DE") ? 0 : 130; break;
          case kMotorwayLink: e.maxspeed_kmh = 80; break;
          case kPrimary: e.maxspeed_kmh = p < 50 ? 100 : 70; break;
          case kSecondary: e.maxspeed_kmh = 80; break;
          case kTertiary: e.maxspeed_kmh = p < 80 ? 70 : 0; break;
          case kUnclassified: e.maxspeed_kmh = p < 50 ? 80 : 0; break;
          case kService: e.maxspeed_kmh = p < 30 ? 20 : 0; break;
          case kLivingStreet: e.maxspeed_kmh = 7; break;
          default: e.maxspeed_kmh = p < 60 ? 50 : 30; break;
        }
        if (l.cls == kMotorway && (e.country == country_byte("AT") || e.country == country_byte("IT"))) {
          e.flags |= kFlagToll;
        }
        // 97% of edges carry elevations, taken from the smooth elevation function at both ends.
        if (pct(o.seed, 6, l.id) >= 3) {
          e.flags |= kFlagElevation;
          e.elev_from_dm = static_cast<std::uint16_t>(std::lround(elevation_m(r, c) * 10.0));
          e.elev_to_dm = static_cast<std::uint16_t>(std::lround(elevation_m(r2, c2) * 10.0));
        }
        const std::uint32_t id = b.add_edge(e);
        const NodeSpec& a = b.nodes()[u];
        const NodeSpec& z = b.nodes()[v];
        // Non-motorway lengths are 0–10% longer than the straight distance; the factor is shared
        // by both directions through l.id.
        const double curve = l.cls == kMotorway ? 1.0 : 1.0 + 0.1 * unit(o.seed, 7, l.id);
        b.set_length_m(id, support::geo::haversine_m(a.lat, a.lon, z.lat, z.lon) * curve);
        out_id[std::uint64_t{u} * 4 + d] = id;
      }
      // A few long trunk roads, longer than a 16-bit decimetre length can hold.
      if (r % 30 == 15 && c % 30 == 0 && c + 15 < cols) {
        // Runs once, linking u to the node 15 columns east in the same row.
        for (std::uint32_t v : {u + 15}) {
          EdgeSpec e{.source = u, .target = v, .road_class = kTrunk, .maxspeed_kmh = 100, .country = country_of(r, c)};
          const std::uint32_t id = b.add_edge(e);
          const NodeSpec& a = b.nodes()[u];
          const NodeSpec& z = b.nodes()[v];
          b.set_length_m(id, support::geo::haversine_m(a.lat, a.lon, z.lat, z.lon) * 1.02);
        }
      }
      // Pieces outside the main component: a one-way spur into a dead end, or a
      // small island of two nodes joined only to each other.
      const unsigned spur = pct(o.seed, 9, u);
      // 2% of lattice nodes grow extra pieces: spur value 0 gives a dead-end spur, value 1 an
      // island.
      if (spur < 2) {
        // Copied rather than referenced, because nodes are added while it is still in use.
        const NodeSpec at = b.nodes()[u];
        const std::int64_t osm = o.first_osm_id + static_cast<std::int64_t>(b.node_count()) * 3 + 1;
        const std::uint32_t s1 = b.add_node(NodeSpec{at.lat + static_cast<float>(0.1 * o.spacing_deg), at.lon, osm, 0});
        if (spur < 1) {
          // Only u→s1 exists, so s1 can be entered but never left.
          const std::uint32_t id = b.add_edge({.source = u, .target = s1, .road_class = kService, .country = country_of(r, c)});
          b.set_length_m(id, support::geo::haversine_m(at.lat, at.lon, b.nodes()[s1].lat, b.nodes()[s1].lon));
        } else {
          const std::uint32_t s2 = b.add_node(
              NodeSpec{at.lat + static_cast<float>(0.1 * o.spacing_deg), at.lon + static_cast<float>(0.1 * lon_spacing),
                       osm + 3, 0});
          // Both island edges are deferred to after the lattice loop.
          islands.push_back({s1, s2});
        }
      }
      // Returns from column 15 to column 0, pairing with the eastward trunk added at column 0.
      if (r % 30 == 15 && c % 30 == 15 && c >= 15) {
        const std::uint32_t v = u - 15;
        EdgeSpec e{.source = u, .target = v, .road_class = kTrunk, .maxspeed_kmh = 100, .country = country_of(r, c)};
        const std::uint32_t id = b.add_edge(e);
        const NodeSpec& a = b.nodes()[u];
        const NodeSpec& z = b.nodes()[v];
        b.set_length_m(id, support::geo::haversine_m(a.lat, a.lon, z.lat, z.lon) * 1.02);
      }
    }
  }

  // Island edges come last: their sources follow every lattice node.
  for (const auto& isl : islands) {
    // One edge in each direction, so the two island nodes reach each other but nothing else.
    for (const auto& [a, z] : {std::pair{isl[0], isl[1]}, std::pair{isl[1], isl[0]}}) {
      const std::uint32_t id = b.add_edge({.source = a, .target = z, .road_class = kResidential, .maxspeed_kmh = 30});
      b.set_length_m(id, support::geo::haversine_m(b.nodes()[a].lat, b.nodes()[a].lon, b.nodes()[z].lat, b.nodes()[z].lon));
    }
  }

  // Turn restrictions at a few junctions: no left turn from the westbound approach
  // (edge east→here, then south), and OSM-node triples banning the south→west turn.
  const auto no_left_turn = [&](std::uint32_t u) {
    // The westbound edge from the east neighbour into u, followed by u's southbound edge, is a
    // left turn.
    const std::uint32_t from = out_id[(std::uint64_t{u} + 1) * 4 + kWest];  // east neighbour → here
    const std::uint32_t to = out_id[std::uint64_t{u} * 4 + kSouth];
    if (from == kNone || to == kNone) return false;
    b.add_restriction_pair(from, to);
    return true;
  };
  const auto no_south_to_west = [&](std::uint32_t u) {
    // Needs an interior u, so that u - cols and u - 1 are lattice nodes.
    const std::uint32_t south = u - cols;
    const std::uint32_t west = u - 1;
    if (out_id[std::uint64_t{south} * 4 + kNorth] == kNone || out_id[std::uint64_t{u} * 4 + kWest] == kNone) return false;
    b.add_restriction_triple(b.nodes()[south].osm_id, b.nodes()[u].osm_id, b.nodes()[west].osm_id);
    return true;
  };
  // Either explicit count replaces the random placement below; an unset count places none of that
  // kind.
  if (o.restriction_pairs || o.restriction_triples) {
    // Junctions spread evenly: the k-th of `count` goes to the first junction at or
    // after position k × interior ÷ count of the interior lattice where `place` fits.
    const std::uint64_t inner_rows = rows > 2 ? rows - 2 : 0, inner_cols = cols > 2 ? cols - 2 : 0;
    const std::uint64_t interior = inner_rows * inner_cols;
    const auto spread = [&](std::uint32_t count, const auto& place) {
      std::uint64_t next = 0;
      for (std::uint32_t k = 0; k < count && interior; ++k) {
        // Example: a 5 × 5 lattice has a 3 × 3 interior; three junctions aim at positions 0, 3 and
        // 6, i.e. nodes 6, 11 and 16.
        std::uint64_t at = std::max(next, std::uint64_t{k} * interior / count);
        // Maps an interior position to a lattice node, skipping the border row and column;
        // positions where the restriction cannot be placed are passed over.
        while (at < interior && !place(static_cast<std::uint32_t>((1 + at / inner_cols) * cols + 1 + at % inner_cols))) {
          ++at;
        }
        // Later junctions start after this one, so none is used twice; once the interior runs out,
        // the remaining junctions are not placed.
        next = at + 1;
      }
    };
    spread(o.restriction_pairs.value_or(0), no_left_turn);
    spread(o.restriction_triples.value_or(0), no_south_to_west);
    return b;
  }
  for (std::uint32_t r = 1; r + 1 < rows; ++r) {
    for (std::uint32_t c = 1; c + 1 < cols; ++c) {
      const std::uint32_t u = r * cols + c;
      // 2% of interior junctions get the pair restriction, 1% the triple.
      const unsigned p = pct(o.seed, 8, u);
      if (p < 2) {
        no_left_turn(u);
      } else if (p < 3) {
        no_south_to_west(u);
      }
    }
  }
  return b;
}

}  // namespace testdata
