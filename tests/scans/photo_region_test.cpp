// A scan of a region of its photo: the reference is cut to the region before
// it is prepared, and the region stays with the scan through the store and a
// resume.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/codec.h"
#include "scans/launch.h"
#include "scans/registry.h"
#include "store/scan_store.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The scenes: one façade behind two different foregrounds ----

std::uint8_t noise(int x, int y, int seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                    static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(seed) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(h & 31);
}

void put(RgbImage& img, int x, int y, int r, int g, int b) {
  std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
  p[0] = static_cast<std::uint8_t>(r);
  p[1] = static_cast<std::uint8_t>(g);
  p[2] = static_cast<std::uint8_t>(b);
}

// A façade drawn over rows [top, bottom) of img, in coordinates of its own
// (u, v in 0..1) so that it looks the same at any size: a wall with rows of
// windows. `style` picks the wall, the window layout and the grain.
void facade(RgbImage& img, int top, int bottom, int style) {
  const int cols = style == 0 ? 6 : 4, rows = style == 0 ? 3 : 5;
  for (int y = top; y < bottom; ++y) {
    const double v = (y - top + 0.5) / (bottom - top);
    for (int x = 0; x < img.width; ++x) {
      const double u = (x + 0.5) / img.width;
      const double cu = u * cols - static_cast<int>(u * cols);
      const double cv = v * rows - static_cast<int>(v * rows);
      const bool window = cu > 0.25 && cu < 0.75 && cv > 0.2 && cv < 0.8;
      const bool sill = cv >= 0.8 && cv < 0.88 && cu > 0.2 && cu < 0.8;
      const int n = noise(static_cast<int>(u * 400), static_cast<int>(v * 400), style);
      if (window)
        put(img, x, y, 30 + n, 40 + n, 70 + n);
      else if (sill)
        put(img, x, y, 235, 230, 220);
      else if (style == 0)
        put(img, x, y, 190 + n, 150 + n, 110 + n);
      else
        put(img, x, y, 120 + n, 160 + n, 130 + n);
    }
  }
}

// A foreground over rows [top, bottom): a red bus with wheels on a dark
// road (style 0) or a striped pavement (style 1).
void foreground(RgbImage& img, int top, int bottom, int style) {
  for (int y = top; y < bottom; ++y) {
    const double v = (y - top + 0.5) / (bottom - top);
    for (int x = 0; x < img.width; ++x) {
      const double u = (x + 0.5) / img.width;
      const int n = noise(x, y, 7 + style);
      if (style == 1) {
        const bool stripe = static_cast<int>(u * 12) % 2 == 0;
        put(img, x, y, stripe ? 200 : 90, stripe ? 200 : 90, stripe ? 200 : 95);
      } else if (v > 0.85) {
        put(img, x, y, 40 + n, 40 + n, 45 + n);
      } else if (v > 0.7 && (u - 0.25) * (u - 0.25) + (v - 0.8) * (v - 0.8) * 4 < 0.01) {
        put(img, x, y, 10, 10, 10);
      } else if (u > 0.05 && u < 0.95 && v > 0.1) {
        const bool glass = v < 0.4 && static_cast<int>(u * 10) % 2 == 1;
        put(img, x, y, glass ? 160 : 200 + n, glass ? 200 : 30 + n, glass ? 230 : 30 + n);
      } else {
        put(img, x, y, 40 + n, 40 + n, 45 + n);
      }
    }
  }
}

RgbImage blank(int w, int h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
  return img;
}

// ---- A stand-in engine: scores the candidates, then its provider stops ----

