// A scan's parallel slots under ThreadSanitizer: a whole run, a cancel
// from another thread while requests are in flight, and an outage heard in
// a slot that stops the scan.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;
using namespace std::chrono_literals;

TileRun tiles(int parallel) {
  TileRun p;
  p.threshold = kThreshold;
  p.rate_limit = whole(5);
  p.source = "esri";
  p.coarse_zoom = 14;
  p.fine_zoom = 16;
  p.parallel = parallel;
  return p;
}

const SearchBounds kBox = box(num(48.82), num(2.25), num(48.90), num(2.35));

TEST(SlotsConcurrency, RunCancelAndOutage) {
  expect_photo_scores();
  FakeProvider fake;
  enum class Answer { photos, slow, down };
  std::atomic<Answer> answer{Answer::photos};
  std::atomic<int> held{0};  // slow answers begun
  FakeScenario s = photo_scenario();
  s.default_photo = "other";
  s.tiles[{14, 8296, 5636}] = "match";
  s.intercept = [&](const Request&, Response& res) {
    switch (answer.load()) {
      case Answer::photos:
        return false;
      case Answer::slow:
        ++held;
        fake.hold(200ms);
        return false;
      case Answer::down:
        res.status = 503;
        res.set_content("down", "text/plain");
        return true;
    }
    return false;
  };
  fake.set_scenario(s);
  const TileRun p = tiles(8);

  {
    SCOPED_TRACE("a whole run");
    SharedSink sink;
    run_scan(sink, reference(), "satellite", kBox, p, p, fake.env());
    EXPECT_TRUE(sink.completed);
    EXPECT_FALSE(sink.results.empty());
    EXPECT_EQ(sink[C::images_fetched], sink[C::total_points] + sink[C::total_fine_points]);
  }
  {
    SCOPED_TRACE("a cancel while requests are in flight");
    answer = Answer::slow;
    SharedSink sink;
    // Cancelled once four requests are in the provider's hands, of the
    // twenty coarse tiles.
    std::thread canceller([&] {
      while (held.load() < 4) std::this_thread::sleep_for(1ms);
      sink.raise();
    });
    run_scan(sink, reference(), "satellite", kBox, p, p, fake.env());
    canceller.join();
    EXPECT_FALSE(sink.completed);  // a cancel in the coarse pass leaves it where it stood
    EXPECT_LT(sink[C::scanned], sink[C::total_points]);
  }
  {
    SCOPED_TRACE("an outage heard in the slots");
    answer = Answer::down;
    SharedSink sink;
    run_scan(sink, reference(), "satellite", kBox, p, p, fake.env());
    EXPECT_TRUE(sink.halted);
    ASSERT_TRUE(sink.error);
    EXPECT_NE(sink.error->find("Esri is not answering (HTTP 503"), std::string::npos)
        << *sink.error;
  }
}

}  // namespace
}  // namespace quillmer::testing
