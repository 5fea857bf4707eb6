// The one loop every scan runs: it drives an engine's plan (engines/
// scan_plan.h) over its passes and owns everything that is the same for all
// of them: the requests and their cancel token, the scoring, the pause after
// each image, the checkpoints and where a resumed scan carries on, the
// max_results limit, the progress counters and phases, and the end.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_plan.h"
#include "engines/scan_sink.h"
#include "geo/geo.h"
#include "matching/compare.h"

namespace quillmer {

// Makes the plan of a scan, carrying on from the resume point when it is
// set; called once, inside the runner's failure guard.
using PlanMaker = std::function<std::unique_ptr<ScanPlan>(const ResumePoint* from)>;

// Runs one scan on the calling thread, writing only through `record`. It
// ends in one of these ways:
//   - the plan finishes: phase "done", completed (and the plan's notice);
//   - a failure anywhere (a ScanFailure of the plan, a damaged resume
//     point, any exception): error = its message, phase "error";
//   - a cancel: as the pass in hand says (PassHead::cancel_ends_pass);
//   - a stop of the service (record.is_stopping()): at once, before the next
//     candidate or after the request in flight, leaving the scan as it
//     stood, to be resumed from its last checkpoint.
// Never throws.
void run_plan(ScanSink& record, const PlanMaker& make, const PreparedReference& ref,
              const ScanParams& params, const EngineEnv& env) noexcept;

// A scan's whole run: the plan of `mode` (engines/modes.h, reading the sweep
// sweep_for(mode) names) driven by run_plan, on the calling thread. `ref` is
// the reference photo, prepared once. Never throws.
void run_scan(ScanSink& record, const PreparedReference& ref, std::string_view mode,
              const SearchBounds& bounds, const ScanParams& params, const SweepParams& sweep,
              const EngineEnv& env) noexcept;

// What the service runs a scan with: run_scan, or a stand-in of the same
// shape in tests of what lies around a scan.
using ScanRun = void (*)(ScanSink& record, const PreparedReference& ref, std::string_view mode,
                         const SearchBounds& bounds, const ScanParams& params,
                         const SweepParams& sweep, const EngineEnv& env);

// The picture handed over with a match found in `candidate`, with the
// correspondences of its comparison (`scored`, from the same pass that gave
// its score). None once the scan holds max_results matches: a coarse pass
// may go past that limit, its pictures stop there, so a scan keeps at most
// max_results of them.
MatchPicture match_picture(const ScanSink& record, const Comparison& scored,
                           const ScanParams& params, const RgbImage& candidate);

}  // namespace quillmer
