#include "scans/scan_engines.h"

#include <variant>

#include "engines/modes.h"
#include "engines/providers.h"
#include "scans/pass_runner.h"

namespace quillmer {

void run_mapillary(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env) {
  run_plan(
      record, [&](const ResumePoint* from) { return mapillary_plan(bounds, params, env, from); },
      ref, params, env);
}

void run_google(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env) {
  run_plan(
      record,
      [&](const ResumePoint* from) { return google_plan(bounds, params, sweep, env, from); }, ref,
      params, env);
}

void run_baidu(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
               const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env) {
  run_plan(
      record, [&](const ResumePoint* from) { return baidu_plan(bounds, params, sweep, env, from); },
      ref, params, env);
}

void run_satellite(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const TileSweepParams& sweep, const EngineEnv& env) {
  run_plan(
      record,
      [&](const ResumePoint* from) { return satellite_plan(bounds, params, sweep, env, from); },
      ref, params, env);
}

namespace {

// Each run behind the one signature the scan start calls. The sweep comes
// from sweep_for() of the same mode, so it holds the kind the run reads.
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

}  // namespace

EngineFn engine_for(std::string_view mode) {
  switch (provider_of(mode)) {
    case Provider::google:
      return &google_entry;
    case Provider::baidu:
      return &baidu_entry;
    case Provider::satellite:
      return &satellite_entry;
    case Provider::mapillary:
      break;
  }
  return &mapillary_entry;
}

}  // namespace quillmer
