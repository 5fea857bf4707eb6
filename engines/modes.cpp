#include "engines/modes.h"

namespace quillmer {

namespace {

struct Entry {
  std::string_view mode;
  Provider provider;
  SweepParams (*sweep)();
  bool needs_key;  // the provider answers nothing without a key or token
};

constexpr Entry kModes[] = {
    {"mapillary", Provider::mapillary, [] { return SweepParams(); }, true},
    {"google", Provider::google, [] { return SweepParams(PointSweepParams()); }, true},
    {"baidu", Provider::baidu, [] { return SweepParams(PointSweepParams()); }, true},
    {"satellite", Provider::satellite, [] { return SweepParams(TileSweepParams()); }, false},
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

}  // namespace quillmer
