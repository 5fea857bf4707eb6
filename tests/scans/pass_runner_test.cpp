// The pass runner over the four engines' plans: a scan interrupted at any
// candidate of any pass (a match, a near-hit, a place met again, a point not
// covered, an image that does not come) carries on from its checkpoint to
// the very end an uninterrupted run reaches, asking the provider for
// exactly the requests that run made from that candidate on; and a stop of
// the service leaves a scan neither done nor failed, at its last
// checkpoint, with at most that candidate's requests made after it. The
// list of candidates scored comes out the same whichever way.
#include "scans/pass_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/modes.h"
#include "geo/geo.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;

// A sink that notes, at each checkpoint, where the run stood: its counters,
// matches, notes and how many requests the provider had seen.
class CheckpointSink : public RecordingSink {
 public:
  struct Mark {
    std::string pass;
    std::int64_t next;
    std::map<Counter, std::int64_t> counters;
    std::size_t results, notes, requests, seen;
  };
  explicit CheckpointSink(const FakeProvider& fake) : fake_(fake) {}
  std::vector<Mark> marks;
  // Raised at this checkpoint (its index in `marks`) when set.
  std::optional<std::size_t> stop_at;
  SharedFlag stopping;

  void checkpoint(std::string_view pass, std::int64_t next) override {
    RecordingSink::checkpoint(pass, next);
    marks.push_back({std::string(pass), next, counters, results.size(), remembered.size(),
                     fake_.requests().size(), seen.size()});
    if (stop_at && marks.size() - 1 == *stop_at) stopping = true;
  }
  bool is_stopping() const override { return stopping; }

 private:
  const FakeProvider& fake_;
};

struct EngineCase {
  const char* mode;
  SearchBounds bounds;
  ScanParams params;
  SweepParams sweep;
  std::function<void(FakeScenario&, const FakeProvider&)> scene;
};

std::vector<EngineCase> engine_cases() {
  std::vector<EngineCase> cases;
  PointRun points = point_params("k", {0, 90}, {0, 180});
  const PointSweepParams& point_sweep = points;
  const ScanParams& point_scan = points;

  // Street View: a match and a near-hit on the coarse grid, one panorama
  // that three grid points find (two of them met again), points without
  // coverage, and a match in the fine grid round the first.
  cases.push_back({"google", box(num(40.0), num(116.0), num(40.004), num(116.005)), point_scan,
                   point_sweep, [](FakeScenario& s, const FakeProvider&) {
                     s.panoramas.push_back(panorama_at(40.0, 116.0, 3, {{0, "match"}}));
                     s.panoramas.push_back(panorama_at(40.0018, 116.00235, 3, {{0, "near"}}));
                     s.panoramas.push_back(panorama_at(40.0040, 116.0050, 260, {{90, "near"}}));
                     s.panoramas.push_back(panorama_at(40.0000898, 116.0, 3, {{180, "match"}}));
                     s.panoramas.back().other_views = "near";
                   }});
  // Baidu: the same layout, told apart by the asked points.
  cases.push_back({"baidu", box(num(40.0), num(116.0), num(40.004), num(116.005)), point_scan,
                   point_sweep, [](FakeScenario& s, const FakeProvider&) {
                     s.baidu.push_back(baidu_spot_at(40.0, 116.0, 3, {{0, "match"}}));
                     s.baidu.push_back(baidu_spot_at(40.0018, 116.00235, 3, {{0, "near"}}));
                     s.baidu.push_back(baidu_spot_at(40.0000898, 116.0, 3, {{0, "match"}}));
                   }});
  // Satellite: a matching and a near coarse tile, one matching child, and a
  // tile that does not come.
  TileRun tiles;
  tiles.threshold = kThreshold;
  tiles.rate_limit = whole(0);
  tiles.coarse_zoom = 14;
  tiles.fine_zoom = 15;
  cases.push_back({"satellite", box(num(48.85), num(2.28), num(48.87), num(2.31)), tiles,
                   static_cast<const TileSweepParams&>(tiles),
                   [](FakeScenario& s, const FakeProvider&) {
                     const TileXY nw = tile_at(48.87, 2.28, 14);
                     s.tiles[{14, nw.x, nw.y}] = "match";
                     s.tiles[{14, nw.x + 1, nw.y + 1}] = "near";
                     s.tiles[{15, 2 * nw.x + 1, 2 * nw.y}] = "match";
                     s.tiles[{15, 2 * nw.x + 2, 2 * nw.y + 2}] = "match";
                     s.tiles[{14, nw.x, nw.y + 1}] = "missing";  // not a photo it has
                   }});
  // Mapillary: matches, a near one, one without a thumbnail and one whose
  // thumbnail does not come.
  ScanParams mapillary;
  mapillary.api_key = "k";
  mapillary.threshold = kThreshold;
  mapillary.rate_limit = whole(0);
  cases.push_back({"mapillary",
                   box(num(1.0), num(2.0), num(1.01), num(2.01)),
                   mapillary,
                   {},
                   [](FakeScenario& s, const FakeProvider& fake) {
                     const char* shown[] = {"match", "other", "near", "", "gone", "match"};
                     int n = 0;
                     for (const char* photo : shown) {
                       nlohmann::json r = {
                           {"id", "img" + std::to_string(n)},
                           {"computed_geometry",
                            {{"type", "Point"}, {"coordinates", {2.001 + n * 0.001, 1.005}}}}};
                       if (*photo) r["thumb_1024_url"] = fake.url(std::string("/photos/") + photo);
                       s.mapillary.push_back({1.005, 2.001 + n * 0.001, r});
                       ++n;
                     }
                   }});
  return cases;
}

