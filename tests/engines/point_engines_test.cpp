// The coarse-to-fine outcomes that the Street View and Baidu engines share.
#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "geo/geo.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;

struct PointEngine {
  const char* name;
  // Coverage at (lat, lng) only, showing `photo` at heading 0 and "other"
  // elsewhere.
  void (*cover)(FakeScenario&, double lat, double lng, const std::string& photo);
};

void cover_google(FakeScenario& s, double lat, double lng, const std::string& photo) {
  s.panoramas.push_back(panorama_at(lat, lng, 3));
  s.panoramas.back().views[0] = photo;
}

void cover_baidu(FakeScenario& s, double lat, double lng, const std::string& photo) {
  s.baidu.push_back(baidu_spot_at(lat, lng, 3));
  s.baidu.back().views[0] = photo;
}

PointRun point_params() { return testing::point_params("k", {0, 90, 180, 270}, {0, 180}); }

struct Outcome {
  const char* name;
  SearchBounds bounds;
  const char* photo;  // at the single coarse point
  std::function<void(PointRun&, RecordingSink&)> setup;
  std::vector<std::string> outline;
  std::int64_t scanned, fine_scanned;
  std::size_t results;
  bool completed;
};

void PrintTo(const PointEngine& e, std::ostream* os) { *os << e.name; }

class PointEngines : public ::testing::TestWithParam<PointEngine> {
 protected:
  void SetUp() override { expect_photo_scores(); }
  FakeProvider fake;
};

TEST_P(PointEngines, EndEachWayTheirPassesAllow) {
  const SearchBounds here = box(num(40.0), num(116.0), num(40.0), num(116.0));
  const std::vector<std::string> coarse_only = {"phase coarse", "total_points=1", "phase done",
                                                "completed"};
  const std::vector<std::string> both_passes = {"phase coarse", "total_points=1",
                                                "phase fine",   "total_fine_points=8",
                                                "phase done",   "completed"};
  auto fail_in_fine = [](const std::string& message) {
    return std::vector<std::string>{"phase coarse", "total_points=1", "phase fine",
                                    "error " + message, "phase error"};
  };
  const std::string fine_too_large =
      "Fine pass too large: " + std::to_string(count_fine_points(40.0, 116.0, 1000, 1)) +
      " points (limit 1000000)";
  // clang-format off
  const Outcome cases[] = {
      {"inverted box: no points, no requests", box(num(40.1), num(116.0), num(40.0), num(116.0)),
       "match", nullptr,
       {"phase coarse", "total_points=0", "phase done", "completed"}, 0, 0, 0, true},
      {"nothing close: no fine pass", here, "other", nullptr, coarse_only, 1, 0, 0, true},
      {"a match seeds the fine pass", here, "match", nullptr, both_passes, 1, 8, 1, true},
      {"a near-hit seeds it too", here, "near", nullptr, both_passes, 1, 8, 0, true},
      {"cancel before the first point", here, "match",
       [](PointRun&, RecordingSink& s) { s.cancelled = true; },
       {"phase coarse", "total_points=1"}, 0, 0, 0, false},
      {"cancel between the passes", here, "match",
       [](PointRun&, RecordingSink& s) { s.on_event = cancel_after("result"); },
       coarse_only, 1, 0, 1, true},
      {"cancel before a fine candidate", here, "match",
       [](PointRun&, RecordingSink& s) { s.on_event = cancel_after("fine_scanned=2"); },
       both_passes, 1, 2, 1, true},
      {"max_results reached in the coarse pass", here, "match",
       [](PointRun& p, RecordingSink&) { p.max_results = whole(1); },
       both_passes, 1, 0, 1, true},
      {"a fine pass past the limit", here, "match",
       [](PointRun& p, RecordingSink&) { p.fine_radius = whole(1000); p.fine_spacing = whole(1); },
       fail_in_fine(fine_too_large), 1, 0, 1, false},
  };
  // clang-format on
  const PointEngine& engine = GetParam();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario s = photo_scenario();
    engine.cover(s, 40.0, 116.0, c.photo);
    fake.set_scenario(s);
    fake.clear_requests();
    PointRun p = point_params();
    RecordingSink sink;
    if (c.setup) c.setup(p, sink);
    run_scan(sink, reference(), engine.name, c.bounds, p, p, fake.env());
    EXPECT_EQ(sink.outline(), c.outline);
    EXPECT_EQ(sink[C::scanned], c.scanned);
    EXPECT_EQ(sink[C::fine_scanned], c.fine_scanned);
    EXPECT_EQ(sink.results.size(), c.results);
    EXPECT_EQ(sink.completed, c.completed);
    if (c.scanned == 0) {
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, PointEngines,
                         ::testing::Values(PointEngine{"google", &cover_google},
                                           PointEngine{"baidu", &cover_baidu}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmer::testing
