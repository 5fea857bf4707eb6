// The scan modes: which provider a mode scans, the sweep it reads, whether
// it needs a key, and the plan of a scan of it.
#pragma once

#include <memory>
#include <string_view>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_plan.h"
#include "geo/geo.h"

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

// The plan of one scan of `mode` over `bounds`, carrying on from `from` when
// it is set (a resumed scan). `sweep` holds the kind sweep_for(mode) names.
// Everything given must outlive the plan.
std::unique_ptr<ScanPlan> plan_for(std::string_view mode, const SearchBounds& bounds,
                                   const ScanParams& params, const SweepParams& sweep,
                                   const EngineEnv& env, const ResumePoint* from);

}  // namespace quillmer
