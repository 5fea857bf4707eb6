#include <variant>

#include "engines/engines.h"

namespace quillmer {

namespace {

// Each engine behind the one signature the scan start calls. The sweep
// comes from sweep_for() of the same mode, so it always holds the kind the
// engine reads.
void mapillary_entry(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                     const ScanParams& params, const SweepParams&, const EngineEnv& env) {
  run_mapillary(record, ref, bounds, params, env);
}

void google_entry(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                  const ScanParams& params, const SweepParams& sweep, const EngineEnv& env) {
  run_google(record, ref, bounds, params, std::get<PointSweepParams>(sweep), env);
}

void baidu_entry(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                 const ScanParams& params, const SweepParams& sweep, const EngineEnv& env) {
  run_baidu(record, ref, bounds, params, std::get<PointSweepParams>(sweep), env);
}

void satellite_entry(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                     const ScanParams& params, const SweepParams& sweep, const EngineEnv& env) {
  run_satellite(record, ref, bounds, params, std::get<TileSweepParams>(sweep), env);
}

struct Entry {
  std::string_view mode;
  EngineFn run;
  SweepParams (*sweep)();
  bool needs_key;  // the provider answers nothing without a key or token
};

constexpr Entry kEngines[] = {
    {"mapillary", &mapillary_entry, [] { return SweepParams(); }, true},
    {"google", &google_entry, [] { return SweepParams(PointSweepParams()); }, true},
    {"baidu", &baidu_entry, [] { return SweepParams(PointSweepParams()); }, true},
    {"satellite", &satellite_entry, [] { return SweepParams(TileSweepParams()); }, false},
};

const Entry& entry_for(std::string_view mode) {
  for (const Entry& e : kEngines)
    if (e.mode == mode) return e;
  return kEngines[0];
}

}  // namespace

EngineFn engine_for(std::string_view mode) { return entry_for(mode).run; }

SweepParams sweep_for(std::string_view mode) { return entry_for(mode).sweep(); }

bool needs_key(std::string_view mode) { return entry_for(mode).needs_key; }

}  // namespace quillmer
