// Pieces shared by the engines: the failure guard, the pause, the result
// limit, score scaling, location keys, the fine pass's candidates and the
// best view over a heading list.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/engine.h"
#include "engines/engines.h"
#include "matching/compare.h"
#include "matching/fetch.h"

namespace quillmer::engine_detail {

// Thrown inside a guard for a failure with a message of our own.
struct ScanFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "Fine pass too large: N <unit> (limit ...)", with "more than" the limit for
// a count that is unknown (negative) or beyond 64 bits.
std::string fine_pass_too_large(__int128 count, const char* unit);

void fail_quietly(ScanSink& record, const std::string& message) noexcept;

// Marks `record` as the scan running on this thread while it lives, so that
// request_options can tie every provider request to the scan's cancel flag
// without each engine handing the record down to its requests.
class ScanOnThisThread {
 public:
  explicit ScanOnThisThread(const ScanSink& record) noexcept;
  ~ScanOnThisThread();
  ScanOnThisThread(const ScanOnThisThread&) = delete;
  ScanOnThisThread& operator=(const ScanOnThisThread&) = delete;

 private:
  const ScanSink* previous_;
};

// Runs body; any exception becomes record.fail(message). Nothing escapes.
// Requests made inside end early once the record is cancelled.
template <class Body>
void guarded(ScanSink& record, Body&& body) noexcept {
  const ScanOnThisThread scan(record);
  try {
    body();
  } catch (const std::exception& e) {
    fail_quietly(record, e.what());
  } catch (...) {
    fail_quietly(record, "Unexpected failure");
  }
}

// rate_limit milliseconds as seconds; sleep() does nothing at 0 or below.
class Pause {
 public:
  explicit Pause(Number rate_limit_ms) : seconds_(rate_limit_ms.value() / 1000.0) {}
  void sleep() const;
  double seconds() const { return seconds_; }

 private:
  double seconds_;
};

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

// The picture handed over with a match found in `candidate`, with the
// correspondences of its comparison when the geometry measure ran.
// None once the scan holds max_results matches: a coarse pass may go past
// that limit, its pictures stop there, so a scan keeps at most max_results
// of them.
MatchPicture match_picture(const ScanSink& record, const Comparison& scored,
                           const ScanParams& params, const RgbImage& candidate);

// A location rounded to `decimals` places; compares by value.
using LocationKey = std::pair<double, double>;
LocationKey location_key(double lat, double lng, int decimals);

// What a provider reply holds; its body ceiling and whole-transfer deadline
// follow from that.
enum class Reply { json, image };
inline constexpr std::size_t kJsonReplyBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kImageReplyBytes = 16u * 1024 * 1024;
inline constexpr double kJsonDeadlineSeconds = 60;
inline constexpr double kImageDeadlineSeconds = 120;

// Client options for one request: the environment's trust store and allowed
// peers, the time-out and the reply kind's deadline scaled by the
// environment, the kind's body ceiling, and, inside a guard, the running
// scan's cancel flag.
HttpsOptions request_options(const EngineEnv& env, double timeout_seconds,
                             Reply kind = Reply::image);

// A provider reply body as JSON: discarded when it does not parse or nests
// deeper than kMaxJsonDepth (the engines copy and compare parts of replies,
// which recurses once per level). Never throws.
nlohmann::json parse_reply(std::string_view body);

// "https://" + host + path_and_query.
std::string https_url(const std::string& host, const std::string& path_and_query);

// The fine pass's candidates: the fine grid round each centre, joined in
// order, keeping only points whose location key (at `decimals` places) is
// neither in `checked` nor met earlier in the list. Fails first, before
// building anything, when a centre (a place a provider reported) lies
// outside the grids' latitudes, or when the grids together would hold more
// than kMaxPassItems points.
std::vector<GeoPoint> fine_candidates(const std::vector<GeoPoint>& centres,
                                      const PointSweepParams& sweep,
                                      const std::set<LocationKey>& checked, int decimals);

// The best view of a place over a heading list: its comparison (score 0
// while none scored above 0), heading and image.
struct BestView : Comparison {
  Number heading = Number::integer(0);
  RgbImage image;  // the view that scored best; empty while none scored above 0
};

// Fetches each heading's view (images_fetched + 1 each), keeps the strictly
// best score, pausing after every attempt.
// Ties keep the earlier heading, and a score of 0 never displaces the start.
template <class UrlFor>
BestView best_of_headings(ScanSink& record, const PreparedReference& ref, const Weights& weights,
                          const std::vector<Number>& headings, const HttpsOptions& image_options,
                          const Pause& pause, UrlFor&& url_for) {
  BestView best;
  for (const Number& heading : headings) {
    std::optional<RgbImage> view = fetch_image(url_for(heading), image_options);
    record.bump(ScanSink::Counter::images_fetched);
    if (view) {
      Comparison c = compare_images(ref, *view, weights);
      if (c.score.value() > best.score.value()) {
        static_cast<Comparison&>(best) = std::move(c);
        best.heading = heading;
        best.image = std::move(*view);
      }
    }
    pause.sleep();
  }
  return best;
}

}  // namespace quillmer::engine_detail
