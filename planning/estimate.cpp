// The scan estimate. Each mode has its own formula with fixed factors; all
// arithmetic on doubles runs left to right as the formulas are written, and
// request values keep the integer or double form the JSON gave them. The
// Street View and Baidu point counts walk the grid axes (so they agree with
// the grids a scan would lay) but never build a point list.
#include "planning/estimate.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "geo/geo.h"
#include "planning/first_pass.h"
#include "platform/number.h"
#include "platform/refusal.h"

namespace quillmer {
namespace {

using nlohmann::json;

constexpr double kTwo63 = 9223372036854775808.0;

// --- reading the request ---------------------------------------------------

Number number_value(const json& j, const std::string& key) {
  auto n = Number::from_json(j);
  if (!n) throw std::invalid_argument(key + " is not a number");
  return *n;
}

// A member that may be absent (then fallback); present, it must be a number.
Number optional_number(const json& data, const std::string& key, Number fallback) {
  auto it = data.find(key);
  return it == data.end() ? fallback : number_value(*it, key);
}

// Number of entries of a heading list. Lists and objects count their
// entries, text its characters; numbers, booleans and null have no length.
std::int64_t entry_count(const json& data, const std::string& key, std::int64_t fallback) {
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (it->is_array() || it->is_object()) return static_cast<std::int64_t>(it->size());
  if (it->is_string()) {
    std::int64_t chars = 0;
    for (unsigned char c : it->get_ref<const std::string&>())
      if ((c & 0xC0) != 0x80) ++chars;  // count UTF-8 lead bytes only
    return chars;
  }
  throw std::invalid_argument(key + " has no entries to count");
}

SearchBounds read_bounds(const json& data) {
  const json& b = data.at("bounds");
  if (!b.is_object()) throw std::invalid_argument("bounds is not an object");
  auto bound = [&](const char* key) -> Number {
    auto it = b.find(key);
    if (it == b.end()) throw std::out_of_range(std::string("bounds lacks ") + key);
    return number_value(*it, std::string("bounds.") + key);
  };
  return SearchBounds{bound("south"), bound("west"), bound("north"), bound("east")};
}

// --- checks that keep every request short ----------------------------------

void require_spacing(Number spacing, const char* key) {
  double v = spacing.value();
  if (!(v > 0) || !std::isfinite(v)) throw Refusal{400, std::string(key) + " must be above 0"};
}

// Longitude steps are defined only for a mid-latitude strictly inside the
// poles; at or beyond them the column walk would never end.
void require_mid_latitude(const SearchBounds& b) {
  double mid = mid_latitude(b);
  if (!(mid > -90 && mid < 90))
    throw Refusal{400, "bounds: mid-latitude must lie between -90 and 90"};
}

std::int64_t counted(std::int64_t n) {
  if (n < 0) throw Refusal{400, kAreaTooLarge};
  return n;
}

// --- integer results --------------------------------------------------------

std::int64_t truncated(double v) {
  if (!(v >= -kTwo63 && v < kTwo63)) throw Refusal{400, kAreaTooLarge};
  return static_cast<std::int64_t>(v);
}

std::int64_t sum(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) throw Refusal{400, kAreaTooLarge};
  return out;
}

std::int64_t product(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw Refusal{400, kAreaTooLarge};
  return out;
}

double as_double(std::int64_t v) { return static_cast<double>(v); }

// --- modes ------------------------------------------------------------------

// (east - west) × (north - south) > 0.008, and that area as a double.
// Whole-number bounds give an exact integer area, as integer arithmetic
// would; it is rounded to a double only for the division that follows.
std::optional<double> area_above_threshold(const SearchBounds& b) {
  struct Diff {
    bool exact;
    __int128 i;
    double d;
  };
  auto diff = [](Number hi, Number lo) {
    if (hi.is_integer() && lo.is_integer())
      return Diff{true, static_cast<__int128>(hi.as_integer()) - lo.as_integer(), 0.0};
    return Diff{false, 0, hi.value() - lo.value()};
  };
  Diff w = diff(b.east, b.west);
  Diff h = diff(b.north, b.south);
  if (w.exact && h.exact) {
    // An integer area is above 0.008 exactly when it is positive.
    if (w.i == 0 || h.i == 0 || (w.i < 0) != (h.i < 0)) return std::nullopt;
    // Each magnitude is below 2^64, so the product fits 128 unsigned bits.
    using u128 = unsigned __int128;
    u128 mag = static_cast<u128>(w.i < 0 ? -w.i : w.i) * static_cast<u128>(h.i < 0 ? -h.i : h.i);
    return static_cast<double>(mag);
  }
  double wd = w.exact ? static_cast<double>(w.i) : w.d;
  double hd = h.exact ? static_cast<double>(h.i) : h.d;
  double area = wd * hd;
  if (area <= 0.008) return std::nullopt;
  return area;
}

json estimate_mapillary(const json& data) {
  SearchBounds b = read_bounds(data);
  std::optional<double> area = area_above_threshold(b);
  std::int64_t sub_boxes = area ? sum(truncated(*area / 0.008), 1) : 1;
  return json{{"sub_boxes", sub_boxes},
              {"est_images", product(sub_boxes, 500)},
              {"cost", 0},
              {"note", "Free. Count depends on coverage."},
              // The provider lists at most 2000 images an answer; a box holding
              // more is asked again in quarters until none is full.
              {"search_note",
               "A box dense with images takes more search requests than its sub-boxes: each "
               "full answer is asked again in quarters."}};
}

json estimate_google(const json& data) {
  SearchBounds b = read_bounds(data);
  Number coarse_spacing = optional_number(data, "coarse_spacing", Number::integer(200));
  std::int64_t nc = entry_count(data, "coarse_headings", 4);
  std::int64_t nf = entry_count(data, "fine_headings", 8);
  Number fine_radius = optional_number(data, "fine_radius", Number::integer(100));
  Number fine_spacing = optional_number(data, "fine_spacing", Number::integer(30));
  require_spacing(coarse_spacing, "coarse_spacing");
  require_spacing(fine_spacing, "fine_spacing");
  require_mid_latitude(b);

  std::int64_t n = counted(count_grid_points(b, coarse_spacing.value()));
  std::int64_t m = counted(count_fine_points(0, 0, fine_radius.value(), fine_spacing.value()));
  std::int64_t coarse_images = truncated(as_double(n) * 0.6 * as_double(nc));
  std::int64_t fine_images = truncated(as_double(n) * 0.6 * 0.1 * as_double(m) * as_double(nf));
  std::int64_t total = sum(coarse_images, fine_images);
  double cost = round_decimals(as_double(total) * 0.007, 2);
  // The share an allowance of 28571 images covers, capped at the integer 100.
  double share = 28571.0 / as_double(total > 1 ? total : 1) * 100;
  json free_pct = share < 100 ? json(round_decimals(share, 1)) : json(100);
  return json{{"coarse_points", n},
              {"coarse_images", coarse_images},
              {"fine_images", fine_images},
              {"total_images", total},
              {"cost", cost},
              {"free_pct", free_pct}};
}

json estimate_baidu(const json& data) {
  SearchBounds b = read_bounds(data);
  Number coarse_spacing = optional_number(data, "coarse_spacing", Number::integer(200));
  require_spacing(coarse_spacing, "coarse_spacing");
  require_mid_latitude(b);

  std::int64_t n = counted(count_grid_points(b, coarse_spacing.value()));
  std::int64_t m = count_fine_points(0, 0, 100, 30);
  std::int64_t coarse_images = truncated(as_double(n) * 0.5 * 4);
  std::int64_t fine_images = truncated(as_double(n) * 0.5 * 0.1 * as_double(m) * 8);
  return json{{"coarse_points", n},
              {"coarse_images", coarse_images},
              {"fine_images", fine_images},
              {"total_images", sum(coarse_images, fine_images)},
              {"cost", 0},
              {"note", "Free (Baidu API)."}};
}

// 2^z: a whole zoom as an exact power of two, any other as the double power.
double tiles_per_side(Number zoom) {
  if (!zoom.is_integer()) return std::pow(2.0, zoom.value());
  std::int64_t z = zoom.as_integer();
  // Beyond ±2000 the power is infinite or 0 either way.
  return std::ldexp(1.0, static_cast<int>(z > 2000 ? 2000 : (z < -2000 ? -2000 : z)));
}

// coarse × (2^(fine − coarse))² × 0.1, truncated.
std::int64_t fine_tile_count(std::int64_t coarse, Number coarse_zoom, Number fine_zoom) {
  double scaled;
  if (coarse_zoom.is_integer() && fine_zoom.is_integer()) {
    __int128 d = static_cast<__int128>(fine_zoom.as_integer()) - coarse_zoom.as_integer();
    if (d >= 0) {
      // coarse × 4^d is an exact integer; scaling its rounded value by a
      // power of two rounds the same way.
      scaled = std::ldexp(as_double(coarse), static_cast<int>(d > 2000 ? 4000 : 2 * d));
    } else {
      double p = std::ldexp(1.0, static_cast<int>(d < -2000 ? -2000 : d));
      scaled = as_double(coarse) * std::pow(p, 2.0);
    }
  } else {
    double p = std::pow(2.0, fine_zoom.value() - coarse_zoom.value());
    scaled = as_double(coarse) * std::pow(p, 2.0);
  }
  if (!std::isfinite(scaled)) throw Refusal{400, kAreaTooLarge};
  return truncated(scaled * 0.1);
}

json estimate_satellite(const json& data) {
  SearchBounds b = read_bounds(data);
  Number coarse_zoom = optional_number(data, "coarse_zoom", Number::integer(14));
  Number fine_zoom = optional_number(data, "fine_zoom", Number::integer(18));

  double n = tiles_per_side(coarse_zoom);
  if (!std::isfinite(n)) throw Refusal{400, kAreaTooLarge};
  std::int64_t coarse = coarse_tile_count(b, n);
  std::int64_t fine = fine_tile_count(coarse, coarse_zoom, fine_zoom);
  return json{{"coarse_tiles", coarse},
              {"fine_tiles", fine},
              {"total_tiles", sum(coarse, fine)},
              {"cost", 0}};
}

}  // namespace

nlohmann::json estimate(const nlohmann::json& data) {
  if (!data.is_object()) throw std::invalid_argument("request is not an object");
  if (!data.contains("bounds")) throw std::out_of_range("request lacks bounds");
  auto it = data.find("mode");
  if (it == data.end()) return estimate_mapillary(data);
  if (!it->is_string()) return json::object();
  const std::string& mode = it->get_ref<const std::string&>();
  if (mode == "mapillary") return estimate_mapillary(data);
  if (mode == "google") return estimate_google(data);
  if (mode == "baidu") return estimate_baidu(data);
  if (mode == "satellite") return estimate_satellite(data);
  return json::object();
}

}  // namespace quillmer
