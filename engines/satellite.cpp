// Satellite tiles: every tile over the box at the coarse zoom, then all the
// children at the fine zoom of the tiles that came close.
#include <climits>
#include <utility>

#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "matching/fetch.h"

namespace quillmer {

using engine_detail::resume_index;
using engine_detail::ScanFailure;

namespace {

// All r × r children of each near-hit at a zoom `levels` deeper (0 to 24),
// built only once their number is known to be within kMaxPassItems.
std::vector<TileXY> fine_set(const std::vector<TileXY>& near_hits, int levels) {
  const std::int64_t r = std::int64_t{1} << levels;
  const __int128 count = static_cast<__int128>(near_hits.size()) * r * r;
  if (count > kMaxPassItems) throw ScanFailure(engine_detail::fine_pass_too_large(count, "tiles"));
  std::vector<TileXY> tiles;
  tiles.reserve(static_cast<std::size_t>(count));
  for (const TileXY& c : near_hits) {
    // Tiles of a box that lies in the tiling have addresses below 2^24, far
    // from overflowing; a box beyond its edge may reach anywhere.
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

std::string tile_url(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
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

void run_satellite(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const TileSweepParams& sweep, const EngineEnv& env) {
  engine_detail::guarded(record, [&] {
    const std::string& source = sweep.source;
    const int coarse_zoom = sweep.coarse_zoom, fine_zoom = sweep.fine_zoom;
    const double threshold = params.threshold;
    const engine_detail::Pause pause(params.rate_limit);
    const HttpsOptions image_options = engine_detail::request_options(env, 15);
    auto record_match = [&](const TileXY& t, int zoom, const char* phase, const Comparison& c,
                            const RgbImage& tile) {
      const auto [lat, lng] =
          tile_position(static_cast<double>(t.x) + 0.5, static_cast<double>(t.y) + 0.5, zoom);
      MatchResult m;
      m.lat = Number::real(lat);
      m.lng = Number::real(lng);
      m.score = engine_detail::percent(c.score);
      m.scores = engine_detail::percent(c.scores);
      m.phase = phase;
      m.gmaps = engine_detail::https_url(
          env.hosts.google_maps_web, "/maps/@" + number_text(lat) + "," + number_text(lng) + "," +
                                         std::to_string(fine_zoom) + "z");
      record.append_result(std::move(m), engine_detail::match_picture(record, c, params, tile));
    };

    // A resumed scan: the near-hits found before the candidate it carries on at.
    const ResumePoint* from = record.resume_point();
    const bool resume_fine = from && from->pass == "fine";
    std::vector<TileXY> near_hits;
    if (from) {
      for (const nlohmann::json& n : from->notes)
        if (auto hit = n.find("hit"); hit != n.end())
          near_hits.push_back({hit->at(0).get<std::int64_t>(), hit->at(1).get<std::int64_t>()});
    }

    if (!resume_fine) {
      record.set_phase("coarse");
      TileXY nw = tile_at(bounds.north.value(), bounds.west.value(), coarse_zoom);
      TileXY se = tile_at(bounds.south.value(), bounds.east.value(), coarse_zoom);
      if (nw.x > se.x) std::swap(nw.x, se.x);
      if (nw.y > se.y) std::swap(nw.y, se.y);
      // The scan request reader checked the count; a box whose corners it
      // could not place fails above, in tile_at.
      record.set(ScanSink::Counter::total_points, (se.x - nw.x + 1) * (se.y - nw.y + 1));

      // The coarse tiles are walked in place rather than listed; a resumed
      // scan walks past the tiles done before.
      const std::int64_t start =
          from && from->pass == "coarse" ? static_cast<std::int64_t>(resume_index(*from)) : 0;
      const double near = engine_detail::near_hit_threshold(threshold);
      std::int64_t index = 0;
      // Each loop tests its end before stepping, so that a last column or row
      // at the top of the integers never steps past it.
      for (std::int64_t x = nw.x;; ++x) {
        for (std::int64_t y = nw.y;; ++y, ++index) {
          if (index >= start) {
            if (record.is_cancelled()) return;
            record.checkpoint("coarse", index);
            record.set(ScanSink::Counter::scanned, index + 1);
            const std::optional<RgbImage> tile =
                fetch_image(tile_url(source, x, y, coarse_zoom, env), image_options);
            record.bump(ScanSink::Counter::images_fetched);
            if (tile) {
              const Comparison c = compare_images(ref, *tile, params.weights);
              if (c.score.value() >= threshold)
                record_match({x, y}, coarse_zoom, "coarse", c, *tile);
              if (c.score.value() >= near) {
                near_hits.push_back({x, y});
                record.remember({{"hit", {x, y}}});
              }
            }
            pause.sleep();
          }
          if (y == se.y) break;
        }
        ++index;
        if (x == se.x) break;
      }

      if (near_hits.empty() || record.is_cancelled()) return record.finish();
      record.set_phase("fine");
    }

    if (!sweep.can_refine())
      throw ScanFailure("Fine zoom " + std::to_string(fine_zoom) + " is below coarse zoom " +
                        std::to_string(coarse_zoom));
    const std::vector<TileXY> tiles = fine_set(near_hits, fine_zoom - coarse_zoom);
    record.set(ScanSink::Counter::total_fine_points, static_cast<std::int64_t>(tiles.size()));
    for (std::size_t i = resume_fine ? resume_index(*from) : 0; i < tiles.size(); ++i) {
      if (record.is_cancelled() ||
          engine_detail::reached(record.result_count(), params.max_results))
        break;
      record.checkpoint("fine", static_cast<std::int64_t>(i));
      record.set(ScanSink::Counter::fine_scanned, static_cast<std::int64_t>(i + 1));
      const std::optional<RgbImage> tile =
          fetch_image(tile_url(source, tiles[i].x, tiles[i].y, fine_zoom, env), image_options);
      record.bump(ScanSink::Counter::images_fetched);
      if (tile) {
        const Comparison c = compare_images(ref, *tile, params.weights);
        if (c.score.value() >= threshold) record_match(tiles[i], fine_zoom, "fine", c, *tile);
      }
      pause.sleep();
    }
    record.finish();
  });
}

}  // namespace quillmer
