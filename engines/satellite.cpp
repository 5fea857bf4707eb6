// Satellite tiles: every tile over the box at the coarse zoom, then all the
// children at the fine zoom of the tiles that came close.
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "engines/providers.h"
#include "engines/sweep_rules.h"

namespace quillmer {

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

// The coarse pass walks every tile over the box at the coarse zoom, column
// by column; the fine pass all the children at the fine zoom of the coarse
// tiles that came close.
class SatellitePlan final : public engine_detail::CoarseToFinePlan {
 public:
  SatellitePlan(const SearchBounds& bounds, const ScanParams& params, const TileSweepParams& sweep,
                const EngineEnv& env, const ResumePoint* from)
      : CoarseToFinePlan(from && from->pass == "fine", /*counts_no_coverage=*/false),
        bounds_(bounds),
        params_(params),
        sweep_(sweep),
        env_(env),
        near_(engine_detail::near_hit_threshold(params.threshold)) {
    // A resumed scan: the near-hits found before the candidate it carries on at.
    if (from) {
      for (const nlohmann::json& n : from->notes)
        if (auto hit = n.find("hit"); hit != n.end())
          near_hits_.push_back({hit->at(0).get<std::int64_t>(), hit->at(1).get<std::int64_t>()});
    }
  }

  PassLayout lay_out() override {
    PassLayout layout;
    if (in_coarse_pass()) {
      nw_ = tile_at(bounds_.north.value(), bounds_.west.value(), sweep_.coarse_zoom);
      TileXY se = tile_at(bounds_.south.value(), bounds_.east.value(), sweep_.coarse_zoom);
      if (nw_.x > se.x) std::swap(nw_.x, se.x);
      if (nw_.y > se.y) std::swap(nw_.y, se.y);
      // The scan request reader checked the count; a box whose corners it
      // could not place fails above, in tile_at.
      rows_ = se.y - nw_.y + 1;
      const std::int64_t total = (se.x - nw_.x + 1) * rows_;
      layout.count = static_cast<std::size_t>(total);
      layout.counters = {{ScanSink::Counter::total_points, total}};
    } else {
      if (!sweep_.can_refine())
        throw ScanFailure("Fine zoom " + std::to_string(sweep_.fine_zoom) +
                          " is below coarse zoom " + std::to_string(sweep_.coarse_zoom));
      fine_ = fine_set(near_hits_, sweep_.fine_zoom - sweep_.coarse_zoom);
      layout.count = fine_.size();
      layout.counters = {
          {ScanSink::Counter::total_fine_points, static_cast<std::int64_t>(fine_.size())}};
    }
    return layout;
  }

  CandidateViews located(std::size_t i, const HttpsResult*) override {
    const TileXY t = tile(i);
    const int zoom = in_coarse_pass() ? sweep_.coarse_zoom : sweep_.fine_zoom;
    CandidateViews views;
    views.views.push_back(
        {tile_url(sweep_.source, t.x, t.y, zoom, env_), Reply::image, 15, Speaker::tile});
    return views;
  }

  Verdict judge(std::size_t i, const std::vector<ScoredView>& views) override {
    Verdict v;
    if (views.empty() || !views[0].comparison) return v;
    const Comparison& c = *views[0].comparison;
    const bool coarse = in_coarse_pass();
    const TileXY t = tile(i);
    v.seen.emplace();
    v.seen->tile = SeenCandidate::Tile{coarse ? sweep_.coarse_zoom : sweep_.fine_zoom, t.x, t.y};
    v.seen->score = c.score.value();
    if (c.score.value() >= params_.threshold) {
      v.match =
          match(t, coarse ? sweep_.coarse_zoom : sweep_.fine_zoom, coarse ? "coarse" : "fine", c);
      v.pictured = 0;
    }
    if (coarse && c.score.value() >= near_) {
      near_hits_.push_back(t);
      v.notes.push_back({{"hit", {t.x, t.y}}});
    }
    return v;
  }

  std::string provider_name() const override {
    if (sweep_.source == "sentinel") return "EOX (Sentinel-2 cloudless)";
    if (sweep_.source == "google") return "Google";
    return "Esri";
  }

 private:
  bool found_near_hits() const override { return !near_hits_.empty(); }

  // Coarse tiles are numbered column by column, north to south in each.
  TileXY tile(std::size_t i) const {
    if (!in_coarse_pass()) return fine_[i];
    const auto n = static_cast<std::int64_t>(i);
    return {nw_.x + n / rows_, nw_.y + n % rows_};
  }

  MatchResult match(const TileXY& t, int zoom, const char* phase, const Comparison& c) const {
    const auto [lat, lng] =
        tile_position(static_cast<double>(t.x) + 0.5, static_cast<double>(t.y) + 0.5, zoom);
    MatchResult m;
    m.lat = Number::real(lat);
    m.lng = Number::real(lng);
    m.score = engine_detail::percent(c.score);
    m.scores = engine_detail::percent(c.scores);
    m.phase = phase;
    m.gmaps = https_url(env_.hosts.google_maps_web, "/maps/@" + number_text(lat) + "," +
                                                        number_text(lng) + "," +
                                                        std::to_string(sweep_.fine_zoom) + "z");
    return m;
  }

  const SearchBounds& bounds_;
  const ScanParams& params_;
  const TileSweepParams& sweep_;
  const EngineEnv& env_;
  const double near_;
  std::vector<TileXY> near_hits_;
  TileXY nw_{0, 0};
  std::int64_t rows_ = 1;
  std::vector<TileXY> fine_;
};

}  // namespace

std::string tile_url(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
                     const EngineEnv& env) {
  const std::string xs = std::to_string(x), ys = std::to_string(y), zs = std::to_string(z);
  if (src == "sentinel")
    return https_url(env.hosts.sentinel_tiles,
                     "/wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/" + zs + "/" +
                         ys + "/" + xs + ".jpg");
  if (src == "google")
    return https_url(env.hosts.google_tiles, "/kh/v=984&x=" + xs + "&y=" + ys + "&z=" + zs);
  // Without blankTile=false, Esri answers a tile it has no imagery for with
  // a grey "Map data not yet available" picture; with it, with a 404.
  return https_url(env.hosts.esri_tiles, "/ArcGIS/rest/services/World_Imagery/MapServer/tile/" +
                                             zs + "/" + ys + "/" + xs + "?blankTile=false");
}

std::unique_ptr<ScanPlan> satellite_plan(const SearchBounds& bounds, const ScanParams& params,
                                         const TileSweepParams& sweep, const EngineEnv& env,
                                         const ResumePoint* from) {
  return std::make_unique<SatellitePlan>(bounds, params, sweep, env, from);
}

}  // namespace quillmer
