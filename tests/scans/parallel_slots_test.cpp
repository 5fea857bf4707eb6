// Scans in parallel slots end exactly as scans of one slot: the same record
// writes in the same order (phases, counters, matches, notes, checkpoints),
// whatever the order the provider's answers come back in, with failures,
// throttling, max_results and a cancel in each pass. The slots keep their
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Engine {
  const char* name;
  SearchBounds bounds;
  ScanParams params;
  SweepParams sweep;
  std::function<void(FakeScenario&, FakeProvider&)> scene;
  const char* first_pass;  // a cancel comes after the first match of each pass
  bool fine_pass;
};

std::vector<Engine> engines() {
  std::vector<Engine> out;
  {
    ScanParams p;
    p.api_key = "tok";
    p.threshold = kThreshold;
    p.rate_limit = whole(0);
    out.push_back(
        {"mapillary",
         box(num(1.0), num(2.0), num(1.01), num(2.01)),
         p,
         {},
         [](FakeScenario& s, FakeProvider& f) {
           for (int i = 0; i < 24; ++i) {
             const std::string id = std::to_string(500 + i);
             s.mapillary.push_back(
                 {1.005,
                  2.005,
                  {{"id", id},
                   {"thumb_1024_url",
                    f.url(std::string("/photos/") + (i % 5 == 2 ? "match" : "other") + "?i=" + id)},
                   {"computed_geometry",
                    {{"type", "Point"}, {"coordinates", {2.005, 1.0 + i * 0.0004}}}}}});
           }
         },
         "comparing",
         false});
  }
  const SearchBounds box6 = box(num(40.0), num(116.0), num(40.006), num(116.006));
  {
    PointRun p = point_params("k", {0, 90}, {90, 270});
    p.fine_spacing = whole(30);
    p.fine_radius = whole(60);
    out.push_back({"google", box6, p, static_cast<PointSweepParams>(p),
                   [](FakeScenario& s, FakeProvider&) {
                     for (double lat : {40.0018, 40.0036, 40.0054})
                       for (double lng : {116.0, 116.0024, 116.0047}) {
                         s.panoramas.push_back(panorama_at(lat, lng, 40));
                         s.panoramas.back().views[90] =
                             lat == 40.0036 && lng == 116.0024 ? "match" : "near";
                       }
                     for (double lng : {116.0024 - 0.000352, 116.0024 + 0.000352}) {
                       s.panoramas.push_back(panorama_at(40.0036, lng, 12));
                       s.panoramas.back().other_views = "match";
                     }
                   },
                   "coarse", true});
    out.push_back({"baidu", box6, p, static_cast<PointSweepParams>(p),
                   [](FakeScenario& s, FakeProvider&) {
                     for (double lat : {40.0018, 40.0036, 40.0054}) {
                       s.baidu.push_back(baidu_spot_at(lat, 116.0024, 40));
                       s.baidu.back().views[90] = lat == 40.0036 ? "match" : "other";
                     }
                   },
                   "coarse", true});
  }
  {
    TileRun p;
    p.threshold = kThreshold;
    p.rate_limit = whole(0);
    p.source = "esri";
    p.coarse_zoom = 14;
    p.fine_zoom = 16;
    out.push_back({"satellite", box(num(48.82), num(2.25), num(48.90), num(2.35)), p,
                   static_cast<TileSweepParams>(p),
                   [](FakeScenario& s, FakeProvider&) {
                     s.default_photo = "other";
                     s.tiles[{14, 8296, 5636}] = "match";
                     for (std::int64_t x = 33184; x < 33188; x += 2)
                       s.tiles[{16, x, 22545}] = "match";
                   },
                   "coarse", true});
  }
  return out;
}

// Everything a run wrote, in order.
struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> results;
  std::vector<std::pair<std::string, std::int64_t>> checkpoints;
  std::vector<json> remembered;
  std::map<C, std::int64_t> counters;
  std::optional<std::string> error;
  std::size_t requests = 0;
  long connections = 0;
};

