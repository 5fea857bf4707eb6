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

// Whether a picture is a provider's stand-in for imagery it does not have
// ("Map data not yet available", "Sorry, we have no imagery here"): a flat
// neutral grey over nearly all of it, with at most a little grey text or
// drawing, at least 64 pixels on a side. Such a picture holds nothing of a place; a photograph,
// even of fog or snow, is never that flat.
bool looks_like_placeholder(const RgbImage& image);

// One GET of url (see https_fetch) and its body decoded as an image when it
// is at least 1000 bytes long and at most kMaxCandidatePixels, and not a
// placeholder (looks_like_placeholder); a body that is not such an image is
// FetchFailure::not_an_image, with the body kept in the error (status 200).
// Never throws.
Fetched<RgbImage> fetch_candidate(const std::string& url, const HttpsOptions& options);

// The decoding half of fetch_candidate, for a body fetched elsewhere (a
// session's transfer): a failure passes through. Never throws.
Fetched<RgbImage> decode_candidate(HttpsResult body);

// fetch_candidate with the given time-out in seconds; every failure gives no
// image. Never throws.
std::optional<RgbImage> fetch_image(const std::string& url, double timeout = 15);
// The same with full client options (tests point ca_file at their own CA).
// Every failure gives no image.
std::optional<RgbImage> fetch_image(const std::string& url, const HttpsOptions& options);

}  // namespace quillmer
