// The demo's scene for the stand-in provider: a box in Paris whose imagery
// matches the reference photo round one spot and is unrelated everywhere
// else, for every provider. The stand-in provider program serves it for
// trying the service by hand and for the browser test; the process tests
// scan it through the real service.
#pragma once

#include "tests/support/fake_provider.h"

namespace quillmer::testing {

inline constexpr double kDemoSouth = 48.85, kDemoWest = 2.28, kDemoNorth = 48.87, kDemoEast = 2.31;
inline constexpr double kDemoTargetLat = 48.8575, kDemoTargetLng = 2.2960;

// small_tiles: tiles, and anything else served by default, come at 256 x 256
// like a real tile service's; otherwise the larger photographs make the
// demo's matches easier to see.
FakeScenario demo_scenario(const FakeProvider& server, bool small_tiles);

}  // namespace quillmer::testing
