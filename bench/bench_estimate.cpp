// The estimate of the largest boxes the step cap lets through: each grid axis
// walks just under ten million steps, the most a request can cost.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "planning/estimate.h"
#include "platform/refusal.h"

namespace {

using nlohmann::json;

// At 200 m a latitude step is 0.0017966 degrees, so ±8982 degrees take
// about 9,999,000 steps; the mid-latitude stays 0 and the longitude step is
// the same as the latitude step there.
json largest_box(const char* mode) {
  return json{{"mode", mode},
              {"bounds", {{"south", -8982}, {"west", -8982}, {"north", 8982}, {"east", 8982}}}};
}

void run(benchmark::State& state, const json& request, const char* count_key) {
  json reply;
  for (auto _ : state) {
    reply = quillmer::estimate(request);
    benchmark::DoNotOptimize(reply);
  }
  state.counters[count_key] = static_cast<double>(reply[count_key].get<std::int64_t>());
}

void BM_GoogleLargestBox(benchmark::State& state) {
  run(state, largest_box("google"), "coarse_points");
}
BENCHMARK(BM_GoogleLargestBox)->Unit(benchmark::kMillisecond);

void BM_BaiduLargestBox(benchmark::State& state) {
  run(state, largest_box("baidu"), "coarse_points");
}
BENCHMARK(BM_BaiduLargestBox)->Unit(benchmark::kMillisecond);

// Just past the cap along the first axis: the walk is abandoned at ten
// million steps and the request refused.
void BM_RefusedJustPastTheCap(benchmark::State& state) {
  json request = largest_box("google");
  request["bounds"]["south"] = -9000;
  request["bounds"]["north"] = 9000;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(quillmer::estimate(request));
      state.SkipWithError("not refused");
      break;
    } catch (const quillmer::Refusal&) {
    }
  }
}
BENCHMARK(BM_RefusedJustPastTheCap)->Unit(benchmark::kMillisecond);

// The slowest walk: steps below the smallest normal double, where values
// cannot be skipped ahead and the walk runs step by step to the cap.
void BM_RefusedSubnormalSteps(benchmark::State& state) {
  json request = {{"mode", "google"},
                  {"coarse_spacing", 1e-310},
                  {"bounds", {{"south", 0}, {"west", 0}, {"north", 0}, {"east", 1}}}};
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(quillmer::estimate(request));
      state.SkipWithError("not refused");
      break;
    } catch (const quillmer::Refusal&) {
    }
  }
}
BENCHMARK(BM_RefusedSubnormalSteps)->Unit(benchmark::kMillisecond);

// A half-degree box at 200 m, the size of a real large scan.
void BM_GoogleHalfDegree(benchmark::State& state) {
  json request = {{"mode", "google"},
                  {"bounds", {{"south", 40.0}, {"west", 116.0}, {"north", 40.5}, {"east", 116.5}}}};
  run(state, request, "coarse_points");
}
BENCHMARK(BM_GoogleHalfDegree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
