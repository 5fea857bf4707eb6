// What keeping a scan costs its worker: one candidate's checkpoint (the
// counters, the resume point and the notes made since the last one, in one
// transaction), and the progress a scan records without a checkpoint.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scans/registry.h"
#include "scans/scan_record.h"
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

// A tile's bookkeeping: the checkpoint, the counters, and a near-hit noted
// every 16th.
void BM_CandidateCheckpoint(benchmark::State& state) {
  KeptScan kept;
  ScanRecord& r = *kept.record;
  r.set_phase("coarse");
  std::int64_t i = 0;
  for (auto _ : state) {
    r.checkpoint("coarse", i);
    r.set(ScanSink::Counter::scanned, i + 1);
    r.bump(ScanSink::Counter::images_fetched);
    if (i % 16 == 0) r.remember({{"hit", {i, i + 1}}});
    ++i;
  }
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

}  // namespace

BENCHMARK_MAIN();
