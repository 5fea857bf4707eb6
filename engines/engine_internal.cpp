#include "engines/engine_internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "matching/picture.h"
#include "platform/json_depth.h"
#include "platform/number.h"

namespace quillmer::engine_detail {

std::string fine_pass_too_large(__int128 count, const char* unit) {
  const std::string limit = std::to_string(kMaxPassItems);
  const std::string n = count < 0 || count > static_cast<__int128>(INT64_MAX)
                            ? "more than " + limit
                            : std::to_string(static_cast<std::int64_t>(count));
  return "Fine pass too large: " + n + " " + unit + " (limit " + limit + ")";
}

namespace {
thread_local const ScanSink* scan_on_this_thread = nullptr;
}  // namespace

ScanOnThisThread::ScanOnThisThread(const ScanSink& record) noexcept
    : previous_(scan_on_this_thread) {
  scan_on_this_thread = &record;
}

ScanOnThisThread::~ScanOnThisThread() { scan_on_this_thread = previous_; }

void fail_quietly(ScanSink& record, const std::string& message) noexcept {
  try {
    record.fail(message);
  } catch (...) {
    // The record could not take the message; there is nobody left to tell.
  }
}

void Pause::sleep() const {
  if (!(seconds_ > 0)) return;
  // A pause of decades is as good as forever; the cap keeps the conversion to
  // the clock's tick count from overflowing.
  const double s = std::min(seconds_, 1e9);
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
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

MatchPicture match_picture(const ScanSink& record, const Comparison& scored,
                           const ScanParams& params, const RgbImage& candidate) {
  MatchPicture picture;
  if (reached(record.result_count(), params.max_results)) return picture;
  picture.jpeg = match_picture_jpeg(candidate);
  picture.correspondences = scored.correspondences;
  return picture;
}

LocationKey location_key(double lat, double lng, int decimals) {
  return {round_decimals(lat, decimals), round_decimals(lng, decimals)};
}

HttpsOptions request_options(const EngineEnv& env, double timeout_seconds, Reply kind) {
  HttpsOptions o = env.https;
  const bool json = kind == Reply::json;
  o.timeout_seconds = timeout_seconds * env.timeout_scale;
  o.deadline_seconds = (json ? kJsonDeadlineSeconds : kImageDeadlineSeconds) * env.timeout_scale;
  o.max_body_bytes = json ? kJsonReplyBytes : kImageReplyBytes;
  if (const ScanSink* scan = scan_on_this_thread)
    o.cancelled = [scan] { return scan->is_cancelled(); };
  return o;
}

nlohmann::json parse_reply(std::string_view body) {
  if (!json_nesting_within(body)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string https_url(const std::string& host, const std::string& path_and_query) {
  return "https://" + host + path_and_query;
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

}  // namespace quillmer::engine_detail