struct EngineRun {
  int width = 0, height = 0;
  std::vector<double> scores;  // one a candidate, in order
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<EngineRun> g_runs;
std::vector<RgbImage> g_candidates;

void scoring_engine(ScanSink& record, const PreparedReference& ref, std::string_view,
                    const SearchBounds&, const ScanParams& params, const SweepParams&,
                    const EngineEnv&) {
  EngineRun run{ref.width(), ref.height(), {}};
  for (const RgbImage& cand : g_candidates)
    run.scores.push_back(compare_images(ref, cand, params.weights).score.value());
  record.checkpoint("coarse", 0);
  record.halt("The provider is down", false);
  std::lock_guard lock(g_mu);
  g_runs.push_back(std::move(run));
  g_cv.notify_all();
}

EngineRun wait_run(std::size_t n) {
  std::unique_lock lock(g_mu);
  EXPECT_TRUE(g_cv.wait_for(lock, 60s, [n] { return g_runs.size() >= n; }));
  return g_runs.size() >= n ? g_runs[n - 1] : EngineRun{};
}

class PhotoRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_mu);
      g_runs.clear();
    }
    base_ = testing::make_temp_dir();
    setup_.upload_dir = base_ / "uploads";
    setup_.run = scoring_engine;
    fs::create_directories(setup_.upload_dir);

    // The photo: the façade above, a bus filling the larger part below. The
    // true place: the same façade filling the frame above a pavement. The
    // distractor: another façade behind the same bus, framed as the photo.
    RgbImage photo = blank(240, 240);
    facade(photo, 0, 96, 0);
    foreground(photo, 96, 240, 0);
    std::ofstream(setup_.upload_dir / "ab12cd34.jpg", std::ios::binary) << encode_jpeg(photo, 95);
    RgbImage place = blank(240, 160);
    facade(place, 0, 144, 0);
    foreground(place, 144, 160, 1);
    RgbImage distractor = blank(240, 240);
    facade(distractor, 0, 96, 1);
    foreground(distractor, 96, 240, 0);
    g_candidates = {std::move(place), std::move(distractor)};
  }

  std::string start(Registry& scans, const std::string& extra) {
    auto started = start_scan(
        scans, setup_,
        nlohmann::json::parse(R"({"filename":"ab12cd34.jpg","mode":"satellite",)"
                              R"("bounds":{"south":48.85,"west":2.28,"north":48.86,"east":2.29})" +
                              extra + "}"));
    EXPECT_TRUE(std::holds_alternative<std::string>(started));
    return std::holds_alternative<std::string>(started) ? std::get<std::string>(started) : "";
  }

  fs::path base_;
  ScanSetup setup_;
};

constexpr const char* kFacade = R"(,"region":{"x":0,"y":0,"w":1,"h":0.4})";

TEST_F(PhotoRegionTest, MatchingTheFacadeAloneLiftsTheTruePlaceAboveTheDistractor) {
  Registry scans;
  for (const char* geometry : {"", R"(,"w_geometry":50)"}) {
    SCOPED_TRACE(geometry);
    std::size_t n = 0;
    {
      std::lock_guard lock(g_mu);
      n = g_runs.size();
    }
    start(scans, geometry);
    const EngineRun whole = wait_run(n + 1);
    start(scans, std::string(geometry) + kFacade);
    const EngineRun part = wait_run(n + 2);
    EXPECT_EQ(whole.width, 240);
    EXPECT_EQ(whole.height, 240);
    EXPECT_EQ(part.width, 240);
    EXPECT_EQ(part.height, 96);
    ASSERT_EQ(whole.scores.size(), 2u);
    ASSERT_EQ(part.scores.size(), 2u);
    EXPECT_LT(whole.scores[0], whole.scores[1])
        << "the whole photo favours the distractor: " << whole.scores[0] << " to "
        << whole.scores[1];
    EXPECT_GT(part.scores[0], part.scores[1])
        << "the façade alone finds the place: " << part.scores[0] << " to " << part.scores[1];
  }
}

TEST_F(PhotoRegionTest, ResumeMatchesTheSameRegionAfterARestart) {
  std::shared_ptr<store::ScanStore> kept = store::ScanStore::open(base_ / "scans.db", 5000).store;
  ASSERT_TRUE(kept);
  setup_.store = kept;
  std::string id;
  {
    Registry before;
    id = start(before, R"(,"region":{"x":0.25,"y":0,"w":0.5,"h":0.4})");
    EXPECT_EQ(wait_run(1).width, 120);
    before.workers().stop(60s);
  }
  Registry after;
  ASSERT_EQ(restore_scans(kept, after), 1u);
  auto record = after.find(id);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->origin().region);
  EXPECT_EQ(json_text(to_json(*record->origin().region)), R"({"h":0.4,"w":0.5,"x":0.25,"y":0})");
  ASSERT_TRUE(record->resumable());
  auto resumed = resume_scan(after, setup_, id, [] { return nlohmann::json::object(); });
  ASSERT_TRUE(std::holds_alternative<std::string>(resumed));
  const EngineRun again = wait_run(2);
  EXPECT_EQ(again.width, 120);
  EXPECT_EQ(again.height, 96);
  after.workers().stop(60s);
}

}  // namespace
}  // namespace quillmer
