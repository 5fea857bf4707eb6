#include "scans/scan_request.h"

#include <cmath>
#include <optional>
#include <system_error>

#include "engines/modes.h"
#include "engines/providers.h"
#include "planning/first_pass.h"

namespace quillmer {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Python's notion of a false value, as the page's clients rely on it.
bool falsy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return j.get<double>() == 0.0;
    case Json::value_t::string:
      return j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return j.empty();
    default:
      return false;
  }
}

std::optional<Number> finite_number(const Json& j) {
  auto n = Number::from_json(j);
  if (!n || !std::isfinite(n->value())) return std::nullopt;
  return n;
}

bool is_drive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

std::optional<SearchBounds> read_bounds(const Json& body) {
  auto it = body.find("bounds");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  SearchBounds b;
  const std::pair<const char*, Number*> fields[] = {
      {"south", &b.south}, {"west", &b.west}, {"north", &b.north}, {"east", &b.east}};
  for (const auto& [key, out] : fields) {
    auto f = it->find(key);
    if (f == it->end()) return std::nullopt;
    auto n = finite_number(*f);
    if (!n) return std::nullopt;
    *out = *n;
  }
  return b;
}

// Reads the optional keys of a request, remembering the first one of the
// wrong type.
class KeyReader {
 public:
  explicit KeyReader(const Json& body) : body_(body) {}

  const std::optional<std::string>& bad_key() const { return bad_; }

  Number number(const char* key, Number fallback) {
    const Json* j = find(key);
    if (!j) return fallback;
    auto n = finite_number(*j);
    if (!n) return refuse(key), fallback;
    return *n;
  }

  std::string text(const char* key, const char* fallback) {
    const Json* j = find(key);
    if (!j) return fallback;
    if (!j->is_string()) return refuse(key), fallback;
    return j->get<std::string>();
  }

  // A zoom: a whole number from 0 to 24, given as an integer or a double.
  int zoom(const char* key, int fallback) { return whole(key, fallback, 0, 24); }

  // A whole number from lo to hi.
  int whole(const char* key, int fallback, int lo, int hi) {
    const Json* j = find(key);
    if (!j) return fallback;
    auto n = finite_number(*j);
    const double v = n ? n->value() : lo - 1.0;
    if (!(v >= lo && v <= hi) || std::floor(v) != v) return refuse(key), fallback;
    return static_cast<int>(v);
  }

  std::optional<PhotoRegion> region(const char* key) {
    const Json* j = find(key);
    if (!j) return std::nullopt;
    auto r = read_region(*j);
    if (!r) refuse(key);
    return r;
  }

  std::vector<Number> numbers(const char* key, std::vector<Number> fallback) {
    const Json* j = find(key);
    if (!j) return fallback;
    if (!j->is_array()) return refuse(key), fallback;
    std::vector<Number> out;
    out.reserve(j->size());
    for (const auto& e : *j) {
      auto n = finite_number(e);
      if (!n) return refuse(key), fallback;
      out.push_back(*n);
    }
    return out;
  }

 private:
  const Json* find(const char* key) const {
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
  }
  void refuse(const char* key) {
    if (!bad_) bad_ = key;
  }

  const Json& body_;
  std::optional<std::string> bad_;
};

}  // namespace

std::optional<fs::path> stored_photo(const std::string& name, const fs::path& upload_dir) {
  if (name.empty() || name == "." || name == ".." || is_drive(name)) return std::nullopt;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path path = upload_dir / name;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) return path;
  if (!fs::is_symlink(st)) return std::nullopt;
  // A link is followed only to a regular file that lies in the folder too.
  fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::canonical(upload_dir, ec);
  if (ec || target.parent_path() != dir) return std::nullopt;
  if (!fs::is_regular_file(fs::status(target, ec)) || ec) return std::nullopt;
  return path;
}

std::variant<ScanRequest, Refusal> read_scan_request(const Json& body, const fs::path& upload_dir) {
  if (!body.is_object()) return Refusal{400, "No image"};
  auto fn = body.find("filename");
  if (fn == body.end() || falsy(*fn)) return Refusal{400, "No image"};
  if (!fn->is_string()) return Refusal{404, "Not found"};
  auto photo = stored_photo(fn->get<std::string>(), upload_dir);
  if (!photo) return Refusal{404, "Not found"};

  auto bounds = read_bounds(body);
  if (!bounds) return Refusal{400, "Bad bounds"};

  ScanRequest req;
  req.photo = std::move(*photo);
  req.bounds = *bounds;

  KeyReader keys(body);
  req.mode = keys.text("mode", "mapillary");
  if (keys.bad_key()) return Refusal{400, "Bad parameter: mode"};

  ScanParams& p = req.params;
  p.threshold = keys.number("threshold", Number::integer(55)).value() / 100.0;
  p.api_key = keys.text("api_key", "");
  p.weights.w[0] = keys.number("w_phash", Number::integer(30));
  p.weights.w[1] = keys.number("w_ssim", Number::integer(30));
  p.weights.w[2] = keys.number("w_histogram", Number::integer(20));
  p.weights.w[3] = keys.number("w_template", Number::integer(20));
  p.weights.geometry = keys.number("w_geometry", Number::integer(0));
  p.rate_limit = keys.number("rate_limit", Number::integer(50));
  p.max_results = keys.number("max_results", Number::integer(200));
  p.parallel = keys.whole("parallel", 1, 1, kMaxParallel);
  req.region = keys.region("region");

  // The mode's own keys, over the defaults of its sweep.
  req.sweep = sweep_for(req.mode);
  PointSweepParams* points = std::get_if<PointSweepParams>(&req.sweep);
  TileSweepParams* tiles = std::get_if<TileSweepParams>(&req.sweep);
  if (points) {
    points->coarse_spacing = keys.number("coarse_spacing", points->coarse_spacing);
    points->fine_spacing = keys.number("fine_spacing", points->fine_spacing);
    points->fine_radius = keys.number("fine_radius", points->fine_radius);
    points->coarse_headings = keys.numbers("coarse_headings", points->coarse_headings);
    points->fine_headings = keys.numbers("fine_headings", points->fine_headings);
  } else if (tiles) {
    tiles->source = keys.text("source", tiles->source.c_str());
    tiles->coarse_zoom = keys.zoom("coarse_zoom", tiles->coarse_zoom);
    tiles->fine_zoom = keys.zoom("fine_zoom", tiles->fine_zoom);
  }
  if (keys.bad_key()) return Refusal{400, "Bad parameter: " + *keys.bad_key()};

  if (points) {
    if (!(points->coarse_spacing.value() > 0))
      return Refusal{400, "coarse_spacing must be above 0"};
    if (!(points->fine_spacing.value() > 0)) return Refusal{400, "fine_spacing must be above 0"};
    const double mid = mid_latitude(req.bounds);
    if (!(mid > -90.0 && mid < 90.0))
      return Refusal{400, "bounds: mid-latitude must lie between -90 and 90"};
    if (point_pass_too_large(req.bounds, points->coarse_spacing.value()))
      return Refusal{400, kAreaTooLarge};
  } else if (tiles) {
    if (tile_pass_too_large(req.bounds, tiles->coarse_zoom)) return Refusal{400, kAreaTooLarge};
  }
  return req;
}

}  // namespace quillmer
