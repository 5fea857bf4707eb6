#include "engines/scan_sink.h"

#include <iterator>

namespace quillmer {

const char* counter_name(ScanSink::Counter counter) {
  // In the order of ScanSink::Counter.
  static constexpr const char* kNames[] = {
      "scanned",         "total_points", "fine_scanned",  "total_fine_points", "images_fetched",
      "images_compared", "no_coverage",  "images_failed", "search_requests"};
  static_assert(std::size(kNames) == ScanSink::kCounterCount, "a name for every counter");
  return kNames[static_cast<std::size_t>(counter)];
}

nlohmann::json to_json(const MatchResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["lat"] = r.lat.to_json();
  j["lng"] = r.lng.to_json();
  j["score"] = r.score.to_json();
  if (r.heading) j["heading"] = r.heading->to_json();
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [name, value] : r.scores) s[name] = value.to_json();
  j["scores"] = s;
  j["phase"] = r.phase;
  if (r.image_id) j["image_id"] = *r.image_id;
  if (r.sv_url) j["sv_url"] = *r.sv_url;
  if (r.gmaps) j["gmaps"] = *r.gmaps;
  return j;
}

}  // namespace quillmer
