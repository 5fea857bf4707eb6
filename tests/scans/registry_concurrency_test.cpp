// A scripted engine writes a record as fast as it can while readers take
// status replies and CSV exports; every reading must be a state the engine
// actually passed through, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "scans/registry.h"
#include "server/export.h"
#include "server/service.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using C = ScanSink::Counter;

constexpr int kCoarse = 600;  // coarse items; every second one matches
constexpr int kFine = 400;
constexpr int kResults = kCoarse / 2;

MatchResult nth_result(int i) {
  MatchResult m;
  m.lat = Number::real(45.0 + i * 1e-4);
  m.lng = Number::integer(i);
  m.score = Number::real(50.5 + i % 40);
  if (i % 3) m.heading = Number::integer(i % 360);
  m.scores = {{"phash", Number::real(i * 0.25)},
              {"ssim", Number::integer(i % 7)},
              {"histogram", Number::real(1.5)},
              {"template", Number::real(i % 5 + 0.5)}};
  m.phase = "coarse";
  m.sv_url = "https://viewer.example/?at=" + std::to_string(i) + "," + std::to_string(i);
  return m;
}

// The engine: coarse pass with results, fine pass, then finish or fail.
// It pauses a little after each item so that the readings land in the
// middle of the scan too, not only before and after it.
void scripted_run(ScanSink& rec, bool fail, std::chrono::microseconds pause = {}) {
  rec.set_phase("coarse");
  rec.set(C::total_points, kCoarse);
  for (int i = 0; i < kCoarse; ++i) {
    rec.set(C::scanned, i + 1);
    rec.bump(C::images_fetched);
    if (i % 2 == 0) rec.append_result(nth_result(i / 2));
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  rec.set_phase("fine");
  rec.set(C::total_fine_points, kFine);
  for (int i = 0; i < kFine; ++i) {
    rec.set(C::fine_scanned, i + 1);
    rec.bump(C::images_fetched);
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  if (fail)
    rec.fail("scripted failure");
  else
    rec.finish();
}

void scripted_finish(ScanSink& rec, const PreparedReference&, const SearchBounds&,
                     const ScanParams&, const SweepParams&, const EngineEnv&) {
  scripted_run(rec, false, std::chrono::microseconds(100));
}
void scripted_fail(ScanSink& rec, const PreparedReference&, const SearchBounds&, const ScanParams&,
                   const SweepParams&, const EngineEnv&) {
  scripted_run(rec, true, std::chrono::microseconds(100));
}

const char* const kCounterKeys[] = {"scanned",           "total_points",   "fine_scanned",
                                    "total_fine_points", "images_fetched", "images_compared",
                                    "no_coverage",       "matches"};

int phase_rank(const std::string& p) {
  if (p == "starting") return 0;
  if (p == "coarse") return 1;
  if (p == "fine") return 2;
  if (p == "done" || p == "error") return 3;
  return -1;
}

// Checks one reading against the previous one of the same reader; answers
// whether the reading shows the end of the scan.
struct Watcher {
  std::vector<std::int64_t> last = std::vector<std::int64_t>(std::size(kCounterKeys), 0);
  int last_rank = 0;
  std::size_t last_results = 0;

  bool check(const Json& st, const std::string& csv) {
    for (std::size_t k = 0; k < std::size(kCounterKeys); ++k) {
      std::int64_t v = st.at(kCounterKeys[k]).get<std::int64_t>();
      EXPECT_GE(v, last[k]) << kCounterKeys[k] << " went down";
      last[k] = v;
    }
    const std::string phase = st.at("phase").get<std::string>();
    int rank = phase_rank(phase);
    EXPECT_GE(rank, last_rank) << phase;
    last_rank = rank;

    const Json& results = st.at("results");
    EXPECT_GE(results.size(), last_results);
    last_results = results.size();
    EXPECT_EQ(st.at("matches").get<std::size_t>(), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] != to_json(nth_result(static_cast<int>(i)))) {
        ADD_FAILURE() << "result " << i << " differs: " << results[i].dump();
        break;
      }
    }
    EXPECT_LE(st.at("scanned").get<int>(), st.at("total_points").get<int>());

    // The export of a prefix of at least as many results, each row whole.
    std::string expected(kCsvHeader);
    std::size_t rows = 0;
    for (std::size_t pos = 0; (pos = csv.find("\r\n", pos)) != std::string::npos; pos += 2) ++rows;
    EXPECT_GE(rows, 1u);
    for (std::size_t i = 0; i + 1 < rows; ++i)
      append_csv_row(expected, nth_result(static_cast<int>(i)));
    EXPECT_EQ(csv, expected);

    const bool completed = st.at("completed").get<bool>();
    if (completed) {
      EXPECT_EQ(phase, "done");
      EXPECT_EQ(results.size(), static_cast<std::size_t>(kResults));
      EXPECT_EQ(st.at("scanned"), kCoarse);
      EXPECT_EQ(st.at("fine_scanned"), kFine);
      EXPECT_EQ(st.at("images_fetched"), kCoarse + kFine);
      EXPECT_TRUE(st.at("error").is_null());
    }
    if (phase == "error") {
      EXPECT_EQ(st.at("error"), "scripted failure");
      EXPECT_FALSE(completed);
    }
    return completed || phase == "error";
  }
};

