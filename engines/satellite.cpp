// Satellite tiles: every tile over the box at the coarse zoom, then all the
// children at the fine zoom of the tiles that came close.
#include <climits>
#include <utility>

#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "matching/fetch.h"

namespace quillmer {

using engine_detail::ScanFailure;

namespace {

int zoom_arg(std::int64_t z, const char* which) {
  if (z < INT_MIN || z > INT_MAX)
    throw ScanFailure(std::string(which) + " zoom " + std::to_string(z) + " is out of range");
  return static_cast<int>(z);
}

std::string count_text(__int128 n) {
  if (n > static_cast<__int128>(INT64_MAX)) return "more than " + std::to_string(INT64_MAX);
  return std::to_string(static_cast<std::int64_t>(n));
}

// All r × r children of each near-hit at a zoom `levels` deeper, built only
// once their number is known to be within kMaxPassItems.
std::vector<TileXY> fine_set(const std::vector<TileXY>& near_hits, std::int64_t levels) {
  if (levels > 30)
    throw ScanFailure("Fine pass too large: more than " + std::to_string(kMaxPassItems) +
                      " tiles (limit " + std::to_string(kMaxPassItems) + ")");
  const std::int64_t r = std::int64_t{1} << levels;
  const __int128 count = static_cast<__int128>(near_hits.size()) * r * r;
  if (count > kMaxPassItems)
    throw ScanFailure("Fine pass too large: " + count_text(count) + " tiles (limit " +
                      std::to_string(kMaxPassItems) + ")");
  std::vector<TileXY> tiles;
  tiles.reserve(static_cast<std::size_t>(count));
  for (const TileXY& c : near_hits) {
    std::int64_t x0, y0;
    if (__builtin_mul_overflow(c.x, r, &x0) || __builtin_mul_overflow(c.y, r, &y0) ||
        x0 > INT64_MAX - r || y0 > INT64_MAX - r)
      throw ScanFailure("Fine tile address out of range");
    // Distinct coarse tiles have disjoint children, so no tile repeats.
    for (std::int64_t fx = x0; fx < x0 + r; ++fx)
      for (std::int64_t fy = y0; fy < y0 + r; ++fy) tiles.push_back({fx, fy});
  }
  return tiles;
}

}  // namespace

std::string turl(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
                 const EngineEnv& env) {
  const std::string xs = std::to_string(x), ys = std::to_string(y), zs = std::to_string(z);
  if (src == "sentinel")
    return engine_detail::https_url(
        env.hosts.sentinel_tiles,
        "/wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/" + zs + "/" + ys + "/" +
            xs + ".jpg");
  if (src == "google")
    return engine_detail::https_url(env.hosts.google_tiles,
                                    "/kh/v=984&x=" + xs + "&y=" + ys + "&z=" + zs);
  return engine_detail::https_url(
      env.hosts.esri_tiles,
      "/ArcGIS/rest/services/World_Imagery/MapServer/tile/" + zs + "/" + ys + "/" + xs);
}

void run_satellite(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env) {
  engine_detail::guarded(record, [&] {
    const std::string& source = engine_detail::required(params.source, "source");
    const std::int64_t coarse_zoom = engine_detail::required(params.coarse_zoom, "coarse_zoom");
    const std::int64_t fine_zoom = engine_detail::required(params.fine_zoom, "fine_zoom");
    const double threshold = params.threshold;
    const Weights& weights = params.weights;
    const engine_detail::Pause pause(params.rate_limit);
    const Number max_results = params.max_results;

    record.set_phase("coarse");
    const PreparedReference prepared(ref, weights);
    const HttpsOptions image_options = engine_detail::request_options(env, 15);
    auto record_match = [&](const TileXY& t, int zoom, const char* phase, const Comparison& c) {
      const auto [lat, lng] =
          t2ll(static_cast<double>(t.x) + 0.5, static_cast<double>(t.y) + 0.5, zoom);
      MatchResult m;
      m.lat = Number::real(lat);
      m.lng = Number::real(lng);
      m.score = engine_detail::percent(c.score);
      m.scores = engine_detail::percent(c.scores);
      m.phase = phase;
      m.gmaps = engine_detail::https_url(
          env.hosts.google_maps_web, "/maps/@" + number_text(lat) + "," + number_text(lng) + "," +
                                         number_text(fine_zoom) + "z");
      record.append_result(std::move(m));
    };

    const int cz = zoom_arg(coarse_zoom, "Coarse");
    TileXY nw = ll2t(bounds.north.value(), bounds.west.value(), cz);
    TileXY se = ll2t(bounds.south.value(), bounds.east.value(), cz);
    if (nw.x > se.x) std::swap(nw.x, se.x);
    if (nw.y > se.y) std::swap(nw.y, se.y);
    const __int128 total =
        (static_cast<__int128>(se.x) - nw.x + 1) * (static_cast<__int128>(se.y) - nw.y + 1);
    if (total > static_cast<__int128>(INT64_MAX))
      throw ScanFailure("Coarse pass too large: " + count_text(total) + " tiles");
    record.set(ScanSink::Counter::total_points, static_cast<std::int64_t>(total));

    // The coarse tiles are walked in place rather than listed: their number
    // alone can be far beyond what a list would hold.
    const double near = engine_detail::near_hit_threshold(threshold);
    std::vector<TileXY> near_hits;
    std::int64_t index = 0;
    for (std::int64_t x = nw.x;; ++x) {
      for (std::int64_t y = nw.y;; ++y) {
        if (record.is_cancelled()) return;
        record.set(ScanSink::Counter::scanned, ++index);
        const std::optional<RgbImage> tile =
            fetch_image(turl(source, x, y, coarse_zoom, env), image_options);
        record.bump(ScanSink::Counter::images_fetched);
        if (tile) {
          const Comparison c = compare_images(prepared, *tile, weights);
          if (c.score.value() >= threshold) record_match({x, y}, cz, "coarse", c);
          if (c.score.value() >= near) near_hits.push_back({x, y});
        }
        pause.sleep();
        if (y == se.y) break;
      }
      if (x == se.x) break;
    }

    if (near_hits.empty() || record.is_cancelled()) {
      record.finish();
      return;
    }

    record.set_phase("fine");
    if (fine_zoom < coarse_zoom)
      throw ScanFailure("Fine zoom " + std::to_string(fine_zoom) + " is below coarse zoom " +
                        std::to_string(coarse_zoom));
    // coarse_zoom fits an int, so this cannot overflow; any gap past 30 is
    // refused by fine_set alike.
    const std::int64_t levels = fine_zoom > coarse_zoom + 31 ? 31 : fine_zoom - coarse_zoom;
    const std::vector<TileXY> tiles = fine_set(near_hits, levels);
    const int fz = zoom_arg(fine_zoom, "Fine");
    record.set(ScanSink::Counter::total_fine_points, static_cast<std::int64_t>(tiles.size()));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (record.is_cancelled() || engine_detail::reached(record.result_count(), max_results))
        break;
      record.set(ScanSink::Counter::fine_scanned, static_cast<std::int64_t>(i + 1));
      const std::optional<RgbImage> tile =
          fetch_image(turl(source, tiles[i].x, tiles[i].y, fine_zoom, env), image_options);
      record.bump(ScanSink::Counter::images_fetched);
      if (tile) {
        const Comparison c = compare_images(prepared, *tile, weights);
        if (c.score.value() >= threshold) record_match(tiles[i], fz, "fine", c);
      }
      pause.sleep();
    }
    record.finish();
  });
}

}  // namespace quillmer
