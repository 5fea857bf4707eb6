#include "engines/modes.h"

#include <variant>

#include "engines/providers.h"

namespace quillmer {

namespace {

using PlanMaker = std::unique_ptr<ScanPlan> (*)(const SearchBounds&, const ScanParams&,
                                                const SweepParams&, const EngineEnv&,
                                                const ResumePoint*);

struct Entry {
  std::string_view mode;
  Provider provider;
  SweepParams (*sweep)();
  bool needs_key;  // the provider answers nothing without a key or token
  // Reads the kind of sweep that `sweep` makes.
  PlanMaker plan;
};

constexpr Entry kModes[] = {
    {"mapillary", Provider::mapillary, [] { return SweepParams(); }, true,
     [](const SearchBounds& b, const ScanParams& p, const SweepParams&, const EngineEnv& env,
        const ResumePoint* from) { return mapillary_plan(b, p, env, from); }},
    {"google", Provider::google, [] { return SweepParams(PointSweepParams()); }, true,
     [](const SearchBounds& b, const ScanParams& p, const SweepParams& s, const EngineEnv& env,
        const ResumePoint* from) {
       return google_plan(b, p, std::get<PointSweepParams>(s), env, from);
     }},
    {"baidu", Provider::baidu, [] { return SweepParams(PointSweepParams()); }, true,
     [](const SearchBounds& b, const ScanParams& p, const SweepParams& s, const EngineEnv& env,
        const ResumePoint* from) {
       return baidu_plan(b, p, std::get<PointSweepParams>(s), env, from);
     }},
    {"satellite", Provider::satellite, [] { return SweepParams(TileSweepParams()); }, false,
     [](const SearchBounds& b, const ScanParams& p, const SweepParams& s, const EngineEnv& env,
        const ResumePoint* from) {
       return satellite_plan(b, p, std::get<TileSweepParams>(s), env, from);
     }},
};

const Entry& entry_for(std::string_view mode) {
  for (const Entry& e : kModes)
    if (e.mode == mode) return e;
  return kModes[0];
}

}  // namespace

Provider provider_of(std::string_view mode) { return entry_for(mode).provider; }

SweepParams sweep_for(std::string_view mode) { return entry_for(mode).sweep(); }

bool needs_key(std::string_view mode) { return entry_for(mode).needs_key; }

std::unique_ptr<ScanPlan> plan_for(std::string_view mode, const SearchBounds& bounds,
                                   const ScanParams& params, const SweepParams& sweep,
                                   const EngineEnv& env, const ResumePoint* from) {
  return entry_for(mode).plan(bounds, params, sweep, env, from);
}

}  // namespace quillmer
