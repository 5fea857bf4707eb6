// Google Street View: metadata lookups over a coarse grid, views at a list of
// headings for each new panorama, then dense grids round the near-hits.
#include <set>

#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "matching/fetch.h"
#include "platform/https_client.h"

namespace quillmer {

using engine_detail::LocationKey;
using engine_detail::ScanFailure;
using nlohmann::json;

namespace {

constexpr int kKeyDecimals = 5;

struct Location {
  Number lat, lng;
};

Number location_number(const json& v) {
  std::optional<Number> n = Number::from_json(v);
  if (!n) throw ScanFailure("Street View panorama location is not a number");
  return *n;
}

LocationKey key_of(Number lat, Number lng) {
  return engine_detail::location_key(lat.value(), lng.value(), kKeyDecimals);
}

std::string street_view_link(const Location& at, Number heading, const EngineEnv& env) {
  return engine_detail::https_url(env.hosts.google_maps_web, "/maps/@" + number_text(at.lat) + "," +
                                                                 number_text(at.lng) + ",3a,75y," +
                                                                 number_text(heading) + "h,90t");
}

}  // namespace

PanoramaLookup meta(Number lat, Number lng, const std::string& key, const EngineEnv& env) {
  PanoramaLookup asked{false, lat.to_json(), lng.to_json()};
  try {
    const std::string url = engine_detail::https_url(
        env.hosts.streetview_api, "/maps/api/streetview/metadata?location=" + number_text(lat) +
                                      "," + number_text(lng) + "&key=" + key);
    std::optional<std::string> body = https_get(url, engine_detail::request_options(env, 10));
    if (!body) return asked;
    return meta_parse_reply(*body, lat, lng);
  } catch (...) {
    return asked;
  }
}

PanoramaLookup meta_parse_reply(std::string_view body, Number lat, Number lng) {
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

std::string svurl(Number lat, Number lng, Number heading, const std::string& key,
                  const EngineEnv& env) {
  return engine_detail::https_url(env.hosts.streetview_api,
                                  "/maps/api/streetview?size=640x640&location=" + number_text(lat) +
                                      "," + number_text(lng) + "&heading=" + number_text(heading) +
                                      "&fov=90&pitch=0&key=" + key);
}

void run_google(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                const ScanParams& params, const EngineEnv& env) {
  engine_detail::guarded(record, [&] {
    const std::string& key = params.api_key;
    const double threshold = params.threshold;
    const Weights& weights = params.weights;
    const Number coarse_spacing = engine_detail::required(params.coarse_spacing, "coarse_spacing");
    const Number fine_spacing = engine_detail::required(params.fine_spacing, "fine_spacing");
    const Number fine_radius = engine_detail::required(params.fine_radius, "fine_radius");
    const std::vector<Number>& coarse_headings =
        engine_detail::required(params.coarse_headings, "coarse_headings");
    const std::vector<Number>& fine_headings =
        engine_detail::required(params.fine_headings, "fine_headings");
    const engine_detail::Pause pause(params.rate_limit);
    const Number max_results = params.max_results;

    record.set_phase("coarse");
    const PreparedReference prepared(ref, weights);
    const HttpsOptions image_options = engine_detail::request_options(env, 15);
    auto best_view = [&](const Location& at, const std::vector<Number>& headings) {
      return engine_detail::best_of_headings(
          record, prepared, weights, headings, image_options, pause,
          [&](Number heading) { return svurl(at.lat, at.lng, heading, key, env); });
    };
    auto record_match = [&](const Location& at, const engine_detail::BestView& best,
                            const char* phase) {
      MatchResult m;
      m.lat = at.lat;
      m.lng = at.lng;
      m.score = engine_detail::percent(best.score);
      m.heading = best.heading;
      m.scores = engine_detail::percent(best.scores);
      m.phase = phase;
      m.sv_url = street_view_link(at, best.heading, env);
      record.append_result(std::move(m));
    };

    const std::vector<GeoPoint> grid = engine_detail::checked_grid(bounds, coarse_spacing);
    record.set(ScanSink::Counter::total_points, static_cast<std::int64_t>(grid.size()));
    std::set<LocationKey> checked;
    std::vector<Location> hits;
    const double near = engine_detail::near_hit_threshold(threshold);

    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (record.is_cancelled()) return;
      record.set(ScanSink::Counter::scanned, static_cast<std::int64_t>(i + 1));
      const PanoramaLookup look = meta(grid[i].lat, grid[i].lng, key, env);
      if (!look.covered) {
        record.bump(ScanSink::Counter::no_coverage);
        continue;
      }
      const Location pano{location_number(look.lat), location_number(look.lng)};
      if (!checked.insert(key_of(pano.lat, pano.lng)).second) continue;
      const engine_detail::BestView best = best_view(pano, coarse_headings);
      if (best.score.value() >= threshold) {
        record_match(pano, best, "coarse");
        hits.push_back(pano);
      } else if (best.score.value() >= near) {
        hits.push_back(pano);
      }
    }

    if (hits.empty() || record.is_cancelled()) {
      record.finish();
      return;
    }

    record.set_phase("fine");
    std::vector<std::pair<double, double>> centres;
    for (const Location& h : hits) centres.emplace_back(h.lat.value(), h.lng.value());
    const std::vector<GeoPoint> candidates =
        engine_detail::fine_candidates(centres, fine_radius, fine_spacing, checked, kKeyDecimals);
    record.set(ScanSink::Counter::total_fine_points, static_cast<std::int64_t>(candidates.size()));

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (record.is_cancelled() || engine_detail::reached(record.result_count(), max_results))
        break;
      record.set(ScanSink::Counter::fine_scanned, static_cast<std::int64_t>(i + 1));
      const PanoramaLookup look = meta(candidates[i].lat, candidates[i].lng, key, env);
      if (!look.covered) continue;
      const Location pano{location_number(look.lat), location_number(look.lng)};
      if (!checked.insert(key_of(pano.lat, pano.lng)).second) continue;
      const engine_detail::BestView best = best_view(pano, fine_headings);
      if (best.score.value() >= threshold) record_match(pano, best, "fine");
    }
    record.finish();
  });
}

}  // namespace quillmer
