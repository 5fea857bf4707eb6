// Baidu panoramas: the same coarse-to-fine sweep as Street View, with a
// small probe image telling coverage and every request made in BD-09.
#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "engines/point_sweep.h"
#include "platform/https_client.h"

namespace quillmer {

namespace {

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

std::string location_param(double bd_lat, double bd_lng) {
  return number_text(bd_lng) + "," + number_text(bd_lat);
}

// The Baidu map link (BD-09, longitude first, scaled by 100000) and the
// Google Maps link (WGS-84) of a match.
void add_links(MatchResult& m, const engine_detail::Place& p, const EngineEnv& env) {
  const double bd_lat = p.provider_at.lat.value(), bd_lng = p.provider_at.lng.value();
  m.sv_url = engine_detail::https_url(env.hosts.baidu_map_web,
                                      "/@" + number_text(bd_lng * 100000) + "," +
                                          number_text(bd_lat * 100000) + ",21z,87t,-" +
                                          number_text(*m.heading) + "h");
  m.gmaps =
      engine_detail::https_url(env.hosts.google_maps_web, "/maps/@" + number_text(p.at.lat) + "," +
                                                              number_text(p.at.lng) + ",18z");
}

}  // namespace

bool baidu_has_coverage(double bd_lat, double bd_lng, const std::string& key,
                        const EngineEnv& env) {
  try {
    const std::string url = engine_detail::https_url(
        env.hosts.baidu_api, "/panorama/v2?ak=" + key + "&width=64&height=32&location=" +
                                 location_param(bd_lat, bd_lng) + "&fov=90");
    std::optional<std::string> body = https_get(url, engine_detail::request_options(env, 10));
    return body && body->size() > kCoveredAbove;
  } catch (...) {
    return false;
  }
}

std::string baidu_image_url(double bd_lat, double bd_lng, Number heading, const std::string& key,
                            const EngineEnv& env) {
  return engine_detail::https_url(
      env.hosts.baidu_api, "/panorama/v2?ak=" + key +
                               "&width=640&height=320&location=" + location_param(bd_lat, bd_lng) +
                               "&heading=" + number_text(heading) + "&fov=90");
}

void run_baidu(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
               const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env) {
  engine_detail::PointProvider baidu;
  baidu.key_of = engine_detail::PointProvider::KeyOf::asked_point;
  baidu.key_decimals = 4;
  baidu.coarse_headings = coarse_headings();  // the request's lists are not read
  baidu.fine_headings = fine_headings();
  baidu.locate = [&](const GeoPoint& asked) -> std::optional<engine_detail::Place> {
    const auto [bd_lat, bd_lng] = wgs84_to_bd09(asked.lat.value(), asked.lng.value());
    if (!baidu_has_coverage(bd_lat, bd_lng, params.api_key, env)) return std::nullopt;
    return engine_detail::Place{asked, {Number::real(bd_lat), Number::real(bd_lng)}};
  };
  baidu.view_url = [&](const engine_detail::Place& p, Number heading) {
    return baidu_image_url(p.provider_at.lat.value(), p.provider_at.lng.value(), heading,
                           params.api_key, env);
  };
  baidu.add_links = [&](MatchResult& m, const engine_detail::Place& p) { add_links(m, p, env); };
  engine_detail::sweep_points(record, ref, bounds, params, sweep, baidu, env);
}

}  // namespace quillmer
