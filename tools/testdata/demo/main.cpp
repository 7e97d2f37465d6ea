// torvo-demo-data DIR [ROWS COLS]: writes a synthetic road graph, spine overlay and
// charger file into DIR for the demo server.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testdata/demo_dataset.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: torvo-demo-data DIR [ROWS COLS]\n");
    return 2;
  }
  testdata::DemoOptions o;
  if (argc == 4) {
    o.rows = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    o.cols = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  }
  auto files = testdata::write_demo_dataset(argv[1], o);
  if (!files.ok()) {
    std::fputs(files.error().render_report().c_str(), stderr);
    return 1;
  }
  std::printf("graph    %s\noverlay  %s\nchargers %s\narea     lat %.4f..%.4f lon %.4f..%.4f\n", files->graph.c_str(),
              files->overlay.c_str(), files->chargers.c_str(), files->lat_min, files->lat_max, files->lon_min,
              files->lon_max);
  return 0;
}
