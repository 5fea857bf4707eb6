#include <iterator>

#include "engines/engine.h"

namespace quillmer {

namespace {
nlohmann::json list_json(const std::vector<Number>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& n : v) a.push_back(n.to_json());
  return a;
}
}  // namespace

nlohmann::json to_json(const ScanParams& p, const SweepParams& sweep) {
  nlohmann::json j = nlohmann::json::object();
  j["threshold"] = p.threshold;
  j["api_key"] = p.api_key;
  nlohmann::json w = nlohmann::json::object();
  for (size_t i = 0; i < kMeasureNames.size(); ++i) w[kMeasureNames[i]] = p.weights.w[i].to_json();
  j["weights"] = w;
  j["rate_limit"] = p.rate_limit.to_json();
  j["max_results"] = p.max_results.to_json();
  if (const auto* points = std::get_if<PointSweepParams>(&sweep)) {
    j["coarse_spacing"] = points->coarse_spacing.to_json();
    j["fine_spacing"] = points->fine_spacing.to_json();
    j["fine_radius"] = points->fine_radius.to_json();
    j["coarse_headings"] = list_json(points->coarse_headings);
    j["fine_headings"] = list_json(points->fine_headings);
  } else if (const auto* tiles = std::get_if<TileSweepParams>(&sweep)) {
    j["source"] = tiles->source;
    j["coarse_zoom"] = tiles->coarse_zoom;
    j["fine_zoom"] = tiles->fine_zoom;
  }
  return j;
}

const char* counter_name(ScanSink::Counter counter) {
  // In the order of ScanSink::Counter.
  static constexpr const char* kNames[] = {"scanned",           "total_points",   "fine_scanned",
                                           "total_fine_points", "images_fetched", "images_compared",
                                           "no_coverage"};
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
