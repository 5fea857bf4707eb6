// The small picture kept with a match: the candidate image the measures
// scored, shrunk to a thumbnail and encoded as JPEG, for a person to look at
// beside the reference photo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matching/compare.h"
#include "matching/geometry.h"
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

// The correspondences behind the geometry measure's score of `cand` against
// `ref` (geometry_match, at most kGeometryDrawnInliers of them); nullopt
// when the weights leave the measure off. The candidate's keypoints are
// found again: this is meant for the few candidates kept as matches.
std::optional<std::vector<Correspondence>> agreeing_points(const PreparedReference& ref,
                                                           const RgbImage& cand,
                                                           const Weights& weights);

}  // namespace quillmer
