#include "matching/fetch.h"

#include <cstdint>
#include <span>

#include "platform/codec.h"

namespace quillmer {

namespace {
// Anything shorter is an error page or a placeholder, never a real image.
constexpr std::size_t kMinImageBytes = 1000;
}  // namespace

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
    if (!image) return FetchError{FetchFailure::not_an_image, 200, std::move(*body), std::nullopt};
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
