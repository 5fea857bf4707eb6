#include "engines/point_sweep.h"

#include <set>
#include <utility>

#include "matching/fetch.h"

namespace quillmer::engine_detail {

namespace {

using Counter = ScanSink::Counter;

class Sweep {
 public:
  Sweep(ScanSink& record, const PreparedReference& ref, const ScanParams& params,
        const PointProvider& provider, const EngineEnv& env)
      : record_(record),
        ref_(ref),
        params_(params),
        provider_(provider),
        pause_(params.rate_limit),
        image_options_(request_options(env, 15)) {}

  // The place a point shows, or nullopt when it is not covered or its key
  // was met before (a covered place met again costs no image request).
  std::optional<Place> visit(const GeoPoint& asked, bool count_no_coverage) {
    if (provider_.key_of == PointProvider::KeyOf::asked_point && !first_visit(asked))
      return std::nullopt;
    std::optional<Place> place = provider_.locate(asked);
    if (!place) {
      if (count_no_coverage) record_.bump(Counter::no_coverage);
      return std::nullopt;
    }
    if (provider_.key_of == PointProvider::KeyOf::found_place && !first_visit(place->at))
      return std::nullopt;
    return place;
  }

  BestView best_view(const Place& place, const std::vector<Number>& headings) {
    return best_of_headings(record_, ref_, params_.weights, headings, image_options_, pause_,
                            [&](Number heading) { return provider_.view_url(place, heading); });
  }

  void record_match(const Place& place, const BestView& best, const char* phase) {
    MatchResult m;
    m.lat = place.at.lat;
    m.lng = place.at.lng;
    m.score = percent(best.score);
    m.heading = best.heading;
    m.scores = percent(best.scores);
    m.phase = phase;
    provider_.add_links(m, place);
    record_.append_result(std::move(m), match_picture(record_, best, params_, best.image));
  }

  const std::set<LocationKey>& checked() const { return checked_; }

  // A place seen by the interrupted run this one resumes.
  void seen(const LocationKey& key) { checked_.insert(key); }
  // Every point of the grid's first `count` points, asked by the run this
  // one resumes: keys of asked points are known again without a note.
  void asked(const std::vector<GeoPoint>& grid, std::size_t count) {
    if (provider_.key_of != PointProvider::KeyOf::asked_point) return;
    for (std::size_t i = 0; i < count && i < grid.size(); ++i) first_visit(grid[i]);
  }

  const char* pass = "coarse";

 private:
  bool first_visit(const GeoPoint& p) {
    const LocationKey key = location_key(p.lat.value(), p.lng.value(), provider_.key_decimals);
    if (!checked_.insert(key).second) return false;
    // A place found by a provider's answer is remembered for a resume, which
    // could not learn it again without asking.
    if (provider_.key_of == PointProvider::KeyOf::found_place)
      record_.remember({{"seen", {key.first, key.second}}, {"pass", pass}});
    return true;
  }

  ScanSink& record_;
  const PreparedReference& ref_;
  const ScanParams& params_;
  const PointProvider& provider_;
  const Pause pause_;
  const HttpsOptions image_options_;
  std::set<LocationKey> checked_;  // location keys of every place examined
};

// What an interrupted run had learnt before the candidate it resumes at.
struct Replay {
  std::vector<GeoPoint> hits;
  std::vector<LocationKey> coarse_seen, fine_seen;
};

Replay replay(const ResumePoint* from) {
  Replay r;
  if (!from) return r;
  for (const nlohmann::json& n : from->notes) {
    if (auto hit = n.find("hit"); hit != n.end()) {
      auto lat = Number::from_json(hit->at(0)), lng = Number::from_json(hit->at(1));
      if (!lat || !lng) throw ScanFailure("The scan's saved progress is damaged");
      r.hits.push_back({*lat, *lng});
    } else if (auto seen = n.find("seen"); seen != n.end()) {
      LocationKey key{seen->at(0).get<double>(), seen->at(1).get<double>()};
      (n.value("pass", "") == "fine" ? r.fine_seen : r.coarse_seen).push_back(key);
    }
  }
  return r;
}

// An inverted box has no points; answering at once also spares the walk over
// rows that would all be empty.
std::vector<GeoPoint> coarse_grid(const SearchBounds& b, Number spacing) {
  if (b.south.value() > b.north.value() || b.west.value() > b.east.value()) return {};
  return grid_points(b, spacing.value());
}

}  // namespace

void sweep_points(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                  const ScanParams& params, const PointSweepParams& sweep,
                  const PointProvider& provider, const EngineEnv& env) {
  guarded(record, [&] {
    const ResumePoint* from = record.resume_point();
    const bool resume_fine = from && from->pass == "fine";
    Sweep run(record, ref, params, provider, env);
    Replay known = replay(from);
    for (const LocationKey& key : known.coarse_seen) run.seen(key);
    // Centres of the fine pass, in the order found.
    std::vector<GeoPoint> hits = std::move(known.hits);

    const std::vector<GeoPoint> grid = coarse_grid(bounds, sweep.coarse_spacing);
    const std::size_t coarse_start = resume_fine                      ? grid.size()
                                     : from && from->pass == "coarse" ? resume_index(*from)
                                                                      : 0;
    run.asked(grid, coarse_start);

    if (!resume_fine) {
      record.set_phase("coarse");
      record.set(Counter::total_points, static_cast<std::int64_t>(grid.size()));
      const double near = near_hit_threshold(params.threshold);
      for (std::size_t i = coarse_start; i < grid.size(); ++i) {
        if (record.is_cancelled()) return;
        record.checkpoint("coarse", static_cast<std::int64_t>(i));
        record.set(Counter::scanned, static_cast<std::int64_t>(i + 1));
        const std::optional<Place> place = run.visit(grid[i], /*count_no_coverage=*/true);
        if (!place) continue;
        const BestView best = run.best_view(*place, provider.coarse_headings);
        if (best.score.value() >= params.threshold) run.record_match(*place, best, "coarse");
        if (best.score.value() >= params.threshold || best.score.value() >= near) {
          hits.push_back(place->at);
          record.remember({{"hit", {place->at.lat.to_json(), place->at.lng.to_json()}}});
        }
      }

      if (hits.empty() || record.is_cancelled()) return record.finish();
      record.set_phase("fine");
    }

    const std::vector<GeoPoint> candidates =
        fine_candidates(hits, sweep, run.checked(), provider.key_decimals);
    for (const LocationKey& key : known.fine_seen) run.seen(key);
    run.pass = "fine";
    record.set(Counter::total_fine_points, static_cast<std::int64_t>(candidates.size()));
    const std::size_t start = resume_fine ? resume_index(*from) : 0;
    for (std::size_t i = start; i < candidates.size(); ++i) {
      if (record.is_cancelled() || reached(record.result_count(), params.max_results)) break;
      record.checkpoint("fine", static_cast<std::int64_t>(i));
      record.set(Counter::fine_scanned, static_cast<std::int64_t>(i + 1));
      const std::optional<Place> place = run.visit(candidates[i], /*count_no_coverage=*/false);
      if (!place) continue;
      const BestView best = run.best_view(*place, provider.fine_headings);
      if (best.score.value() >= params.threshold) run.record_match(*place, best, "fine");
    }
    record.finish();
  });
}

}  // namespace quillmer::engine_detail
