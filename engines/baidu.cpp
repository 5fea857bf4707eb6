// Baidu panoramas: the same coarse-to-fine sweep as Street View, with a
// small probe image telling coverage and every request made in BD-09.
#include <set>

#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "matching/fetch.h"
#include "platform/https_client.h"

namespace quillmer {

using engine_detail::LocationKey;

namespace {

constexpr int kKeyDecimals = 4;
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

LocationKey key_of(const GeoPoint& p) {
  return engine_detail::location_key(p.lat.value(), p.lng.value(), kKeyDecimals);
}

}  // namespace

bool has_cov(double bd_lat, double bd_lng, const std::string& key, const EngineEnv& env) {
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

std::string burl(double bd_lat, double bd_lng, Number heading, const std::string& key,
                 const EngineEnv& env) {
  return engine_detail::https_url(
      env.hosts.baidu_api, "/panorama/v2?ak=" + key +
                               "&width=640&height=320&location=" + location_param(bd_lat, bd_lng) +
                               "&heading=" + number_text(heading) + "&fov=90");
}

void run_baidu(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
               const ScanParams& params, const EngineEnv& env) {
  engine_detail::guarded(record, [&] {
    const std::string& key = params.api_key;
    const double threshold = params.threshold;
    const Weights& weights = params.weights;
    const Number coarse_spacing = engine_detail::required(params.coarse_spacing, "coarse_spacing");
    const Number fine_spacing = engine_detail::required(params.fine_spacing, "fine_spacing");
    const Number fine_radius = engine_detail::required(params.fine_radius, "fine_radius");
    const engine_detail::Pause pause(params.rate_limit);
    const Number max_results = params.max_results;

    record.set_phase("coarse");
    const PreparedReference prepared(ref, weights);
    const HttpsOptions image_options = engine_detail::request_options(env, 15);
    auto best_view = [&](std::pair<double, double> bd, const std::vector<Number>& headings) {
      return engine_detail::best_of_headings(
          record, prepared, weights, headings, image_options, pause,
          [&](Number heading) { return burl(bd.first, bd.second, heading, key, env); });
    };
    auto record_match = [&](const GeoPoint& p, std::pair<double, double> bd,
                            const engine_detail::BestView& best, const char* phase) {
      MatchResult m;
      m.lat = p.lat;
      m.lng = p.lng;
      m.score = engine_detail::percent(best.score);
      m.heading = best.heading;
      m.scores = engine_detail::percent(best.scores);
      m.phase = phase;
      m.sv_url = engine_detail::https_url(env.hosts.baidu_map_web,
                                          "/@" + number_text(bd.second * 100000) + "," +
                                              number_text(bd.first * 100000) + ",21z,87t,-" +
                                              number_text(best.heading) + "h");
      m.gmaps =
          engine_detail::https_url(env.hosts.google_maps_web, "/maps/@" + number_text(p.lat) + "," +
                                                                  number_text(p.lng) + ",18z");
      record.append_result(std::move(m));
    };

    const std::vector<GeoPoint> grid = engine_detail::checked_grid(bounds, coarse_spacing);
    record.set(ScanSink::Counter::total_points, static_cast<std::int64_t>(grid.size()));
    std::set<LocationKey> checked;
    std::vector<GeoPoint> hits;
    const double near = engine_detail::near_hit_threshold(threshold);

    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (record.is_cancelled()) return;
      record.set(ScanSink::Counter::scanned, static_cast<std::int64_t>(i + 1));
      const GeoPoint& p = grid[i];
      const auto bd = wgs84_to_bd09(p.lat.value(), p.lng.value());
      if (!checked.insert(key_of(p)).second) continue;
      if (!has_cov(bd.first, bd.second, key, env)) {
        record.bump(ScanSink::Counter::no_coverage);
        continue;
      }
      const engine_detail::BestView best = best_view(bd, coarse_headings());
      if (best.score.value() >= threshold) {
        record_match(p, bd, best, "coarse");
        hits.push_back(p);
      } else if (best.score.value() >= near) {
        hits.push_back(p);
      }
    }

    if (hits.empty() || record.is_cancelled()) {
      record.finish();
      return;
    }

    record.set_phase("fine");
    std::vector<std::pair<double, double>> centres;
    for (const GeoPoint& h : hits) centres.emplace_back(h.lat.value(), h.lng.value());
    const std::vector<GeoPoint> candidates =
        engine_detail::fine_candidates(centres, fine_radius, fine_spacing, checked, kKeyDecimals);
    record.set(ScanSink::Counter::total_fine_points, static_cast<std::int64_t>(candidates.size()));

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (record.is_cancelled() || engine_detail::reached(record.result_count(), max_results))
        break;
      record.set(ScanSink::Counter::fine_scanned, static_cast<std::int64_t>(i + 1));
      const GeoPoint& p = candidates[i];
      const auto bd = wgs84_to_bd09(p.lat.value(), p.lng.value());
      if (!has_cov(bd.first, bd.second, key, env)) continue;
      const engine_detail::BestView best = best_view(bd, fine_headings());
      if (best.score.value() >= threshold) record_match(p, bd, best, "fine");
    }
    record.finish();
  });
}

}  // namespace quillmer
