// The scans' workers: each scan on a thread of its own, stopped at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "scans/scan_record.h"
#include "scans/workers.h"

namespace quillmer {
namespace {

using namespace std::chrono_literals;

TEST(ScanWorkers, StopEndsEachScanAtItsNextLookAndKeepsItInterrupted) {
  ScanWorkers workers;
  auto quick = std::make_shared<ScanRecord>("0000000a", "google");
  auto stubborn = std::make_shared<ScanRecord>("0000000b", "google");
  std::atomic<bool> release{false}, started_a{false}, started_b{false};
  // A scan that stops at its next look at the flag, and one that pays it no
  // heed until it is let go.
  ASSERT_TRUE(workers.start(quick, [&](ScanRecord& r) {
    r.set_phase("coarse");
    started_a = true;
    while (!r.is_stopping()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(workers.start(stubborn, [&](ScanRecord& r) {
    started_b = true;
    while (!release) std::this_thread::sleep_for(1ms);
    r.finish();
  }));
  while (!started_a || !started_b) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(workers.running(), 2u);

  EXPECT_FALSE(workers.stop(200ms));
  EXPECT_EQ(quick->state(), ScanState::interrupted);
  EXPECT_EQ(quick->snapshot().phase, "coarse");
  EXPECT_EQ(workers.running(), 1u);
  // No new scan starts once the workers stop.
  EXPECT_FALSE(workers.start(std::make_shared<ScanRecord>("0000000c", "google"),
                             [](ScanRecord& r) { r.finish(); }));
  release = true;
  EXPECT_TRUE(workers.stop(5s));
  EXPECT_EQ(stubborn->state(), ScanState::done);
  EXPECT_EQ(workers.running(), 0u);
}

// Workers that end by themselves are joined as new ones start, and the
// records they wrote are whole for readers on other threads.
TEST(ScanWorkers, ManyShortScansWhileOthersRead) {
  ScanWorkers workers;
  std::vector<std::shared_ptr<ScanRecord>> records;
  for (int i = 0; i < 50; ++i) {
    auto r = std::make_shared<ScanRecord>("scan" + std::to_string(i), "satellite");
    records.push_back(r);
    ASSERT_TRUE(workers.start(r, [](ScanRecord& rec) {
      rec.set_phase("coarse");
      for (int k = 0; k < 20; ++k) rec.bump(ScanSink::Counter::images_fetched);
      rec.finish();
    }));
    (void)records.front()->snapshot();
  }
  EXPECT_TRUE(workers.stop(10s));
  for (const auto& r : records) {
    EXPECT_EQ(r->state(), ScanState::done);
    EXPECT_EQ(r->snapshot().counter(ScanSink::Counter::images_fetched), 20);
  }
}

}  // namespace
}  // namespace quillmer
