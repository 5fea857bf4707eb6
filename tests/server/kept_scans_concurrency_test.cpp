// A scan record kept in the store, written by its worker while request
// threads take snapshots and list the registry: every snapshot is whole, and
// what the store holds at the end is what the record shows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/number.h"
#include "server/registry.h"
#include "server/scan_record.h"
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
        for (std::size_t i = 0; i < s.results.size(); ++i)
          EXPECT_EQ(s.results[i]->lat, Number::integer(static_cast<std::int64_t>(i)));
        for (const auto& each : scans.all()) each->running();
      }
    });
  }
  worker.join();
  for (auto& t : readers) t.join();

  Registry restored;
  ASSERT_EQ(restore_scans(*kept, restored), 1u);
  auto back = restored.find(record->id());
  ASSERT_TRUE(back);
  EXPECT_EQ(json_text(status_json(back->snapshot())), json_text(status_json(record->snapshot())));
}

}  // namespace
}  // namespace quillmer
