#include "engines/sweep_rules.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engines/scan_plan.h"
#include "platform/number.h"

namespace quillmer::engine_detail {

std::string fine_pass_too_large(__int128 count, const char* unit) {
  const std::string limit = std::to_string(kMaxPassItems);
  const std::string n = count < 0 || count > static_cast<__int128>(INT64_MAX)
                            ? "more than " + limit
                            : std::to_string(static_cast<std::int64_t>(count));
  return "Fine pass too large: " + n + " " + unit + " (limit " + limit + ")";
}

bool reached(std::size_t count, Number max_results) {
  if (max_results.is_integer()) return static_cast<std::int64_t>(count) >= max_results.as_integer();
  return static_cast<double>(count) >= max_results.value();
}

double near_hit_threshold(double threshold) { return std::max(0.3, threshold - 0.15); }

Number percent(Number fraction) { return round_decimals(fraction * Number::integer(100), 1); }

ScoreMap percent(const ScoreMap& scores) {
  ScoreMap out;
  out.reserve(scores.size());
  for (const auto& [name, value] : scores) out.emplace_back(name, percent(value));
  return out;
}

LocationKey location_key(double lat, double lng, int decimals) {
  return {round_decimals(lat, decimals), round_decimals(lng, decimals)};
}

namespace {

// Fails unless every centre has fine grids and they hold kMaxPassItems points
// or fewer together.
void check_fine_pass(const std::vector<GeoPoint>& centres, double radius, double spacing) {
  if (radius < 0) return;  // every fine grid is empty
  std::int64_t total = 0;
  bool unbounded = false;
  for (const GeoPoint& c : centres) {
    const double lat = c.lat.value(), lng = c.lng.value();
    if (!(lat > -90 && lat < 90) || !std::isfinite(lng))
      throw ScanFailure("Fine pass centre out of range");
    // With radius >= 0 every grid has at least one row and one column, so an
    // axis longer than the limit alone makes the grid too large.
    const std::int64_t n = count_fine_points(lat, lng, radius, spacing, kMaxPassItems);
    if (n < 0) {
      unbounded = true;
      break;
    }
    total += n;
  }
  if (unbounded || total > kMaxPassItems)
    throw ScanFailure(fine_pass_too_large(unbounded ? -1 : total, "points"));
}

}  // namespace

std::vector<GeoPoint> fine_candidates(const std::vector<GeoPoint>& centres,
                                      const PointSweepParams& sweep,
                                      const std::set<LocationKey>& checked, int decimals) {
  const double radius = sweep.fine_radius.value(), spacing = sweep.fine_spacing.value();
  check_fine_pass(centres, radius, spacing);
  std::vector<GeoPoint> candidates;
  std::set<LocationKey> seen;
  for (const GeoPoint& c : centres) {
    for (const GeoPoint& p : fine_points(c.lat.value(), c.lng.value(), radius, spacing)) {
      const LocationKey k = location_key(p.lat.value(), p.lng.value(), decimals);
      if (checked.count(k) || !seen.insert(k).second) continue;
      candidates.push_back(p);
    }
  }
  return candidates;
}

NextStep CoarseToFinePlan::next(bool cancelled) {
  switch (stage_) {
    case Stage::start:
      if (resume_fine_) return fine_pass(/*sets_phase=*/false);
      stage_ = Stage::coarse;
      return PassHead{.name = "coarse",
                      .progress = ScanSink::Counter::scanned,
                      .stops_at_max_results = false,
                      .cancel_ends_pass = false,
                      .counts_no_coverage = counts_no_coverage_};
    case Stage::coarse:
      if (!found_near_hits() || cancelled) return Finish{};
      return fine_pass(/*sets_phase=*/true);
    case Stage::fine:
      break;
  }
  return Finish{};
}

NextStep CoarseToFinePlan::fine_pass(bool sets_phase) {
  stage_ = Stage::fine;
  return PassHead{
      .name = "fine", .sets_phase = sets_phase, .progress = ScanSink::Counter::fine_scanned};
}

}  // namespace quillmer::engine_detail
