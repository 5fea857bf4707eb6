// The CSV export and the status reply of a scan with many matches, and the
// multipart reader on a large upload and on hostile bodies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/multipart.h"
#include "scans/scan_record.h"
#include "server/export.h"

namespace {

using namespace quillmer;

MatchResult result(int i) {
  MatchResult m;
  m.lat = Number::real(45.5 + i * 1e-5);
  m.lng = Number::real(9.25 + i * 1e-5);
  m.score = Number::real(71.3);
  m.heading = Number::integer(135);
  m.scores = {{"phash", Number::real(84.4)},
              {"ssim", Number::real(66.2)},
              {"histogram", Number::real(79.0)},
              {"template", Number::real(55.1)}};
  m.phase = "fine";
  m.sv_url = "https://www.google.com/maps/@?api=1&map_action=pano&viewpoint=45.5,9.25&heading=135";
  return m;
}

void BM_ResultsCsv(benchmark::State& state) {
  std::vector<MatchResult> results;
  for (int i = 0; i < state.range(0); ++i) results.push_back(result(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string csv = results_csv(results);
    bytes += csv.size();
    benchmark::DoNotOptimize(csv);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResultsCsv)->Arg(200)->Arg(10000);

void BM_StatusReply(benchmark::State& state) {
  ScanRecord rec("3f9a0c12", "google");
  for (int i = 0; i < state.range(0); ++i) rec.append_result(result(i));
  for (auto _ : state) {
    std::string body = status_text(rec.snapshot());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StatusReply)->Arg(200)->Arg(10000)->Arg(100000);

// A poll that asks only for the last 100 results.
void BM_StatusReplySince(benchmark::State& state) {
  ScanRecord rec("3f9a0c12", "google");
  for (int i = 0; i < state.range(0); ++i) rec.append_result(result(i));
  const auto since = static_cast<std::size_t>(state.range(0) - 100);
  for (auto _ : state) {
    std::string body = status_text(rec.snapshot(since));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_StatusReplySince)->Arg(10000)->Arg(100000);

void BM_MultipartUpload(benchmark::State& state) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                     "Content-Type: image/jpeg\r\n\r\n" +
                     std::string(static_cast<std::size_t>(state.range(0)), '\r') + "\r\n--" +
                     boundary + "--\r\n";
  for (auto _ : state) {
    auto parts = multipart::parse(body, boundary);
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartUpload)->Arg(20 << 20);

void BM_MultipartNearDelimiters(benchmark::State& state) {
  const std::string boundary(70, 'b');
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n";
  while (body.size() < static_cast<std::size_t>(state.range(0)))
    body += "\r\n--" + boundary.substr(0, 69) + "x";
  for (auto _ : state) {
    auto parts = multipart::parse(body, boundary);
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartNearDelimiters)->Arg(20 << 20);

}  // namespace

BENCHMARK_MAIN();
