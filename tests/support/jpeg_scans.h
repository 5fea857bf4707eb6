// Progressive JPEGs with as many scans as a test asks for.
#pragma once

#include <string>

#include "platform/image.h"

namespace quillmer::testing {

// `img` encoded as a progressive JPEG whose smallest scan is repeated until
// the stream holds `scans` scans (at least the encoder's own count, about
// ten). A repeated scan adds nothing to the picture, and a decoder without a
// scan limit still decodes it whole, once per scan. Throws
// std::runtime_error when encoding fails.
std::string jpeg_with_scans(const RgbImage& img, int scans);

}  // namespace quillmer::testing
