#include "matching/fetch.h"

#include <cstdint>
#include <span>

#include "platform/codec.h"

namespace quillmer {

namespace {
// Anything shorter is an error page or a placeholder, never a real image.
constexpr std::size_t kMinImageBytes = 1000;
}  // namespace

std::optional<RgbImage> fetch_image(const std::string& url, const HttpsOptions& options) {
  try {
    std::optional<std::string> body = https_get(url, options);
    if (!body || body->size() < kMinImageBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
    return decode_image(std::span<const std::uint8_t>(bytes, body->size()), kMaxCandidatePixels);
  } catch (...) {
    // Out of memory or anything else: the candidate is simply missing.
    return std::nullopt;
  }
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
