#include "engines/engine.h"

namespace quillmer {

namespace {
nlohmann::json list_json(const std::vector<Number>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& n : v) a.push_back(n.to_json());
  return a;
}
}  // namespace

nlohmann::json to_json(const ScanParams& p) {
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
  if (p.coarse_spacing) j["coarse_spacing"] = p.coarse_spacing->to_json();
  if (p.fine_spacing) j["fine_spacing"] = p.fine_spacing->to_json();
  if (p.fine_radius) j["fine_radius"] = p.fine_radius->to_json();
  if (p.coarse_headings) j["coarse_headings"] = list_json(*p.coarse_headings);
  if (p.fine_headings) j["fine_headings"] = list_json(*p.fine_headings);
  if (p.source) j["source"] = *p.source;
  if (p.coarse_zoom) j["coarse_zoom"] = *p.coarse_zoom;
  if (p.fine_zoom) j["fine_zoom"] = *p.fine_zoom;
  return j;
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
