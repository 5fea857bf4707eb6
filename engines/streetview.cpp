// Google Street View: metadata lookups over a coarse grid, views at a list of
// headings for each new panorama, then dense grids round the near-hits.
#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "engines/point_sweep.h"
#include "platform/https_client.h"

namespace quillmer {

using engine_detail::ScanFailure;
using nlohmann::json;

namespace {

Number location_number(const json& v) {
  std::optional<Number> n = Number::from_json(v);
  if (!n) throw ScanFailure("Street View panorama location is not a number");
  return *n;
}

std::string street_view_link(const GeoPoint& at, Number heading, const EngineEnv& env) {
  return engine_detail::https_url(env.hosts.google_maps_web, "/maps/@" + number_text(at.lat) + "," +
                                                                 number_text(at.lng) + ",3a,75y," +
                                                                 number_text(heading) + "h,90t");
}

}  // namespace

PanoramaLookup streetview_metadata(Number lat, Number lng, const std::string& key,
                                   const EngineEnv& env) {
  PanoramaLookup asked{false, lat.to_json(), lng.to_json()};
  try {
    const std::string url = engine_detail::https_url(
        env.hosts.streetview_api, "/maps/api/streetview/metadata?location=" + number_text(lat) +
                                      "," + number_text(lng) + "&key=" + key);
    std::optional<std::string> body =
        https_get(url, engine_detail::request_options(env, 10, engine_detail::Reply::json));
    if (!body) return asked;
    return parse_streetview_metadata(*body, lat, lng);
  } catch (...) {
    return asked;
  }
}

PanoramaLookup parse_streetview_metadata(std::string_view body, Number lat, Number lng) {
  PanoramaLookup asked{false, lat.to_json(), lng.to_json()};
  try {
    const json reply = engine_detail::parse_reply(body);
    if (!reply.is_object()) return asked;
    auto status = reply.find("status");
    if (status == reply.end() || *status != "OK") return asked;
    PanoramaLookup found = asked;
    found.covered = true;
    auto location = reply.find("location");
    if (location == reply.end()) return found;
    if (!location->is_object()) return asked;
    if (auto v = location->find("lat"); v != location->end()) found.lat = *v;
    if (auto v = location->find("lng"); v != location->end()) found.lng = *v;
    return found;
  } catch (...) {
    return asked;
  }
}

std::string streetview_image_url(Number lat, Number lng, Number heading, const std::string& key,
                                 const EngineEnv& env) {
  return engine_detail::https_url(env.hosts.streetview_api,
                                  "/maps/api/streetview?size=640x640&location=" + number_text(lat) +
                                      "," + number_text(lng) + "&heading=" + number_text(heading) +
                                      "&fov=90&pitch=0&key=" + key);
}

void run_google(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env) {
  engine_detail::PointProvider streetview;
  streetview.key_of = engine_detail::PointProvider::KeyOf::found_place;
  streetview.key_decimals = 5;
  streetview.coarse_headings = sweep.coarse_headings;
  streetview.fine_headings = sweep.fine_headings;
  streetview.locate = [&](const GeoPoint& asked) -> std::optional<engine_detail::Place> {
    const PanoramaLookup look = streetview_metadata(asked.lat, asked.lng, params.api_key, env);
    if (!look.covered) return std::nullopt;
    const GeoPoint pano{location_number(look.lat), location_number(look.lng)};
    return engine_detail::Place{pano, pano};
  };
  streetview.view_url = [&](const engine_detail::Place& p, Number heading) {
    return streetview_image_url(p.at.lat, p.at.lng, heading, params.api_key, env);
  };
  streetview.add_links = [&](MatchResult& m, const engine_detail::Place& p) {
    m.sv_url = street_view_link(p.at, *m.heading, env);
  };
  engine_detail::sweep_points(record, ref, bounds, params, sweep, streetview, env);
}

}  // namespace quillmer
