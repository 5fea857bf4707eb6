// The scan modes: which provider a mode scans, the sweep it reads and
// whether it needs a key.
#pragma once

#include <string_view>

#include "engines/scan_params.h"

namespace quillmer {

// The provider whose plan a mode runs: "mapillary", "google", "baidu" and
// "satellite" by exact, case-sensitive comparison; every other mode runs
// the Mapillary one.
enum class Provider { mapillary, google, baidu, satellite };
Provider provider_of(std::string_view mode);

// The sweep a mode's plan reads, at its defaults: a point sweep for
// "google" and "baidu", a tile sweep for "satellite", none for the rest.
SweepParams sweep_for(std::string_view mode);

// Whether a mode's provider answers only with a key or token ("mapillary",
// "google", "baidu" and the modes that run the Mapillary plan).
bool needs_key(std::string_view mode);

}  // namespace quillmer
