// What keeping a scan costs its worker: one candidate's checkpoint (the
// counters, the resume point and the notes made since the last one, in one
// transaction), the same with the candidate's place and score kept for the
// map, the progress a scan records without a checkpoint, and a page of the
// scored candidates read back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/seen.h"
#include "store/scan_store.h"

namespace {

using namespace quillmer;
namespace fs = std::filesystem;

// A kept record in a fresh database in the system's temporary folder (the
// folder a user's data lives in is usually on the same kind of disk).
struct KeptScan {
  fs::path dir = fs::temp_directory_path() / ("quillmer-bench-" + std::to_string(::getpid()));
  std::shared_ptr<store::ScanStore> store;
  std::shared_ptr<ScanRecord> record;

  KeptScan() {
    fs::create_directories(dir);
    store = store::ScanStore::open(dir / "scans.db").store;
    record = std::make_shared<ScanRecord>(
        "b0e1c2d3", "satellite",
        ScanOrigin{
            "2026-12-15T10:00:00Z", R"({"south":48.85,"west":2.28,"north":48.87,"east":2.31})",
            "ab12cd34.jpg",
            R"({"filename":"ab12cd34.jpg","mode":"satellite","coarse_zoom":14,"fine_zoom":18})"});
    record->keep_in(store);
  }
  ~KeptScan() {
    record.reset();
    store.reset();
    fs::remove_all(dir);
  }
};

// The i-th tile's bookkeeping: the checkpoint, the counters, and a near-hit
// noted every 16th.
void tile_bookkeeping(ScanRecord& r, std::int64_t i) {
  r.checkpoint("coarse", i);
  r.set(ScanSink::Counter::scanned, i + 1);
  r.bump(ScanSink::Counter::images_fetched);
  if (i % 16 == 0) r.remember({{"hit", {i, i + 1}}});
}

// The i-th tile of a zoom-18 sweep, 1,000 tiles a row, as the map keeps it.
SeenCandidate tile_seen(std::int64_t i) {
  SeenCandidate seen;
  seen.tile = SeenCandidate::Tile{18, 132700 + i / 1000, 90150 + i % 1000};
  seen.score = static_cast<double>(i % 1000) / 1000;
  return seen;
}

void BM_CandidateCheckpoint(benchmark::State& state) {
  KeptScan kept;
  ScanRecord& r = *kept.record;
  r.set_phase("coarse");
  std::int64_t i = 0;
  for (auto _ : state) tile_bookkeeping(r, i++);
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_CandidateCheckpoint)->Unit(benchmark::kMicrosecond);

// The same bookkeeping without checkpoints: counters saved once a second.
void BM_CandidateCountersOnly(benchmark::State& state) {
  KeptScan kept;
  ScanRecord& r = *kept.record;
  r.set_phase("coarse");
  std::int64_t i = 0;
  for (auto _ : state) {
    r.set(ScanSink::Counter::scanned, i + 1);
    r.bump(ScanSink::Counter::images_fetched);
    ++i;
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_CandidateCountersOnly)->Unit(benchmark::kMicrosecond);

// A tile's bookkeeping with its place and score kept for the map, written
// with the next checkpoint.
void BM_CandidateCheckpointSeen(benchmark::State& state) {
  KeptScan kept;
  ScanRecord& r = *kept.record;
  r.set_phase("coarse");
  std::int64_t i = 0;
  for (auto _ : state) {
    tile_bookkeeping(r, i);
    r.see(tile_seen(i));
    ++i;
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_CandidateCheckpointSeen)->Unit(benchmark::kMicrosecond);

// A page of the seen route's list, read from a store of 100,000 scored
// tiles and written as the route writes it.
void BM_SeenPage(benchmark::State& state) {
  KeptScan kept;
  for (std::int64_t i = 0; i < 100000; ++i) kept.record->see(tile_seen(i));
  kept.record->ended();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto page = kept.store->seen("b0e1c2d3", state.range(0), kSeenPage);
    std::string out;
    for (const auto& e : page) append_seen_entry(out, e);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SeenPage)->Arg(0)->Arg(90000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
