// The rules the engines' sweeps share: how close a near-hit is, how scores
// are written, how places are told apart, when the result limit is reached,
// and the fine pass's candidates round the near-hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engines/scan_params.h"
#include "engines/scan_plan.h"
#include "engines/scan_sink.h"
#include "geo/geo.h"
#include "matching/compare.h"

namespace quillmer::engine_detail {

// "Fine pass too large: N <unit> (limit ...)", with "more than" the limit for
// a count that is unknown (negative) or beyond 64 bits.
std::string fine_pass_too_large(__int128 count, const char* unit);

// The candidate a resumed pass starts at.
inline std::size_t resume_index(const ResumePoint& from) {
  return from.next > 0 ? static_cast<std::size_t>(from.next) : 0;
}

// True once `count` results reach max_results.
bool reached(std::size_t count, Number max_results);

// max(0.3, threshold - 0.15).
double near_hit_threshold(double threshold);

// × 100, rounded to one decimal; an integer stays an integer.
Number percent(Number fraction);
ScoreMap percent(const ScoreMap& scores);

// A location rounded to `decimals` places; compares by value.
using LocationKey = std::pair<double, double>;
LocationKey location_key(double lat, double lng, int decimals);

// The fine pass's candidates: the fine grid round each centre, joined in
// order, keeping only points whose location key (at `decimals` places) is
// neither in `checked` nor met earlier in the list. Fails first, before
// building anything, when a centre (a place a provider reported) lies
// outside the grids' latitudes, or when the grids together would hold more
// than kMaxPassItems points.
std::vector<GeoPoint> fine_candidates(const std::vector<GeoPoint>& centres,
                                      const PointSweepParams& sweep,
                                      const std::set<LocationKey>& checked, int decimals);

// The two passes of a coarse-to-fine sweep: the coarse pass (a scan
// resumed in its fine pass goes straight there), then the fine pass when
// the coarse one found near-hits and the scan was not cancelled. A cancel
// in the coarse pass leaves the scan where it stood; max_results ends only
// the fine pass.
class CoarseToFinePlan : public ScanPlan {
 public:
  NextStep next(bool cancelled) final;

 protected:
  CoarseToFinePlan(bool resume_fine, bool counts_no_coverage)
      : resume_fine_(resume_fine), counts_no_coverage_(counts_no_coverage) {}
  // Whether the coarse pass found a place to look at closer.
  virtual bool found_near_hits() const = 0;
  // The pass in hand.
  bool in_coarse_pass() const { return stage_ == Stage::coarse; }

 private:
  enum class Stage { start, coarse, fine };
  NextStep fine_pass(bool sets_phase);

  const bool resume_fine_, counts_no_coverage_;
  Stage stage_ = Stage::start;
};

}  // namespace quillmer::engine_detail
