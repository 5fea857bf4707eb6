// What the engine tests share: a scan record that remembers every call made
// on it, and the photographs the fake provider serves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engines/modes.h"
#include "engines/providers.h"
#include "matching/compare.h"
#include "platform/codec.h"
#include "platform/number.h"
#include "scans/pass_runner.h"
#include "tests/support/fake_provider.h"

namespace quillmer::testing {

// A flag the scan's slots read while the thread that runs the scan raises
// it; copied with the sink that holds it.
class SharedFlag {
 public:
  SharedFlag() = default;
  SharedFlag(const SharedFlag& other) : v_(other.v_.load()) {}
  SharedFlag& operator=(bool raised) {
    v_.store(raised);
    return *this;
  }
  operator bool() const { return v_.load(); }  // NOLINT: reads as the bool it holds

 private:
  std::atomic<bool> v_{false};
};

// The record as an engine writes it, with every call kept in order as one
// event: "phase coarse", "scanned=3", "+images_fetched", "result",
// "completed", "error <message>", "notice <message>".
class RecordingSink : public ScanSink {
 public:
  std::vector<std::string> events;
  std::string phase = "starting";
  std::map<Counter, std::int64_t> counters;
  std::vector<MatchResult> results;
  std::vector<MatchPicture> pictures;  // one per result
  bool completed = false;
  std::optional<std::string> error;
  // Read by the scan's slots too.
  SharedFlag cancelled;
  // Called after each event; may raise `cancelled`.
  std::function<void(RecordingSink&, const std::string&)> on_event;

  std::int64_t operator[](Counter c) const {
    auto it = counters.find(c);
    return it == counters.end() ? 0 : it->second;
  }

  void set_phase(std::string_view p) override {
    phase = p;
    note("phase " + phase);
  }
  void set(Counter c, std::int64_t v) override {
    counters[c] = v;
    note(std::string(counter_name(c)) + "=" + std::to_string(v));
  }
  void bump(Counter c) override {
    ++counters[c];
    note(std::string("+") + counter_name(c));
  }
  void append_result(MatchResult r, MatchPicture p = {}) override {
    results.push_back(std::move(r));
    pictures.push_back(std::move(p));
    note("result");
  }
  std::size_t result_count() const override { return results.size(); }
  std::vector<SeenCandidate> seen;  // every candidate scored, in order
  void see(const SeenCandidate& c) override {
    seen.push_back(c);
    note("seen " + std::to_string(c.score));
  }
  bool is_cancelled() const override { return cancelled; }
  void finish() override {
    phase = "done";
    note("phase done");
    completed = true;
    note("completed");
  }
  void fail(const std::string& message) override {
    error = message;
    note("error " + message);
    phase = "error";
    note("phase error");
  }
  // Stopped by the provider: failed, and resumable.
  bool halted = false, key_refused = false;
  void halt(const std::string& message, bool refused) override {
    halted = true;
    key_refused = refused;
    fail(message);
  }
  void set_notice(const std::string& message) override {
    error = message;
    note("notice " + message);
  }

  // Resuming: the marks and notes are kept apart from the events, and a test
  // sets resume_from to run an engine from a checkpoint.
  std::vector<std::pair<std::string, std::int64_t>> checkpoints;
  std::vector<nlohmann::json> remembered;
  std::optional<ResumePoint> resume_from;
  void checkpoint(std::string_view pass, std::int64_t next) override {
    checkpoints.emplace_back(std::string(pass), next);
  }
  void remember(nlohmann::json entry) override { remembered.push_back(std::move(entry)); }
  const ResumePoint* resume_point() const override { return resume_from ? &*resume_from : nullptr; }

  // Events other than the per-item counters, for checking the outline of a run.
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("phase", 0) == 0 || e.rfind("total", 0) == 0 || e == "completed" ||
          e.rfind("error", 0) == 0 || e.rfind("notice", 0) == 0)
        out.push_back(e);
    return out;
  }

  // Each result as its JSON text.
  std::vector<std::string> result_texts() const {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(json_text(to_json(r)));
    return out;
  }

 private:
  void note(const std::string& e) {
    events.push_back(e);
    if (on_event) on_event(*this, e);
  }
};

// A RecordingSink whose cancel flag may be read on other threads (a scan's
// parallel slots) or raised from one.
class SharedSink : public RecordingSink {
 public:
  // Cancels as a user does: the flag, and the token that wakes the scan's waits.
  void raise() {
    cancelled = true;
    stop_.request_stop();
  }
  std::stop_token stop_token() const override { return stop_.get_token(); }

 private:
  std::stop_source stop_;
};

// Raises the cancel flag once `event` has been recorded.
inline std::function<void(RecordingSink&, const std::string&)> cancel_after(std::string event) {
  return [event](RecordingSink& s, const std::string& e) {
    if (e == event) s.cancelled = true;
  };
}

