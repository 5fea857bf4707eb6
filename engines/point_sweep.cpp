#include "engines/point_sweep.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "engines/sweep_rules.h"

namespace quillmer::engine_detail {

namespace {

using Counter = ScanSink::Counter;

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

class PointSweepPlan final : public CoarseToFinePlan {
 public:
  PointSweepPlan(const SearchBounds& bounds, const ScanParams& params,
                 const PointSweepParams& sweep, PointProvider provider, const ResumePoint* from)
      : CoarseToFinePlan(from && from->pass == "fine", /*counts_no_coverage=*/true),
        params_(params),
        sweep_(sweep),
        provider_(std::move(provider)),
        near_(near_hit_threshold(params.threshold)) {
    known_ = replay(from);
    for (const LocationKey& key : known_.coarse_seen) checked_.insert(key);
    hits_ = std::move(known_.hits);
    grid_ = coarse_grid(bounds, sweep.coarse_spacing);
    // Keys of points asked by the run this one resumes are known again
    // without a note.
    const bool resume_fine = from && from->pass == "fine";
    const std::size_t asked = resume_fine                      ? grid_.size()
                              : from && from->pass == "coarse" ? resume_index(*from)
                                                               : 0;
    if (provider_.key_of == PointProvider::KeyOf::asked_point)
      for (std::size_t i = 0; i < asked && i < grid_.size(); ++i) first_visit(grid_[i]);
  }

  PassLayout lay_out() override {
    PassLayout layout;
    if (in_coarse_pass()) {
      layout.count = grid_.size();
      layout.counters = {{Counter::total_points, static_cast<std::int64_t>(grid_.size())}};
      return layout;
    }
    candidates_ = fine_candidates(hits_, sweep_, checked_, provider_.key_decimals);
    for (const LocationKey& key : known_.fine_seen) checked_.insert(key);
    layout.count = candidates_.size();
    layout.counters = {{Counter::total_fine_points, static_cast<std::int64_t>(candidates_.size())}};
    return layout;
  }

  // A covered place met again costs no image request; Baidu's places are
  // told apart before their probe.
  std::optional<ProviderRequest> lookup(std::size_t i) override {
    const GeoPoint& asked = point(i);
    if (provider_.key_of == PointProvider::KeyOf::asked_point && !first_visit(asked)) {
      repeated_.insert(i);
      return std::nullopt;
    }
    return provider_.lookup(asked);
  }

  CandidateViews located(std::size_t i, const HttpsResult* answer) override {
    CandidateViews out;
    if (repeated_.erase(i) || !answer) return out;
    std::optional<Place> place = provider_.locate(point(i), *answer);
    if (!place) {
      out.not_covered = true;
      return out;
    }
    const bool met_before =
        provider_.key_of == PointProvider::KeyOf::found_place && !first_visit(place->at);
    out.notes = std::exchange(notes_, {});
    if (met_before) return out;
    for (const Number& heading : headings())
      out.views.push_back(
          {provider_.view_url(*place, heading), Reply::image, 15, provider_.view_speaker});
    places_.emplace(i, *place);
    return out;
  }

  // The strictly best view: ties keep the earlier heading, and a score of 0
  // never displaces the start.
  Verdict judge(std::size_t i, const std::vector<ScoredView>& views) override {
    Verdict v;
    auto found = places_.find(i);
    if (found == places_.end()) return v;
    const Place place = found->second;
    places_.erase(found);
    Number best = Number::integer(0), heading = Number::integer(0);
    const ScoreMap* scores = nullptr;
    const std::vector<Number>& list = headings();
    for (std::size_t k = 0; k < views.size() && k < list.size(); ++k) {
      const auto& c = views[k].comparison;
      if (c && c->score.value() > best.value()) {
        best = c->score;
        heading = list[k];
        scores = &c->scores;
        v.pictured = k;
      }
    }
    const bool coarse = in_coarse_pass();
    if (std::any_of(views.begin(), views.end(), [](const ScoredView& s) { return s.comparison; })) {
      v.seen.emplace();
      v.seen->lat = place.at.lat.value();
      v.seen->lng = place.at.lng.value();
      v.seen->score = best.value();
    }
    if (best.value() >= params_.threshold) {
      MatchResult m;
      m.lat = place.at.lat;
      m.lng = place.at.lng;
      m.score = percent(best);
      m.heading = heading;
      if (scores) m.scores = percent(*scores);
      m.phase = coarse ? "coarse" : "fine";
      provider_.add_links(m, place);
      v.match = std::move(m);
    }
    if (coarse && (best.value() >= params_.threshold || best.value() >= near_)) {
      hits_.push_back(place.at);
      v.notes.push_back({{"hit", {place.at.lat.to_json(), place.at.lng.to_json()}}});
    }
    return v;
  }

  std::string provider_name() const override { return provider_.name; }

 private:
  bool found_near_hits() const override { return !hits_.empty(); }

  const GeoPoint& point(std::size_t i) const {
    return in_coarse_pass() ? grid_[i] : candidates_[i];
  }
  const std::vector<Number>& headings() const {
    return in_coarse_pass() ? provider_.coarse_headings : provider_.fine_headings;
  }

  bool first_visit(const GeoPoint& p) {
    const LocationKey key = location_key(p.lat.value(), p.lng.value(), provider_.key_decimals);
    if (!checked_.insert(key).second) return false;
    // A place found by a provider's answer is remembered for a resume, which
    // could not learn it again without asking.
    if (provider_.key_of == PointProvider::KeyOf::found_place)
      notes_.push_back(
          {{"seen", {key.first, key.second}}, {"pass", !in_coarse_pass() ? "fine" : "coarse"}});
    return true;
  }

  const ScanParams& params_;
  const PointSweepParams& sweep_;
  const PointProvider provider_;
  const double near_;
  Replay known_;
  std::vector<GeoPoint> hits_;  // centres of the fine pass, in the order found
  std::vector<GeoPoint> grid_, candidates_;
  std::set<LocationKey> checked_;  // location keys of every place examined
  std::vector<nlohmann::json> notes_;
  // Candidates in hand (several at once when a pass runs in parallel
  // slots): points met before, and the places whose views are fetched.
  std::set<std::size_t> repeated_;
  std::map<std::size_t, Place> places_;
};

}  // namespace

std::unique_ptr<ScanPlan> point_sweep_plan(const SearchBounds& bounds, const ScanParams& params,
                                           const PointSweepParams& sweep, PointProvider provider,
                                           const ResumePoint* from) {
  return std::make_unique<PointSweepPlan>(bounds, params, sweep, std::move(provider), from);
}

}  // namespace quillmer::engine_detail
