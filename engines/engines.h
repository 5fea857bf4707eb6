// The four scan engines, the table that picks one by mode, and the provider
// requests each engine is made of.
//
// Every engine runs one scan on the scan's worker thread and reports only by
// writing into `record`. Its parameters come checked by the scan request
// reader; everything it does runs inside one failure guard, which turns any
// exception into record.fail(message). Nothing ever escapes an engine.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"

namespace quillmer {

void run_mapillary(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env);
void run_google(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env);
void run_baidu(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
               const ScanParams& params, const PointSweepParams& sweep, const EngineEnv& env);
void run_satellite(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const TileSweepParams& sweep, const EngineEnv& env);

// The engine of a mode: "mapillary", "google", "baidu" and "satellite" by
// exact, case-sensitive comparison; every other mode runs the Mapillary
// engine. The engine takes the sweep that sweep_for(mode) names.
EngineFn engine_for(std::string_view mode);

// The sweep a mode's engine reads, at its defaults: a point sweep for
// "google" and "baidu", a tile sweep for "satellite", none for the rest.
SweepParams sweep_for(std::string_view mode);

// Whether a mode's provider answers only with a key or token ("mapillary",
// "google", "baidu" and the modes that run the Mapillary engine).
bool needs_key(std::string_view mode);

// ---- Mapillary -------------------------------------------------------------

// One image search request for `box` (bbox west,south,east,north in number
// text), asking for at most min(limit, 2000) images; time-out 30 s.
// Returns the reply's `data` list in reply order, every element a JSON
// object. Any failure gives an empty list, and so does a reply whose `data`
// is not a list of objects (a reply of the wrong shape is a failed search).
// Never throws.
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
                                             const EngineEnv& env);

// The records of a split search without repeats: a record whose `id` equals
// the `id` of an earlier one is dropped, the first occurrence staying in
// place. Throws std::runtime_error for a record without `id`.
std::vector<nlohmann::json> mapillary_drop_repeats(std::vector<nlohmann::json> found);

// ---- Street View -----------------------------------------------------------

// The metadata lookup for an asked point. `lat` and `lng` are the panorama
// location exactly as the reply gave it (possibly not numbers at all: the
// engine refuses those), or the asked point when not covered or when the
// reply leaves a coordinate out. Time-out 10 s. Never throws.
struct PanoramaLookup {
  bool covered = false;
  nlohmann::json lat, lng;
};
PanoramaLookup streetview_metadata(Number lat, Number lng, const std::string& key,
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

// The coverage probe at a BD-09 point: covered when the 64 × 32 probe image
// answers with more than 2000 bytes. Time-out 10 s. Never throws.
bool baidu_has_coverage(double bd_lat, double bd_lng, const std::string& key, const EngineEnv& env);

// The 640 × 320 panorama view URL at a BD-09 point and heading.
std::string baidu_image_url(double bd_lat, double bd_lng, Number heading, const std::string& key,
                            const EngineEnv& env);

// ---- Satellite -------------------------------------------------------------

// The tile URL of column x, row y at zoom z: "sentinel" and "google" pick
// those services, every other source value the Esri one.
std::string tile_url(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
                     const EngineEnv& env);

}  // namespace quillmer
