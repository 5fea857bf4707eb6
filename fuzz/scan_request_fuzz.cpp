// The scan request's checks on arbitrary request bodies, against an upload
// folder holding one photo, a link to it, a link out of the folder, a link to
// nothing and a sub-folder. Whatever the body, the checks never throw, and a
// request that passes names the photo (directly or through its link), has
// four finite bounds and parameters an engine can run with, and a region,
// if any, that covers at least a pixel inside a photo of any size.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "fuzz/temp_dir.h"
#include "scans/scan_request.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Uploads {
  quillmer::fuzz::TempDir tmp;
  fs::path dir;

  Uploads() : dir(tmp.path() / "uploads") {
    fs::create_directories(dir / "sub");
    quillmer::fuzz::write_file(dir / "3f9a0c12.jpg", "stored photo");
    quillmer::fuzz::write_file(dir / "sub" / "inner.jpg", "nested");
    quillmer::fuzz::write_file(tmp.path() / "outside.png", "outside");
    fs::create_symlink("3f9a0c12.jpg", dir / "alias.jpg");
    fs::create_symlink("../outside.png", dir / "escape.png");
    fs::create_symlink("gone.png", dir / "dangling.png");
  }
};

const Uploads& uploads() {
  static const Uploads u;
  return u;
}

bool finite(quillmer::Number n) { return std::isfinite(n.value()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Uploads& u = uploads();
  const json body = json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;

  const auto outcome = quillmer::read_scan_request(body, u.dir);
  if (const auto* refusal = std::get_if<quillmer::Refusal>(&outcome)) {
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 404);
    FUZZ_CHECK(!refusal->message.empty());
    return 0;
  }
  const auto& req = std::get<quillmer::ScanRequest>(outcome);
  FUZZ_CHECK(req.photo.parent_path() == u.dir);
  const std::string name = req.photo.filename().string();
  FUZZ_CHECK(name == "3f9a0c12.jpg" || name == "alias.jpg");
  FUZZ_CHECK(finite(req.bounds.south) && finite(req.bounds.west) && finite(req.bounds.north) &&
             finite(req.bounds.east));

  const quillmer::ScanParams& p = req.params;
  FUZZ_CHECK(std::isfinite(p.threshold));
  for (const auto& w : p.weights.w) FUZZ_CHECK(finite(w));
  FUZZ_CHECK(finite(p.rate_limit) && finite(p.max_results));
  const bool grid_mode = req.mode == "google" || req.mode == "baidu";
  const bool tile_mode = req.mode == "satellite";
  const auto* points = std::get_if<quillmer::PointSweepParams>(&req.sweep);
  const auto* tiles = std::get_if<quillmer::TileSweepParams>(&req.sweep);
  FUZZ_CHECK((points != nullptr) == grid_mode && (tiles != nullptr) == tile_mode);
  if (points) {
    FUZZ_CHECK(points->coarse_spacing.value() > 0 && points->fine_spacing.value() > 0);
    FUZZ_CHECK(finite(points->coarse_spacing) && finite(points->fine_spacing));
    FUZZ_CHECK(finite(points->fine_radius));
  }
  if (tiles) {
    FUZZ_CHECK(tiles->coarse_zoom >= 0 && tiles->coarse_zoom <= 24);
    FUZZ_CHECK(tiles->fine_zoom >= 0 && tiles->fine_zoom <= 24);
  }
  if (req.region) {
    for (const auto& [width, height] : {std::pair{1, 1}, {7, 3}, {4000, 3000}, {65535, 2}}) {
      const quillmer::PixelRect r = quillmer::pixel_rect(*req.region, width, height);
      FUZZ_CHECK(r.x >= 0 && r.y >= 0 && r.w >= 1 && r.h >= 1);
      FUZZ_CHECK(r.x + r.w <= width && r.y + r.h <= height);
    }
  }
  // The parameters as the service would show them.
  FUZZ_CHECK(!quillmer::json_text(quillmer::to_json(p, req.sweep)).empty());
  return 0;
}
