// Reading a scan request: every check that can refuse it, made before
// anything is registered, and the engine parameters built from it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_sink.h"
#include "geo/geo.h"
#include "platform/refusal.h"
#include "scans/region.h"

namespace quillmer {

// The most provider requests a scan may have in flight at once.
inline constexpr int kMaxParallel = 16;

struct ScanRequest {
  std::filesystem::path photo;  // the stored photo, a regular file inside the upload folder
  std::string mode;             // as given, "mapillary" when absent
  SearchBounds bounds;
  ScanParams params;
  SweepParams sweep;  // the sweep that sweep_for(mode) names, with the request's values
  // The part of the photo to match; the whole photo when absent.
  std::optional<PhotoRegion> region;
};

// The photo that a stored file name names: a regular file directly inside
// upload_dir, or a symbolic link there to one in the same folder. nullopt for
// a name with a directory part ("/", "\", a drive "X:"), "." or "..", or when
// no such file is there (any more).
std::optional<std::filesystem::path> stored_photo(const std::string& name,
                                                  const std::filesystem::path& upload_dir);

// Checks a parsed request body in this order, the first failure answering:
//  1. a body that is not an object, or a falsy filename (absent, null,
//     false, 0, "", [], {}): 400 "No image";
//  2. a filename that is not text, has a directory part ("/", "\", a drive
//     "X:"), is "." or "..", or names no regular file directly inside
//     upload_dir (a symbolic link counts only when it stays in that folder):
//     404 "Not found";
//  3. bounds missing, or not an object holding four finite numbers south,
//     west, north, east: 400 "Bad bounds";
//  4. a key of the wrong type: 400 "Bad parameter: KEY", looking at mode
//     first, then at the parameter keys that the mode reads, in the order
//     threshold, api_key, w_phash, w_ssim, w_histogram, w_template,
//     w_geometry, rate_limit, max_results, parallel, region, then coarse_spacing, fine_spacing,
//     fine_radius, coarse_headings, fine_headings ("google", "baidu") or
//     source, coarse_zoom, fine_zoom ("satellite"). Numbers must be finite
//     JSON numbers, headings lists of them, mode, api_key and source text,
//     a zoom a whole number from 0 to 24 (14.0 is one, 14.5 and 25 are
//     not), parallel a whole number from 1 to kMaxParallel, and region a
//     rectangle inside the photo as read_region (scans/region.h) takes it;
//  5. values a scan cannot run with: "<key> must be above 0" for a coarse or
//     fine spacing of 0 or less, "bounds: mid-latitude must lie between -90
//     and 90" (both "google" and "baidu");
//  6. "Area too large" when the first pass would lay out more than
//     kMaxPassItems grid points or tiles (planning/first_pass.h). A box whose
//     corners the tile addressing cannot place is let through: the engine
//     reports it.
// On success, the request with its parameters: absent keys take their
// defaults, present ones keep their JSON form (threshold / 100 as a double;
// zooms become integers). The sweep is the one the mode's engine reads.
std::variant<ScanRequest, Refusal> read_scan_request(const nlohmann::json& body,
                                                     const std::filesystem::path& upload_dir);

}  // namespace quillmer
