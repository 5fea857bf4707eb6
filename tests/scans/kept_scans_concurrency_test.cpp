// A scan record kept in the store, written by its worker while request
// threads take snapshots and list the registry: every snapshot is whole, and
// what the store holds at the end is what the record shows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/number.h"
#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using C = ScanSink::Counter;

TEST(KeptScanConcurrency, ReadersSeeWholeSnapshotsWhileTheWorkerSaves) {
  const fs::path file = fs::path(testing::make_temp_dir()) / "scans.db";
  std::shared_ptr<store::ScanStore> kept = store::ScanStore::open(file).store;
  Registry scans;
  auto record =
      scans.new_scan("satellite", ScanOrigin{"2026-12-15T10:00:00Z", "{}", "a.jpg", "{}"});
  record->keep_in(kept);

  constexpr int kResults = 200;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    record->set_phase("coarse");
    record->set(C::total_points, kResults);
    for (int i = 0; i < kResults; ++i) {
      record->bump(C::scanned);
      MatchResult m;
      m.lat = Number::integer(i);
      m.lng = Number::real(2.5);
      m.score = Number::real(60.5);
      m.phase = "coarse";
      record->append_result(std::move(m));
    }
    record->finish();
    record->ended();
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        ScanSnapshot s = record->snapshot();
        EXPECT_EQ(s.matches, static_cast<std::int64_t>(s.results.size()));
        const std::vector<SharedResult> results = s.results.matches();
        ASSERT_EQ(results.size(), s.results.size());
        for (std::size_t i = 0; i < results.size(); ++i)
          EXPECT_EQ(results[i]->lat, Number::integer(static_cast<std::int64_t>(i)));
        for (const auto& each : scans.all()) each->running();
      }
    });
  }
  worker.join();
  for (auto& t : readers) t.join();

  // Read back, the record reads its matches when first asked; requests that
  // ask at once all see them whole.
  Registry restored;
  ASSERT_EQ(restore_scans(kept, restored), 1u);
  auto back = restored.find(record->id());
  ASSERT_TRUE(back);
  const std::string expected = status_text(record->snapshot());
  std::vector<std::thread> askers;
  for (int r = 0; r < 4; ++r) {
    askers.emplace_back([&, r] {
      EXPECT_EQ(back->snapshot(ScanRecord::kNoResults).matches, kResults);
      EXPECT_EQ(back->match_count(), static_cast<std::size_t>(kResults));
      if (r % 2 == 0) {
        EXPECT_EQ(back->result_count(), static_cast<std::size_t>(kResults));
      }
      EXPECT_EQ(status_text(back->snapshot()), expected);
    });
  }
  for (auto& t : askers) t.join();
}

// Two requests resume the same interrupted scan while readers look at it:
// exactly one takes it, and readers see it either interrupted or resumed.
TEST(KeptScanConcurrency, OneOfTwoRacingResumesTakesTheScan) {
  const fs::path file = fs::path(testing::make_temp_dir()) / "scans.db";
  std::shared_ptr<store::ScanStore> kept = store::ScanStore::open(file).store;
  std::string id;
  {
    Registry earlier;
    auto record =
        earlier.new_scan("satellite", ScanOrigin{"2026-12-15T10:00:00Z", "{}", "a.jpg", "{}"});
    record->keep_in(kept);
    record->checkpoint("coarse", 0);
    record->set(C::scanned, 1);
    record->remember({{"hit", {1, 2}}});
    record->checkpoint("coarse", 1);
    id = record->id();
  }
  for (int round = 0; round < 20; ++round) {
    Registry scans;
    ASSERT_EQ(restore_scans(kept, scans), 1u);
    auto record = scans.find(id);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        ScanSnapshot s = record->snapshot();
        EXPECT_TRUE(s.error == std::nullopt || *s.error == kInterruptedMessage);
        EXPECT_EQ(s.counter(C::scanned), 1);
        (void)record->running();
      }
    });
    std::vector<std::thread> resumers;
    for (int i = 0; i < 2; ++i)
      resumers.emplace_back([&] { taken += record->resume(kept) ? 1 : 0; });
    for (auto& t : resumers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(taken.load(), 1);
    ASSERT_TRUE(record->resume_point());
    EXPECT_EQ(record->resume_point()->next, 1);
    // Back to interrupted for the next round: the process "stops" again.
  }
}

}  // namespace
}  // namespace quillmer
