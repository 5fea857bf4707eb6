// The four scan engines and the table that picks one by mode.
#pragma once

#include <string_view>

#include "engines/engine.h"

namespace quillmer {

void run_mapillary(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env);
void run_google(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                const ScanParams& params, const EngineEnv& env);
void run_baidu(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
               const ScanParams& params, const EngineEnv& env);
void run_satellite(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env);

// "mapillary", "google", "baidu" and "satellite" by exact, case-sensitive
// comparison; every other mode runs the Mapillary engine.
EngineFn engine_for(std::string_view mode);

}  // namespace quillmer
