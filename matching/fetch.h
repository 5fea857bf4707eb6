// Download and decoding of one candidate image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/https_client.h"
#include "platform/image.h"

namespace quillmer {

// Provider images are tiles, views and thumbnails of at most a few
// megapixels; anything above this is refused before decoding.
inline constexpr std::int64_t kMaxCandidatePixels = 40'000'000;

// One GET of url (see https_get) with the given time-out in seconds; the
// body decoded as an image when it is at least 1000 bytes long and at most
// kMaxCandidatePixels. Every failure gives no image; never throws.
std::optional<RgbImage> fetch_image(const std::string& url, double timeout = 15);
// The same with full client options (tests point ca_file at their own CA).
std::optional<RgbImage> fetch_image(const std::string& url, const HttpsOptions& options);

}  // namespace quillmer
