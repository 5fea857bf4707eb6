// The small picture kept with a match: the candidate image the measures
// scored, shrunk to a thumbnail and encoded as JPEG, for a person to look at
// beside the reference photo.
#pragma once

#include <string>

#include "platform/image.h"

namespace quillmer {

// The longer side of a match picture, at most.
inline constexpr int kPictureSide = 320;

// `img` in colour, scaled by the Lanczos-3 resampler the measures use so that
// its longer side is at most `max_side` (aspect ratio kept, each side at
// least 1; an image already that small keeps its size).
RgbImage shrink_to_fit(const RgbImage& img, int max_side = kPictureSide);

// shrink_to_fit(img) as a JPEG; empty when the image cannot be encoded.
std::string match_picture_jpeg(const RgbImage& img);

}  // namespace quillmer
