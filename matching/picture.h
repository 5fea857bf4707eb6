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

// shrink_to_fit's size, reached for a fraction of its work: the mean of
// each k x k block first, for the largest whole k that leaves the image no
// smaller than the picture (2 for a 640 px tile, which is then done), and
// the Lanczos-3 resampler only on what is left of the way. Within a few
// levels of shrink_to_fit on photographs (the block means blur a little
// more); the same as it where no k of 2 or more fits.
RgbImage shrink_for_picture(const RgbImage& img, int max_side = kPictureSide);

// shrink_for_picture(img) as a JPEG; empty when the image cannot be encoded.
std::string match_picture_jpeg(const RgbImage& img);

}  // namespace quillmer