// Served photos: "match" is the reference photo itself, "near" the same
// scene in grey, "other" an unrelated photograph. With kThreshold a match
// scores at or above it, "near" is a near-hit only, "other" neither.
inline constexpr double kThreshold = 0.85;

struct Photos {
  RgbImage ref;
  std::map<std::string, std::string> bytes;
  std::map<std::string, Comparison> scored;  // against the reference, default weights
};

inline const Photos& photos() {
  static const Photos p = [] {
    Photos out;
    const std::string dir = std::string(QUILLMER_TEST_DATA_DIR) + "/photos/";
    const std::map<std::string, std::string> files = {
        {"match", "match_256.jpg"}, {"near", "grey.jpg"}, {"other", "other_256.jpg"}};
    for (const auto& [name, file] : files) out.bytes[name] = read_file(dir + file);
    const auto& m = out.bytes["match"];
    out.ref =
        decode_image(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())).value();
    for (const auto& [name, body] : out.bytes) {
      auto img =
          decode_image(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      out.scored[name] = compare_images(out.ref, img.value(), Weights{});
    }
    return out;
  }();
  return p;
}

// The reference photo as the engines take it.
inline const PreparedReference& reference() {
  static const PreparedReference r(photos().ref);
  return r;
}

// Checks once that the photos score where the tests need them.
inline void expect_photo_scores() {
  const Photos& p = photos();
  ASSERT_GE(p.scored.at("match").score.value(), kThreshold);
  ASSERT_LT(p.scored.at("near").score.value(), kThreshold);
  ASSERT_GE(p.scored.at("near").score.value(), kThreshold - 0.15);
  ASSERT_LT(p.scored.at("other").score.value(), kThreshold - 0.15);
}

// "score":..,"scores":{..} of a served photo's match, as JSON text.
inline std::string score_fields(const std::string& photo) {
  const Comparison& c = photos().scored.at(photo);
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [k, v] : c.scores) s[k] = round_decimals(v * Number::integer(100), 1).to_json();
  std::string scores = json_text(s);
  return "\"score\":" + number_text(round_decimals(c.score * Number::integer(100), 1)) +
         ",\"scores\":" + scores;
}

// A scenario with the three photos and "other" for anything unnamed.
inline FakeScenario photo_scenario() {
  FakeScenario s;
  s.photos = photos().bytes;
  s.default_photo = "other";
  return s;
}

// The parameters of a Street View or Baidu run, both halves in one: it is
// passed as the params and as the sweep.
struct PointRun : ScanParams, PointSweepParams {};

// A satellite run's, as PointRun.
struct TileRun : ScanParams, TileSweepParams {};

// Parameters of a Street View or Baidu run without pauses: a 200 m coarse
// grid, then fine points 10 m apart within 10 m of each hit.
inline PointRun point_params(std::string key, std::vector<std::int64_t> coarse_headings,
                             std::vector<std::int64_t> fine_headings) {
  auto numbers = [](const std::vector<std::int64_t>& v) {
    std::vector<Number> out;
    for (auto h : v) out.push_back(Number::integer(h));
    return out;
  };
  PointRun p;
  p.api_key = std::move(key);
  p.threshold = kThreshold;
  p.rate_limit = Number::integer(0);
  p.coarse_spacing = Number::integer(200);
  p.fine_spacing = Number::integer(10);
  p.fine_radius = Number::integer(10);
  p.coarse_headings = numbers(coarse_headings);
  p.fine_headings = numbers(fine_headings);
  return p;
}

// Coverage of everything within reach_m of (lat, lng), showing the named
// photo at each listed heading: a Street View panorama or a Baidu spot.
template <class Coverage>
Coverage coverage_at(double lat, double lng, double reach_m, std::map<double, std::string> views) {
  Coverage c;
  c.lat = lat;
  c.lng = lng;
  c.reach_m = reach_m;
  c.views = std::move(views);
  return c;
}
inline FakeScenario::Panorama panorama_at(double lat, double lng, double reach_m,
                                          std::map<double, std::string> views = {}) {
  return coverage_at<FakeScenario::Panorama>(lat, lng, reach_m, std::move(views));
}
inline FakeScenario::BaiduSpot baidu_spot_at(double lat, double lng, double reach_m,
                                             std::map<double, std::string> views = {}) {
  return coverage_at<FakeScenario::BaiduSpot>(lat, lng, reach_m, std::move(views));
}

inline SearchBounds box(Number s, Number w, Number n, Number e) { return {s, w, n, e}; }
inline Number num(double v) { return Number::real(v); }
inline Number whole(std::int64_t v) { return Number::integer(v); }

// Requests whose path+query starts with `prefix`.
inline std::vector<std::string> starting_with(const std::vector<std::string>& log,
                                              const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : log)
    if (r.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

}  // namespace quillmer::testing
