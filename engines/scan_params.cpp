#include "engines/scan_params.h"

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
  // The opt-in measure shows only when the request set it.
  const Number& g = p.weights.geometry;
  if (!(g.is_integer() && g.as_integer() == 0)) w[kGeometryName] = g.to_json();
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

}  // namespace quillmer
