// The part of the reference photo a scan matches: a rectangle in fractions
// of the stored photo's width and height, kept with the scan's request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

struct PhotoRegion {
  // Left and top edges, width and height, each a fraction of the photo's
  // width or height, in the form the request gave them.
  Number x, y, w, h;
};

// The pixel rectangle a region covers in a width × height image.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A request's "region": an object holding exactly the finite numbers x, y,
// w and h, x and y from 0 to 1, w and h above 0, the rectangle inside the
// photo (x + w and y + h at most 1, give or take float rounding). nullopt
// for anything else.
std::optional<PhotoRegion> read_region(const nlohmann::json& j);

// {"h":..,"w":..,"x":..,"y":..} with each number in its request form.
nlohmann::json to_json(const PhotoRegion& r);

// The pixels a region covers in a width × height image: its edges rounded
// outward, at least one pixel each way, and never beyond the image.
PixelRect pixel_rect(const PhotoRegion& r, int width, int height);

// Cuts image down to rect (inside it), in place: the rows move forward in
// the buffer the photo already holds, so a large photo is never held twice.
void crop(RgbImage& image, const PixelRect& rect);

}  // namespace quillmer
