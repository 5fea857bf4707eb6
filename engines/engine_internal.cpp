#include "engines/engine_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/json_depth.h"
#include "platform/number.h"

namespace quillmer::engine_detail {

namespace {

std::string too_large(const char* what, std::int64_t count, const char* unit) {
  std::string n = count < 0 ? "more than " + std::to_string(kMaxPassItems) : std::to_string(count);
  return std::string(what) + " too large: " + n + " " + unit + " (limit " +
         std::to_string(kMaxPassItems) + ")";
}

}  // namespace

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

std::vector<GeoPoint> checked_grid(const SearchBounds& b, Number spacing_m) {
  const double spacing = spacing_m.value();
  if (!std::isfinite(spacing) || spacing <= 0)
    throw ScanFailure("Coarse spacing must be a positive number of metres");
  const double s = b.south.value(), w = b.west.value(), n = b.north.value(), e = b.east.value();
  if (!std::isfinite(s) || !std::isfinite(w) || !std::isfinite(n) || !std::isfinite(e))
    throw ScanFailure("Search box bounds must be finite numbers");
  const double mid = (s + n) / 2;
  if (!(mid > -90 && mid < 90)) throw ScanFailure("Search box latitude out of range");
  // An inverted box has no points; answering at once also spares the walk
  // over rows that would all be empty.
  if (s > n || w > e) return {};
  const std::int64_t count = count_grid_points(b, spacing, kMaxPassItems);
  if (count < 0 || count > kMaxPassItems)
    throw ScanFailure(too_large("Coarse grid", count, "points"));
  return grid_points(b, spacing);
}

namespace {

void check_fine_pass(const std::vector<std::pair<double, double>>& centres, Number radius_m,
                     Number spacing_m) {
  const double spacing = spacing_m.value(), radius = radius_m.value();
  if (!std::isfinite(spacing) || spacing <= 0)
    throw ScanFailure("Fine spacing must be a positive number of metres");
  if (!std::isfinite(radius)) throw ScanFailure("Fine radius must be a finite number of metres");
  if (radius < 0) return;  // every fine grid is empty
  std::int64_t total = 0;
  bool unbounded = false;
  for (const auto& [lat, lng] : centres) {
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
    throw ScanFailure(too_large("Fine pass", unbounded ? -1 : total, "points"));
}

}  // namespace

std::vector<GeoPoint> fine_candidates(const std::vector<std::pair<double, double>>& centres,
                                      Number radius_m, Number spacing_m,
                                      const std::set<LocationKey>& checked, int decimals) {
  check_fine_pass(centres, radius_m, spacing_m);
  std::vector<GeoPoint> candidates;
  std::set<LocationKey> seen;
  for (const auto& [clat, clng] : centres) {
    for (const GeoPoint& p : fine_points(clat, clng, radius_m.value(), spacing_m.value())) {
      const LocationKey k = location_key(p.lat.value(), p.lng.value(), decimals);
      if (checked.count(k) || !seen.insert(k).second) continue;
      candidates.push_back(p);
    }
  }
  return candidates;
}

}  // namespace quillmer::engine_detail
