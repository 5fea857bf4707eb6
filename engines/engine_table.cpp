#include "engines/engines.h"

namespace quillmer {

EngineFn engine_for(std::string_view mode) {
  struct Entry {
    std::string_view mode;
    EngineFn run;
  };
  static constexpr Entry kEngines[] = {
      {"mapillary", &run_mapillary},
      {"google", &run_google},
      {"baidu", &run_baidu},
      {"satellite", &run_satellite},
  };
  for (const Entry& e : kEngines)
    if (e.mode == mode) return e.run;
  return &run_mapillary;
}

}  // namespace quillmer