TEST(RegistryConcurrency, ReadersSeeOnlyStatesTheWriterPassedThrough) {
  Registry scans;
  for (bool fail : {false, true}) {
    auto rec = scans.new_scan("google");
    const std::string id = rec->id();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        Watcher w;
        for (;;) {
          auto found = scans.find(id);
          ASSERT_TRUE(found);
          ScanSnapshot snap = found->snapshot();
          Json st = Json::parse(status_text(snap));
          if (w.check(st, results_csv(snap.results.matches()))) break;
        }
      });
    }
    // Registrations and cancels on other records run alongside.
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto other = scans.new_scan("mapillary");
        scans.find(other->id())->cancel();
        EXPECT_FALSE(rec->is_cancelled());
      }
    });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      scripted_run(*rec, fail, std::chrono::microseconds(20));
    });
    go = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(scans.size(), 2u + 2 * 200);
}

TEST(RegistryConcurrency, StatusAndExportRoutesWhileTheWorkerRuns) {
  Registry scans;
  ServiceConfig config;
  config.base_dir = testing::make_temp_dir();
  config.run = [](ScanSink& rec, const PreparedReference& ref, std::string_view mode,
                  const SearchBounds& b, const ScanParams& p, const SweepParams& sweep,
                  const EngineEnv& env) {
    (mode == "fail" ? scripted_fail : scripted_finish)(rec, ref, b, p, sweep, env);
  };
  fs::create_directories(config.base_dir / "uploads");
  fs::copy_file(fs::path(QUILLMER_TEST_DATA_DIR) / "codec" / "known_1000.png",
                config.base_dir / "uploads" / "abcd1234.png");
  testing::ServedApp served;
  add_scan_routes(served.app(), config, scans);
  add_export_routes(served.app(), scans);
  ASSERT_TRUE(served.serve());

  for (const char* mode : {"mapillary", "fail"}) {
    auto res = served.client().Post("/scan",
                                    std::string(R"({"filename":"abcd1234.png","mode":")") + mode +
                                        R"(","bounds":{"south":1,"west":2,"north":3,"east":4}})",
                                    "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string id = Json::parse(res->body).at("scan_id").get<std::string>();

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        testing::HttpClient rc = served.client();
        Watcher w;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
          // The export is taken first, so it may hold fewer results than the
          // status that follows it, never more.
          auto csv = rc.Get("/export/" + id);
          auto st = rc.Get("/status/" + id);
          ASSERT_TRUE(csv && st);
          Json status = Json::parse(st->body);
          std::string text = csv->body;
          if (w.check(status, text)) return;
        }
        ADD_FAILURE() << "the scan never ended";
      });
    }
    for (auto& t : readers) t.join();
  }
}

}  // namespace
}  // namespace quillmer
