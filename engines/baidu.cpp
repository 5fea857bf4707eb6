// Baidu panoramas: the same coarse-to-fine sweep as Street View, with a
// small probe image telling coverage and every request made in BD-09.
#include "engines/point_sweep.h"
#include "engines/providers.h"

namespace quillmer {

namespace {

// The comparison is strict: a probe body of 2000 bytes counts as no coverage and one of 2001 as
// coverage. Only the size is looked at; the image is not decoded for this.
constexpr std::size_t kCoveredAbove = 2000;  // probe bytes

const std::vector<Number>& coarse_headings() {
  static const std::vector<Number> h = {Number::integer(0), Number::integer(90),
                                        Number::integer(180), Number::integer(270)};
  return h;
}

const std::vector<Number>& fine_headings() {
  static const std::vector<Number> h = {
      Number::integer(0),   Number::integer(45),  Number::integer(90),  Number::integer(135),
      Number::integer(180), Number::integer(225), Number::integer(270), Number::integer(315)};
  return h;
}

// Takes latitude first but writes longitude first, so 39.9 and 116.4 become "116.4,39.9". The
// probe and the views share it, which keeps their order the same.
std::string location_param(double bd_lat, double bd_lng) {
  return number_text(bd_lng) + "," + number_text(bd_lat);
}

// The Baidu map link (BD-09, longitude first, scaled by 100000) and the
// Google Maps link (WGS-84) of a match.
void add_links(MatchResult& m, const engine_detail::Place& p, const EngineEnv& env) {
  const double bd_lat = p.provider_at.lat.value(), bd_lng = p.provider_at.lng.value();
  // The heading is dereferenced unchecked, so the match must have one before its links are added.
  m.sv_url = https_url(env.hosts.baidu_map_web, "/@" + number_text(bd_lng * 100000) + "," +
                                                    number_text(bd_lat * 100000) + ",21z,87t,-" +
                                                    number_text(*m.heading) + "h");
  m.gmaps = https_url(env.hosts.google_maps_web,
                      "/maps/@" + number_text(p.at.lat) + "," + number_text(p.at.lng) + ",18z");
}

}  // namespace

ProviderRequest baidu_probe_request(double bd_lat, double bd_lng, const std::string& key,
                                    const EngineEnv& env) {
  // No heading is sent: one probe answers for the point, whichever headings are viewed later.
  return {
      https_url(env.hosts.baidu_api, "/panorama/v2?ak=" + key + "&width=64&height=32&location=" +
                                         location_param(bd_lat, bd_lng) + "&fov=90"),
      Reply::image, 10, Speaker::baidu_panorama};
}

bool baidu_probe_covered(const HttpsResult& answer) {
  // A failed request is tested first, so its size is never read and it counts as no coverage.
  return answer && answer->size() > kCoveredAbove;
}

std::string baidu_image_url(double bd_lat, double bd_lng, Number heading, const std::string& key,
                            const EngineEnv& env) {
  return https_url(env.hosts.baidu_api,
                   "/panorama/v2?ak=" + key +
                       "&width=640&height=320&location=" + location_param(bd_lat, bd_lng) +
                       "&heading=" + number_text(heading) + "&fov=90");
}

// Fills in the provider's callbacks for the shared point sweep: lookup builds the probe, locate
// turns its answer into a place or nothing, view_url addresses one heading of that place, and
// add_links completes a match. The callbacks hold params and env by reference, so both must
// outlive the returned plan.
std::unique_ptr<ScanPlan> baidu_plan(const SearchBounds& bounds, const ScanParams& params,
                                     const PointSweepParams& sweep, const EngineEnv& env,
                                     const ResumePoint* from) {
  using engine_detail::Place;
  engine_detail::PointProvider baidu;
  baidu.name = "Baidu";
  baidu.key_of = engine_detail::PointProvider::KeyOf::asked_point;
  baidu.key_decimals = 4;
  baidu.coarse_headings = coarse_headings();  // the request's lists are not read
  baidu.fine_headings = fine_headings();
  baidu.lookup = [&params, &env](const GeoPoint& asked) {
    const auto [bd_lat, bd_lng] = wgs84_to_bd09(asked.lat.value(), asked.lng.value());
    return baidu_probe_request(bd_lat, bd_lng, params.api_key, env);
  };
  baidu.locate = [](const GeoPoint& asked, const HttpsResult& answer) -> std::optional<Place> {
    if (!baidu_probe_covered(answer)) return std::nullopt;
    // The probe's answer gives no position, so the place is the asked point itself, converted
    // exactly as in lookup so that the views show the spot that was probed. The WGS-84 point is
    // kept beside the BD-09 one because the Google link needs it.
    const auto [bd_lat, bd_lng] = wgs84_to_bd09(asked.lat.value(), asked.lng.value());
    return Place{asked, {Number::real(bd_lat), Number::real(bd_lng)}};
  };
  baidu.view_url = [&params, &env](const Place& p, Number heading) {
    return baidu_image_url(p.provider_at.lat.value(), p.provider_at.lng.value(), heading,
                           params.api_key, env);
  };
  baidu.view_speaker = Speaker::baidu_panorama;
  baidu.add_links = [&env](MatchResult& m, const Place& p) { add_links(m, p, env); };
  return engine_detail::point_sweep_plan(bounds, params, sweep, std::move(baidu), from);
}

}  // namespace quillmer
