// One HTTPS GET on loopback, as the engines make one per image or tile: a
// fresh connection each time, certificates verified. The trust store is
// either the test CA alone or the test CA behind the system's whole bundle,
// which is what a real build loads.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/https_client.h"
#include "tests/support/loopback_https.h"
#include "tests/support/test_tls.h"

namespace {

using quillmer::testing::LoopbackHttps;

LoopbackHttps& server() {
  static LoopbackHttps s;
  return s;
}

const std::string& big_store() {
  static const std::string path = [] {
    std::ostringstream all;
    all << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf()
        << std::ifstream(server().ca_file()).rdbuf();
    const std::string p = quillmer::testing::make_temp_dir("quillmer-bench-") + "/store.pem";
    std::ofstream(p) << all.str();
    return p;
  }();
  return path;
}

void BM_HttpsGet(benchmark::State& state) {
  static const bool served = [] {
    server().get("/tile", [](const quillmer::testing::Request&, quillmer::testing::Response& res) {
      res.set_content(std::string(20000, 'x'), "image/jpeg");
    });
    return true;
  }();
  (void)served;
  quillmer::HttpsOptions opts;
  opts.ca_file = state.range(0) ? big_store() : server().ca_file();
  opts.allowed_private_peers = {server().peer()};
  const std::string url = server().url("/tile");
  for (auto _ : state) {
    auto body = quillmer::https_get(url, opts);
    if (!body) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(state.range(0) ? "system bundle + test CA" : "test CA only");
}
BENCHMARK(BM_HttpsGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