class ParallelSlots : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  // One run of the engine with `parallel` slots against a provider that
  // answers each request after a delay of its own (a fixed seed: the same
  // request waits as long in every run), and, when `rough`, throttles some
  // requests once and fails a few for good.
  Outcome run(const Engine& e, int parallel, bool rough, std::optional<Number> max_results,
              const std::string& cancel_in_pass) {
    FakeScenario s = photo_scenario();
    s.default_photo.clear();
    e.scene(s, fake);
    auto asked = std::make_shared<std::map<std::string, int>>();
    auto mu = std::make_shared<std::mutex>();
    s.intercept = [this, rough, asked, mu](const Request& req, Response& res) {
      std::string key = req.path;
      for (const auto& [k, v] : req.params) key += "&" + k + "=" + v;
      const std::size_t h = std::hash<std::string>{}(key);
      int times;
      {
        std::lock_guard lock(*mu);
        times = ++(*asked)[key];
      }
      fake.hold(std::chrono::milliseconds(h % 23));
      if (!rough || req.path == "/images") return false;
      if (h % 11 == 3) {
        res.status = 503;
        res.set_content("busy", "text/plain");
        return true;
      }
      if (h % 7 == 1 && times == 1) {
        res.status = 429;
        res.set_header("Retry-After", "0");
        res.set_content("{}", "application/json");
        return true;
      }
      return false;
    };
    fake.set_scenario(s);
    fake.clear_requests();
    const long before = fake.connections();

    ScanParams params = e.params;
    params.parallel = parallel;
    if (max_results) params.max_results = *max_results;
    SharedSink sink;
    // Raised as the pass's first match is recorded: a moment when a scan of
    // one slot has no request in flight, so that both stop at the same
    // candidate.
    if (!cancel_in_pass.empty())
      sink.on_event = [pass = "phase " + cancel_in_pass, in = false](
                          RecordingSink& r, const std::string& seen) mutable {
        if (seen == pass) in = true;
        if (in && seen == "result") static_cast<SharedSink&>(r).raise();
      };
    run_scan(sink, reference(), e.name, e.bounds, params, e.sweep, fake.env());
    Outcome out;
    out.events = sink.events;
    out.results = sink.result_texts();
    out.checkpoints = sink.checkpoints;
    out.remembered = sink.remembered;
    out.counters = sink.counters;
    out.error = sink.error;
    out.requests = fake.requests().size();
    out.connections = fake.connections() - before;
    return out;
  }

  FakeProvider fake;
};

TEST_F(ParallelSlots, EveryEngineEndsAsWithOneSlot) {
  struct Variant {
    const char* name;
    bool rough;
    std::optional<Number> max_results;
    int cancel;  // 0: none, 1: in the first pass, 2: in the fine pass
  };
  const Variant variants[] = {
      {"plain", false, std::nullopt, 0},
      {"failures and throttling", true, std::nullopt, 0},
      {"max_results 2", false, whole(2), 0},
      {"cancel in the first pass", true, std::nullopt, 1},
      {"cancel in the fine pass", false, std::nullopt, 2},
  };
  for (const Engine& e : engines()) {
    for (const Variant& v : variants) {
      const std::string cancel = v.cancel == 1 ? e.first_pass : v.cancel == 2 ? "fine" : "";
      if (v.cancel == 2 && !e.fine_pass) continue;
      SCOPED_TRACE(std::string(e.name) + ", " + v.name);
      const Outcome one = run(e, 1, v.rough, v.max_results, cancel);
      if (!v.cancel && !v.rough) {
        ASSERT_FALSE(one.results.empty()) << "the scene must match";
      }
      if (!v.cancel) {
        EXPECT_EQ(one.error, std::nullopt);
      }
      for (int n : {3, 8}) {
        SCOPED_TRACE("parallel " + std::to_string(n));
        const Outcome many = run(e, n, v.rough, v.max_results, cancel);
        EXPECT_EQ(many.results, one.results);
        EXPECT_EQ(many.checkpoints, one.checkpoints);
        EXPECT_EQ(many.remembered, one.remembered);
        EXPECT_EQ(many.error, one.error);
        if (!v.max_results) {
          EXPECT_EQ(many.events, one.events);
          continue;
        }
        // Downloads in flight when max_results is reached are dropped,
        // and counted as fetched: the one difference allowed.
        auto without_fetches = [](std::vector<std::string> events) {
          std::erase(events, "+images_fetched");
          return events;
        };
        EXPECT_EQ(without_fetches(many.events), without_fetches(one.events));
        EXPECT_GE(many.counters.at(C::images_fetched), one.counters.at(C::images_fetched));
      }
    }
  }
}

// One slot opens a connection for every request; several keep theirs.
TEST_F(ParallelSlots, SlotsKeepTheirConnections) {
  const Engine e = engines()[3];  // satellite: 25 coarse tiles and 16 fine
  const Outcome one = run(e, 1, false, std::nullopt, "");
  EXPECT_EQ(one.connections, static_cast<long>(one.requests));
  const Outcome four = run(e, 4, false, std::nullopt, "");
  EXPECT_EQ(four.requests, one.requests);
  EXPECT_LE(four.connections, 4) << four.requests << " requests";
  std::cout << "[ figure   ] " << one.requests << " requests: " << one.connections
            << " connections with one slot, " << four.connections << " with four\n";
}

}  // namespace
}  // namespace quillmer::testing
