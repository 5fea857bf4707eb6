// What a scan is asked to do: the parameters every engine reads and the
// sweep of its mode, as the scan request reader checked them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "matching/compare.h"
#include "platform/number.h"

namespace quillmer {

// What every engine reads, built from the scan request and only read by the
// engine.
struct ScanParams {
  double threshold = 0.55;  // the request's percentage divided by 100
  std::string api_key;
  Weights weights;
  Number rate_limit = Number::integer(50);  // milliseconds
  Number max_results = Number::integer(200);
  // Provider requests in flight at once, 1 to 16. With 1 each request goes
  // alone on a fresh connection; with more, on connections kept between
  // requests, each slot pausing rate_limit after its own image.
  int parallel = 1;
};

// The point sweep of Street View and Baidu, as the scan request reader
// checked it: spacings finite and above 0, a finite fine radius (below 0 the
// fine grids are empty), headings finite; the reader also made sure that
// the scan's box has a mid-latitude inside (-90, 90) and a coarse grid of at
// most kMaxPassItems points.
struct PointSweepParams {
  Number coarse_spacing = Number::integer(200);  // metres
  Number fine_spacing = Number::integer(30);
  Number fine_radius = Number::integer(100);
  std::vector<Number> coarse_headings = {Number::integer(0), Number::integer(90),
                                         Number::integer(180), Number::integer(270)};
  std::vector<Number> fine_headings = {
      Number::integer(0),   Number::integer(45),  Number::integer(90),  Number::integer(135),
      Number::integer(180), Number::integer(225), Number::integer(270), Number::integer(315)};
};

// The tile sweep of the satellite engine, as the reader checked it: zooms
// from 0 to 24 and a coarse pass of at most kMaxPassItems tiles. The fine
// zoom may lie below the coarse one; such a scan has no fine pass to make
// and fails when it comes to need one.
struct TileSweepParams {
  std::string source = "esri";
  int coarse_zoom = 14;
  int fine_zoom = 18;

  bool can_refine() const { return fine_zoom >= coarse_zoom; }
};

// The parameters of a mode: a point sweep for "google" and "baidu", a tile
// sweep for "satellite", nothing more for any other mode.
using SweepParams = std::variant<std::monostate, PointSweepParams, TileSweepParams>;

// Every key present (threshold as a double), the sweep's keys included.
nlohmann::json to_json(const ScanParams& p, const SweepParams& sweep);

}  // namespace quillmer
