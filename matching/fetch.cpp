#include "matching/fetch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/codec.h"

namespace quillmer {

namespace {
// Anything shorter is an error page or a placeholder, never a real image.
constexpr std::size_t kMinImageBytes = 1000;

// A pixel is neutral when its channels lie this close together; it has the
// flat tone when each lies this close to the tone's.
constexpr int kNeutralSpread = 16;
constexpr int kToneReach = 6;
// Shares of the picture: neutral pixels at least, and of the flat tone.
constexpr double kNeutralShare = 0.97;
constexpr double kToneShare = 0.80;
// A provider's stand-in is a whole tile or view; smaller pictures are left
// to the byte floor.
constexpr int kPlaceholderSide = 64;
}  // namespace

bool looks_like_placeholder(const RgbImage& image) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (image.width < kPlaceholderSide || image.height < kPlaceholderSide ||
      image.rgb.size() < pixels * 3)
    return false;
  const auto colourful_allowed = static_cast<std::size_t>((1 - kNeutralShare) * pixels);
  std::size_t colourful = 0;
  std::array<std::size_t, 256> tones{};
  const std::uint8_t* p = image.rgb.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 3) {
    const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
    if (hi - lo > kNeutralSpread) {
      if (++colourful > colourful_allowed) return false;
      continue;
    }
    ++tones[(lo + hi) / 2];
  }
  // The most common tone, counting its neighbours within reach.
  std::size_t best = 0, window = 0;
  for (int t = 0; t < 256 + kToneReach; ++t) {
    if (t < 256) window += tones[t];
    if (t - 2 * kToneReach - 1 >= 0) window -= tones[t - 2 * kToneReach - 1];
    best = std::max(best, window);
  }
  return static_cast<double>(best) >= kToneShare * static_cast<double>(pixels);
}

Fetched<RgbImage> fetch_candidate(const std::string& url, const HttpsOptions& options) {
  return decode_candidate(https_fetch(url, options));
}

Fetched<RgbImage> decode_candidate(HttpsResult body) {
  try {
    if (!body) return body.error();
    std::optional<RgbImage> image;
    if (body->size() >= kMinImageBytes) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
      image = decode_image(std::span<const std::uint8_t>(bytes, body->size()), kMaxCandidatePixels);
    }
    if (!image || looks_like_placeholder(*image))
      return FetchError{FetchFailure::not_an_image, 200, std::move(*body), std::nullopt};
    return std::move(*image);
  } catch (...) {
    // Out of memory or anything else: the candidate is simply missing.
    return Fetched<RgbImage>::failure(FetchFailure::failed);
  }
}

std::optional<RgbImage> fetch_image(const std::string& url, const HttpsOptions& options) {
  return fetch_candidate(url, options).value();
}

std::optional<RgbImage> fetch_image(const std::string& url, double timeout) {
  try {
    HttpsOptions options;
    options.timeout_seconds = timeout;
    return fetch_image(url, options);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quillmer