class PassRunner : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  CheckpointSink run(const EngineCase& c, std::optional<std::size_t> stop_at = std::nullopt,
                     const CheckpointSink* from = nullptr, std::size_t mark = 0) {
    FakeScenario s = photo_scenario();
    c.scene(s, fake);
    fake.set_scenario(s);
    fake.clear_requests();
    CheckpointSink sink(fake);
    sink.stop_at = stop_at;
    if (from) {
      const CheckpointSink::Mark& m = from->marks[mark];
      sink.phase = m.pass;
      sink.counters = m.counters;
      sink.results.assign(from->results.begin(), from->results.begin() + m.results);
      sink.seen.assign(from->seen.begin(), from->seen.begin() + m.seen);
      sink.resume_from =
          ResumePoint{m.pass, m.next,
                      std::vector<nlohmann::json>(from->remembered.begin(),
                                                  from->remembered.begin() + m.notes)};
    }
    run_scan(sink, reference(), c.mode, c.bounds, c.params, c.sweep, fake.env());
    return sink;
  }

  FakeProvider fake;
};

TEST_F(PassRunner, ResumesFromEveryCandidateToTheSameEnd) {
  for (const EngineCase& c : engine_cases()) {
    SCOPED_TRACE(c.mode);
    const CheckpointSink whole_run = run(c);
    const std::vector<std::string> asked = fake.requests();
    ASSERT_TRUE(whole_run.completed);
    ASSERT_FALSE(whole_run.results.empty());
    // Every candidate scored is seen, the matches among them.
    ASSERT_GT(whole_run.seen.size(), whole_run.results.size());
    ASSERT_GT(
        whole_run[C::no_coverage] + (whole_run[C::images_fetched] - whole_run[C::images_compared]),
        0)
        << "the scene has candidates that show nothing";
    std::set<std::string> passes;
    for (const auto& m : whole_run.marks) passes.insert(m.pass);
    // Coarse and fine; Mapillary's search and its comparing.
    ASSERT_EQ(passes.size(), 2u);

    for (std::size_t k = 0; k < whole_run.marks.size(); ++k) {
      const CheckpointSink::Mark& m = whole_run.marks[k];
      SCOPED_TRACE(m.pass + " candidate " + std::to_string(m.next));
      const CheckpointSink resumed = run(c, std::nullopt, &whole_run, k);
      EXPECT_EQ(resumed.result_texts(), whole_run.result_texts());
      EXPECT_EQ(resumed.seen, whole_run.seen);
      EXPECT_EQ(resumed.counters, whole_run.counters);
      EXPECT_TRUE(resumed.completed);
      EXPECT_EQ(resumed.error, whole_run.error);
      const std::vector<std::string> again = fake.requests();
      EXPECT_EQ(again, std::vector<std::string>(asked.begin() + m.requests, asked.end()));
    }
  }
}

TEST_F(PassRunner, AStopLeavesTheScanAtItsLastCheckpoint) {
  for (const EngineCase& c : engine_cases()) {
    SCOPED_TRACE(c.mode);
    const CheckpointSink whole_run = run(c);
    const std::vector<std::string> asked = fake.requests();
    for (std::size_t k = 0; k < whole_run.marks.size(); ++k) {
      SCOPED_TRACE("stopped at checkpoint " + std::to_string(k));
      const CheckpointSink stopped = run(c, k);
      EXPECT_FALSE(stopped.completed);
      EXPECT_FALSE(stopped.error);
      ASSERT_EQ(stopped.marks.size(), k + 1);
      EXPECT_EQ(stopped.marks.back().pass, whole_run.marks[k].pass);
      EXPECT_EQ(stopped.marks.back().next, whole_run.marks[k].next);
      // What was asked after the checkpoint is the start of what the whole
      // run asked for that candidate.
      const std::vector<std::string> made = fake.requests();
      ASSERT_LE(made.size(), asked.size());
      EXPECT_TRUE(std::equal(made.begin(), made.end(), asked.begin()));
      const std::size_t next_mark =
          k + 1 < whole_run.marks.size() ? whole_run.marks[k + 1].requests : asked.size();
      EXPECT_LE(made.size(), next_mark);
    }
  }
}

}  // namespace
}  // namespace quillmer::testing
