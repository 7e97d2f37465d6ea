// torvo-fuzz-seeds TARGET DIR: writes the starting inputs of one fuzz target into
// DIR with the test-data writers: small road graphs of every format version, the
// overlay of the spine-overlay target's graph, charger files in both record forms.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/overlay_graph.hpp"
#include "testdata/charger_file.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

// Prints a failed write's rendered report to standard error and returns false, so the seed
// functions can combine several writes with &= and still write the rest after one fails.
bool check(const support::Status& s) {
  if (s.ok()) return true;
  std::fputs(s.error().render_report().c_str(), stderr);
  return false;
}

// Spine overlay seeds arrive as encoded bytes, so they are written raw but reported through the
// same check as the other writers.
bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return check(testdata::write_spine_overlay_bytes(path, bytes));
}

bool road_graph_seeds(const std::string& dir) {
  testdata::GraphBuilder plain = testdata::synthetic_network({.rows = 4, .cols = 4, .seed = 2});
  plain.set_length_m(0, 9'000.0);  // a long-length table entry

  // pairs and triples are copies taken after the length change, so all three graphs keep the long
  // length entry; each copy's extra restrictions stay on that copy only.
  testdata::GraphBuilder pairs = plain;
  pairs.add_restriction_pair(pairs.edge_index(0), pairs.edge_index(1));
  pairs.add_restriction_triple(plain.nodes()[0].osm_id, plain.nodes()[1].osm_id, plain.nodes()[5].osm_id);

  testdata::GraphBuilder triples = plain;
  triples.add_restriction_triple(plain.nodes()[4].osm_id, plain.nodes()[5].osm_id, plain.nodes()[6].osm_id);

  bool ok = true;
  // Only the pairs graph is written at every version from 1 to 6, so each format version's reader
  // gets a seed; the other variants exist at version 6 alone.
  for (std::uint32_t version = 1; version <= 6; ++version) {
    ok &= check(pairs.write(dir + "/pairs_v" + std::to_string(version) + ".bin", {.version = version}));
  }
  ok &= check(triples.write(dir + "/triples_v6.bin", {.version = 6}));
  ok &= check(plain.write(dir + "/plain_v6.bin", {.version = 6}));
  // With every optional section turned off, the reader's path for their absence has a seed of its
  // own.
  ok &= check(plain.write(dir + "/no_optional_sections_v6.bin",
                          {.version = 6, .restrictions = false, .rcsr = false, .mccm = false, .tref = false}));
  ok &= check(plain.write(dir + "/tref_v6.bin", {.version = 6, .tref_entries = {{1, 2, 3, 4}, {5, 6}}}));
  return ok;
}

bool spine_overlay_seeds(const std::string& dir) {
  const testdata::GraphBuilder graph = fuzz::overlay_graph();
  testdata::SpineOverlaySpec spec = testdata::synthetic_overlay(graph, fuzz::overlay_options());
  bool ok = write_bytes(dir + "/synthetic.bin", testdata::encode_spine_overlay(spec).bytes);
  // The second seed reuses the spec of synthetic.bin and changes only member_order, member_gap,
  // filler and trailing before encoding it again.
  spec.member_order = testdata::SpineMemberOrder::reversed;
  spec.member_gap = 8;
  spec.filler = 0xA5;
  spec.trailing = {1, 2, 3};
  ok &= write_bytes(dir + "/reversed_members.bin", testdata::encode_spine_overlay(spec).bytes);
  return ok;
}

bool charger_json_seeds(const std::string& dir) {
  const auto chargers = testdata::generate_chargers(4, 11, 47.0, 47.1, 8.0, 8.1);
  // The same chargers go into both record forms, so the two files differ only in form; empty.json
  // adds an empty list.
  bool ok = check(testdata::write_charger_file(dir + "/objects.json", chargers, testdata::ChargerForm::Object));
  ok &= check(testdata::write_charger_file(dir + "/arrays.json", chargers, testdata::ChargerForm::Array));
  ok &= check(testdata::write_charger_text(dir + "/empty.json", "[]"));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count and an unknown target both exit with status 2; status 1 means some
  // write failed, its report already on standard error.
  if (argc != 3) {
    std::fprintf(stderr, "usage: torvo-fuzz-seeds road-graph|spine-overlay|charger-json DIR\n");
    return 2;
  }
  const std::string target = argv[1];
  const std::string dir = argv[2];
  bool ok = false;
  if (target == "road-graph") {
    ok = road_graph_seeds(dir);
  } else if (target == "spine-overlay") {
    ok = spine_overlay_seeds(dir);
  } else if (target == "charger-json") {
    ok = charger_json_seeds(dir);
  } else {
    std::fprintf(stderr, "torvo-fuzz-seeds: no seeds are written for %s\n", target.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
