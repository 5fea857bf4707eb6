// A scan's whole run, by mode: the mode's plan (engines/modes.h) driven by
// the pass runner. The scan start looks its mode up here.
#pragma once

#include <string_view>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_sink.h"
#include "geo/geo.h"
#include "matching/compare.h"

namespace quillmer {

// Runs one scan on the scan's worker thread, writing only through `record`.
// It never throws: a failure ends the scan through record.fail(). `ref` is
// the reference photo, prepared once; the photo itself is not kept.
using EngineFn = void (*)(ScanSink& record, const PreparedReference& ref,
                          const SearchBounds& bounds, const ScanParams& params,
                          const SweepParams& sweep, const EngineEnv& env);

// The run of a mode; it reads the sweep that sweep_for(mode) names.
EngineFn engine_for(std::string_view mode);

// Each provider's run with the sweep it reads.
void run_mapillary(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env);
void run_google(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env);
void run_baidu(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
               const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env);
void run_satellite(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const TileSweepParams& sweep, const EngineEnv& env);

}  // namespace quillmer
