// Google Street View: metadata lookups over a coarse grid, views at a list of
// headings for each new panorama, then dense grids round the near-hits.
#include "engines/point_sweep.h"
#include "engines/providers.h"

namespace quillmer {

using nlohmann::json;

namespace {

Number location_number(const json& v) {
  std::optional<Number> n = Number::from_json(v);
  if (!n) throw ScanFailure("Street View panorama location is not a number");
  return *n;
}

std::string street_view_link(const GeoPoint& at, Number heading, const EngineEnv& env) {
  return https_url(env.hosts.google_maps_web, "/maps/@" + number_text(at.lat) + "," +
                                                  number_text(at.lng) + ",3a,75y," +
                                                  number_text(heading) + "h,90t");
}

}  // namespace

ProviderRequest streetview_metadata_request(Number lat, Number lng, const std::string& key,
                                            const EngineEnv& env) {
  return {https_url(env.hosts.streetview_api,
                    "/maps/api/streetview/metadata?location=" + number_text(lat) + "," +
                        number_text(lng) + "&key=" + key),
          Reply::json, 10, Speaker::streetview_metadata};
}

PanoramaLookup parse_streetview_metadata(std::string_view body, Number lat, Number lng) {
  PanoramaLookup asked{false, lat.to_json(), lng.to_json()};
  try {
    const json reply = parse_reply(body);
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
  return https_url(env.hosts.streetview_api,
                   "/maps/api/streetview?size=640x640&location=" + number_text(lat) + "," +
                       number_text(lng) + "&heading=" + number_text(heading) +
                       "&fov=90&pitch=0&return_error_code=true&key=" + key);
}

std::unique_ptr<ScanPlan> google_plan(const SearchBounds& bounds, const ScanParams& params,
                                      const PointSweepParams& sweep, const EngineEnv& env,
                                      const ResumePoint* from) {
  using engine_detail::Place;
  engine_detail::PointProvider streetview;
  streetview.name = "Google";
  streetview.key_of = engine_detail::PointProvider::KeyOf::found_place;
  streetview.key_decimals = 5;
  streetview.coarse_headings = sweep.coarse_headings;
  streetview.fine_headings = sweep.fine_headings;
  streetview.lookup = [&params, &env](const GeoPoint& asked) {
    return streetview_metadata_request(asked.lat, asked.lng, params.api_key, env);
  };
  // A failed lookup, like a reply of any other status, means not covered.
  streetview.locate = [](const GeoPoint& asked, const HttpsResult& answer) -> std::optional<Place> {
    if (!answer) return std::nullopt;
    const PanoramaLookup look = parse_streetview_metadata(*answer, asked.lat, asked.lng);
    if (!look.covered) return std::nullopt;
    const GeoPoint pano{location_number(look.lat), location_number(look.lng)};
    return Place{pano, pano};
  };
  streetview.view_url = [&params, &env](const Place& p, Number heading) {
    return streetview_image_url(p.at.lat, p.at.lng, heading, params.api_key, env);
  };
  streetview.add_links = [&env](MatchResult& m, const Place& p) {
    m.sv_url = street_view_link(p.at, *m.heading, env);
  };
  return engine_detail::point_sweep_plan(bounds, params, sweep, std::move(streetview), from);
}

}  // namespace quillmer
