// How an electric vehicle drives a road of a given speed, by speed band: the share
// of the speed it actually reaches and how long it waits at junctions. The charge
// forecast and the spine legs' travel times use the same bands, so a leg's time and
// its forecast agree. Speeds in km/h; 32-bit floats as in the profiles.
#pragma once

namespace brevane_routing::profile {

// Share of the speed driven: faster roads are driven closer to their speed.
inline float speed_band_factor(float speed_kmh) {
  if (speed_kmh >= 100.0f) return 1.0f;
  if (speed_kmh >= 80.0f) return 0.95f;
  if (speed_kmh >= 60.0f) return 0.9f;
  if (speed_kmh >= 50.0f) return 0.78f;
  if (speed_kmh >= 30.0f) return 0.72f;
  return 0.6f;
}

// Factor of the profile's intersection delay: slower roads mean longer stops at
// junctions.
inline float intersection_delay_factor(float speed_kmh) {
  if (speed_kmh >= 80.0f) return 0.5f;
  if (speed_kmh >= 50.0f) return 1.0f;
  return 1.8f;
}

}  // namespace brevane_routing::profile
