// Cost of scoring one candidate against a large reference photograph,
// measured against the cost of decoding that candidate.
//
// Reference: a wallpaper photograph of more than 8 megapixels, read from
// the lomiri-wallpapers-20.04 package when it is installed (the benchmarks
// that need it are skipped otherwise). Candidates: the 640 × 640 and
// 256 × 256 JPEG photographs in tests/data/photos.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "matching/compare.h"
#include "matching/fetch.h"
#include "matching/geometry.h"
#include "matching/hamming.h"
#include "matching/picture.h"
#include "platform/codec.h"

namespace {

using namespace quillmer;

constexpr const char* kReferencePath = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return {text.begin(), text.end()};
}

struct Candidate {
  std::vector<std::uint8_t> jpeg;
  RgbImage image;
};

const Candidate& candidate(int side) {
  static const auto* cands = [] {
    auto* m = new std::vector<Candidate>();
    for (const char* name : {"match_640.jpg", "match_256.jpg"}) {
      Candidate c;
      c.jpeg = read_bytes(std::string(QUILLMER_SOURCE_ROOT) + "/tests/data/photos/" + name);
      c.image = decode_image(c.jpeg).value();
      m->push_back(std::move(c));
    }
    return m;
  }();
  return (*cands)[side == 640 ? 0 : 1];
}

// nullptr when the wallpaper is not installed.
const RgbImage* reference() {
  static const std::unique_ptr<RgbImage> ref = []() -> std::unique_ptr<RgbImage> {
    if (!std::filesystem::exists(kReferencePath)) return nullptr;
    auto img = decode_image_file(kReferencePath);
    return img ? std::make_unique<RgbImage>(std::move(*img)) : nullptr;
  }();
  return ref.get();
}

const PreparedReference* prepared() {
  static const std::unique_ptr<PreparedReference> p =
      reference() ? std::make_unique<PreparedReference>(*reference()) : nullptr;
  return p.get();
}

bool need_reference(benchmark::State& state) {
  if (reference()) return true;
  state.SkipWithError(
      "reference photograph missing: apt-get install lomiri-wallpapers-20.04 "
      "(for /usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg)");
  return false;
}

void BM_Decode(benchmark::State& state) {
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_image(c.jpeg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Arg(640)->Arg(256)->Unit(benchmark::kMicrosecond);

// The look every decoded candidate gets for a provider's grey "no imagery"
// picture: a photograph (0) is told apart within its first rows; a grey
// picture (1) is read whole.
void BM_PlaceholderCheck(benchmark::State& state) {
  RgbImage image = candidate(640).image;
  if (state.range(0) == 1) std::fill(image.rgb.begin(), image.rgb.end(), std::uint8_t{0xE4});
  for (auto _ : state) benchmark::DoNotOptimize(looks_like_placeholder(image));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaceholderCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ComparePrepared(benchmark::State& state) {
  if (!need_reference(state)) return;
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  const PreparedReference& ref = *prepared();
  for (auto _ : state) benchmark::DoNotOptimize(compare_images(ref, c.image, Weights{}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComparePrepared)->Arg(640)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_CompareUnprepared(benchmark::State& state) {
  if (!need_reference(state)) return;
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compare_images(*reference(), c.image, Weights{}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareUnprepared)->Arg(640)->Arg(256)->Unit(benchmark::kMillisecond);

// The geometry measure's share of a candidate: its keypoints, then the
// matching and estimation against the reference's. A faint candidate (the
// photo's contrast squeezed into a few pale grey levels) is looked at a
// second time at the lower corner threshold.
RgbImage faint(const RgbImage& img) {
  RgbImage out = img;
  for (auto& v : out.rgb) v = static_cast<std::uint8_t>(200 + v / 32);
  return out;
}

void BM_GeometryFeatures(benchmark::State& state) {
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  const RgbImage img = state.range(1) ? faint(c.image) : c.image;
  for (auto _ : state) benchmark::DoNotOptimize(geometry_features(img));
  state.SetLabel(state.range(1) ? "faint" : "textured");
}
BENCHMARK(BM_GeometryFeatures)
    ->Args({640, 0})
    ->Args({640, 1})
    ->Args({256, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_GeometryInliers(benchmark::State& state) {
  if (!need_reference(state)) return;
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  const GeometryFeatures ref = geometry_reference_features(*reference());
  const GeometryFeatures cand = geometry_features(c.image);
  for (auto _ : state) benchmark::DoNotOptimize(geometry_inliers(ref, cand));
}
BENCHMARK(BM_GeometryInliers)->Arg(640)->Arg(256)->Unit(benchmark::kMicrosecond);

// The matching alone, the larger part of the inliers' time: each candidate
// keypoint's two nearest reference keypoints, by the measure's own search
// (0) and by OpenCV's brute-force matcher (1), which find the same.
void BM_GeometryMatcher(benchmark::State& state) {
  if (!need_reference(state)) return;
  const GeometryFeatures ref = geometry_reference_features(*reference());
  const GeometryFeatures cand = geometry_features(candidate(640).image);
  const auto rows = [](const GeometryFeatures& f) {
    return cv::Mat(static_cast<int>(f.size()), f.descriptor_bytes, CV_8U,
                   const_cast<std::uint8_t*>(f.descriptors.data()));
  };
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(detail::two_nearest_hamming(cand.descriptors.data(), cand.size(),
                                                           ref.descriptors.data(), ref.size()));
    } else {
      std::vector<std::vector<cv::DMatch>> knn;
      cv::BFMatcher(cv::NORM_HAMMING).knnMatch(rows(cand), rows(ref), knn, 2);
      benchmark::DoNotOptimize(knn);
    }
  }
  state.SetLabel(state.range(0) ? "OpenCV" : "own");
}
BENCHMARK(BM_GeometryMatcher)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PrepareReference(benchmark::State& state) {
  if (!need_reference(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(PreparedReference(*reference()));
}
BENCHMARK(BM_PrepareReference)->Unit(benchmark::kMillisecond);

double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Decoding and scoring the same candidate in alternation, so that both see
// the same machine state, each timed in this thread's CPU time (the
// machine may be busy with other work); "ratio" is scoring time over
// decoding time, the target being at most 1.
void BM_ScoreOverDecode(benchmark::State& state) {
  if (!need_reference(state)) return;
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  const PreparedReference& ref = *prepared();
  double decode = 0, score = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_us();
    std::optional<RgbImage> img = decode_image(c.jpeg);
    const double t1 = thread_cpu_us();
    Comparison result = compare_images(ref, *img, Weights{});
    const double t2 = thread_cpu_us();
    benchmark::DoNotOptimize(result);
    decode += t1 - t0;
    score += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_us"] = decode / n;
  state.counters["score_us"] = score / n;
  state.counters["ratio"] = score / decode;
}
BENCHMARK(BM_ScoreOverDecode)->Arg(640)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

// The picture kept with each match: the candidate shrunk to 320 px and
// encoded; "bytes" is its size, what a scan keeps per match.
void BM_MatchPicture(benchmark::State& state) {
  const Candidate& c = candidate(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string jpeg = match_picture_jpeg(c.image);
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchPicture)->Arg(640)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
