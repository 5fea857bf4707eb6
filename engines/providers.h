// The four providers: the requests each is asked, what its replies mean, and
// the plan of a scan over it (scan_plan.h), which the pass runner drives.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_plan.h"
#include "geo/geo.h"
#include "platform/number.h"

namespace quillmer {

// The plan of one scan of each provider over `bounds`, carrying on from
// `from` when it is set (a resumed scan). Everything given must outlive the
// plan.
std::unique_ptr<ScanPlan> mapillary_plan(const SearchBounds& bounds, const ScanParams& params,
                                         const EngineEnv& env, const ResumePoint* from);
std::unique_ptr<ScanPlan> google_plan(const SearchBounds& bounds, const ScanParams& params,
                                      const PointSweepParams& sweep, const EngineEnv& env,
                                      const ResumePoint* from);
std::unique_ptr<ScanPlan> baidu_plan(const SearchBounds& bounds, const ScanParams& params,
                                     const PointSweepParams& sweep, const EngineEnv& env,
                                     const ResumePoint* from);
std::unique_ptr<ScanPlan> satellite_plan(const SearchBounds& bounds, const ScanParams& params,
                                         const TileSweepParams& sweep, const EngineEnv& env,
                                         const ResumePoint* from);

// ---- Mapillary -------------------------------------------------------------

// One image search request for `box` (bbox west,south,east,north in number
// text), asking for at most min(limit, 2000) images; time-out 30 s.
// Returns the reply's `data` list in reply order, every element a JSON
// object. Any failure gives an empty list, and so does a reply whose `data`
// is not a list of objects (a reply of the wrong shape is a failed search).
// Never throws.
std::vector<nlohmann::json> mapillary_query(const SearchBounds& box, const std::string& token,
                                            std::int64_t limit, const EngineEnv& env,
                                            const Ask& ask);
std::vector<nlohmann::json> mapillary_query(const SearchBounds& box, const std::string& token,
                                            std::int64_t limit, const EngineEnv& env);

// The image records of one search reply body: the `data` list when the body
// is a JSON object whose `data` is a list of objects, otherwise an empty
// list. Never throws.
std::vector<nlohmann::json> parse_mapillary_reply(std::string_view body);

// Every image in the box: one request (limit 2000) when the area is at most
// 0.008 square degrees, otherwise one request (limit 500) per 0.08-degree
// sub-box, south to north and west to east, with records whose `id` repeats
// an earlier one dropped. Throws std::runtime_error when a record of a split
// search has no `id`.
std::vector<nlohmann::json> mapillary_search(const SearchBounds& box, const std::string& token,
                                             const EngineEnv& env, const Ask& ask);
std::vector<nlohmann::json> mapillary_search(const SearchBounds& box, const std::string& token,
                                             const EngineEnv& env);

// The records of a split search without repeats: a record whose `id` equals
// the `id` of an earlier one is dropped, the first occurrence staying in
// place. Throws std::runtime_error for a record without `id`.
std::vector<nlohmann::json> mapillary_drop_repeats(std::vector<nlohmann::json> found);

// ---- Street View -----------------------------------------------------------

// What a metadata lookup says of an asked point. `lat` and `lng` are the
// panorama location exactly as the reply gave it (possibly not numbers at
// all: the engine refuses those), or the asked point when not covered or
// when the reply leaves a coordinate out.
struct PanoramaLookup {
  bool covered = false;
  nlohmann::json lat, lng;
};

// The metadata request for an asked point (time-out 10 s).
ProviderRequest streetview_metadata_request(Number lat, Number lng, const std::string& key,
                                            const EngineEnv& env);

// What one metadata reply body says about the asked point (lat, lng):
// covered when the body is a JSON object whose "status" is "OK", with the
// panorama location read from "location" (each coordinate falling back to
// the asked one); otherwise not covered, with the asked point. A "location"
// that is not an object means not covered. Never throws.
PanoramaLookup parse_streetview_metadata(std::string_view body, Number lat, Number lng);

// The static view URL: size 640x640, location, heading, fov 90, pitch 0, key.
std::string streetview_image_url(Number lat, Number lng, Number heading, const std::string& key,
                                 const EngineEnv& env);

// ---- Baidu -----------------------------------------------------------------

// The coverage probe at a BD-09 point: the 64 × 32 probe image (time-out
// 10 s); covered when it answers with more than 2000 bytes.
ProviderRequest baidu_probe_request(double bd_lat, double bd_lng, const std::string& key,
                                    const EngineEnv& env);
bool baidu_probe_covered(const HttpsResult& answer);

// The 640 × 320 panorama view URL at a BD-09 point and heading.
std::string baidu_image_url(double bd_lat, double bd_lng, Number heading, const std::string& key,
                            const EngineEnv& env);

// ---- Satellite -------------------------------------------------------------

// The tile URL of column x, row y at zoom z: "sentinel" and "google" pick
// those services, every other source value the Esri one.
std::string tile_url(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
                     const EngineEnv& env);

}  // namespace quillmer
