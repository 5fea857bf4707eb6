// Cost of the codec layer over the library it wraps: decode_image of a JPEG
// against TurboJPEG's own tjDecompress2 of the same bytes into a buffer made
// once, at 640 × 640 and at 12 megapixels; and to_grey at 12 megapixels.
//
// The JPEGs are made at start by encoding a real photo when one is installed
// (desktop wallpapers), else a synthetic picture with edges and texture.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec.h"

namespace {

using quillmer::RgbImage;
using Bytes = std::vector<std::uint8_t>;

std::optional<RgbImage> find_photo() {
  for (const char* root : {"/usr/share/wallpapers", "/usr/share/backgrounds"}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) continue;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension().string();
      if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    // The largest photo, found by probing; only that one is decoded.
    std::string best;
    std::int64_t best_pixels = 0;
    for (const auto& f : files) {
      const auto info = quillmer::probe_image_file(f.string());
      if (info && std::int64_t{info->width} * info->height > best_pixels) {
        best_pixels = std::int64_t{info->width} * info->height;
        best = f.string();
      }
    }
    if (auto img = best.empty() ? std::nullopt : quillmer::decode_image_file(best)) {
      std::fprintf(stderr, "photo: %s (%d x %d)\n", best.c_str(), img->width, img->height);
      return img;
    }
  }
  return std::nullopt;
}

RgbImage synthetic(int w, int h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t noise = 2463534242u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      const int n = static_cast<int>(noise % 24) - 12;
      const bool block = ((x / 97) + (y / 61)) % 3 == 0;
      std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(block ? 200 + n : y * 255 / h + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(((x ^ y) & 0xFF) / 2 + 64 + n, 0, 255));
    }
  return img;
}

// Bilinear enough for a benchmark picture: box-sample the source to w × h.
RgbImage resample(const RgbImage& src, int w, int h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const int sy = static_cast<int>(static_cast<std::int64_t>(y) * src.height / h);
    for (int x = 0; x < w; ++x) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * src.width / w);
      const std::uint8_t* s = src.pixel(sx, sy);
      std::uint8_t* d = &out.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

Bytes encode(const RgbImage& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.rgb.data(), img.width, 0, img.height, TJPF_RGB, &out, &size, TJSAMP_420, 90,
              0);
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

const Bytes& jpeg(int w, int h) {
  static std::map<std::pair<int, int>, Bytes> cache;
  auto& b = cache[{w, h}];
  if (b.empty()) {
    static const std::optional<RgbImage> photo = find_photo();
    b = encode(photo ? resample(*photo, w, h) : synthetic(w, h));
  }
  return b;
}

void set_counters(benchmark::State& state, int w, int h, std::size_t bytes) {
  state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(w) * h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["jpeg_KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_DecodeImage(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Bytes& data = jpeg(w, h);
  for (auto _ : state) {
    auto img = quillmer::decode_image(data);
    if (!img) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img->rgb.data());
  }
  set_counters(state, w, h, data.size());
}

// The library alone: one handle, one output buffer, header and decode.
void BM_TjDecompress2(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Bytes& data = jpeg(w, h);
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  for (auto _ : state) {
    int ww, hh, ss, cs;
    tjDecompressHeader3(tj, data.data(), data.size(), &ww, &hh, &ss, &cs);
    if (tjDecompress2(tj, data.data(), data.size(), out.data(), ww, 0, hh, TJPF_RGB, 0) != 0)
      state.SkipWithError("tjDecompress2 failed");
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  set_counters(state, w, h, data.size());
}

// The library writing into a fresh buffer each time, as any decoder that
// hands back a new image must: this adds the first-touch cost of new memory
// (page faults), which is steep on some virtual machines.
void BM_TjDecompress2FreshBuffer(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Bytes& data = jpeg(w, h);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    int ww, hh, ss, cs;
    tjDecompressHeader3(tj, data.data(), data.size(), &ww, &hh, &ss, &cs);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(ww) * hh * 3]);
    if (tjDecompress2(tj, data.data(), data.size(), out.get(), ww, 0, hh, TJPF_RGB, 0) != 0)
      state.SkipWithError("tjDecompress2 failed");
    benchmark::DoNotOptimize(out.get());
  }
  tjDestroy(tj);
  set_counters(state, w, h, data.size());
}

void BM_ToGrey(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto img = quillmer::decode_image(jpeg(w, h));
  for (auto _ : state) {
    auto grey = quillmer::to_grey(*img);
    benchmark::DoNotOptimize(grey.px.data());
  }
  state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(w) * h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DecodeImage)->Args({640, 640})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TjDecompress2)->Args({640, 640})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TjDecompress2FreshBuffer)
    ->Args({640, 640})
    ->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToGrey)->Args({4000, 3000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
