// The four providers: the requests each is asked, what its replies mean, and
// the plan of a scan over it (scan_plan.h), which the pass runner drives.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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

// The request mapillary_query sends.
ProviderRequest mapillary_query_request(const SearchBounds& box, const std::string& token,
                                        std::int64_t limit, const EngineEnv& env);

// The whole image search of a box, one reply at a time. It begins with the
// boxes the search is written as: one request (limit 2000) when the area is
// at most 0.008 square degrees, otherwise one request (limit 500) per
// 0.08-degree sub-box, south to north and west to east. The provider lists
// at most `limit` images a reply, edge first, with no further page: a reply
// that holds as many is full, and its box is asked again as four quarters
// (south-west, south-east, north-west, north-east; limit 2000) appended to
// the boxes, down to boxes of about 10 m on a side. Replies are taken in the
// order of the boxes; each image is kept once, by its `id`, where it first
// came (a search of one box whose reply is not full keeps that reply as it
// came).
class MapillarySearch {
 public:
  struct Box {
    SearchBounds bounds;
    std::int64_t limit;
  };
  struct Taken {
    bool full = false;
    std::vector<nlohmann::json> fresh;  // the reply's images new to the search
  };

  // Throws ScanFailure when the box would be more than kMaxPassItems
  // sub-boxes or cannot be walked.
  explicit MapillarySearch(const SearchBounds& box);

  std::size_t size() const { return boxes_.size(); }
  const Box& box(std::size_t k) const { return boxes_.at(k); }
  // Box k's reply records, k taken in order. Throws ScanFailure for a record
  // without `id` where repeats are dropped.
  Taken take(std::size_t k, std::vector<nlohmann::json> records);
  // What take(k, ...) gave before, told again to a search carrying on from
  // where a stopped one was.
  void restore(std::size_t k, bool full, const std::vector<nlohmann::json>& fresh);
  // Full replies that could not be split further: places where the provider
  // listed only part of what it holds.
  std::size_t partly_listed() const { return partly_listed_; }

 private:
  void settle(std::size_t k, bool full, bool nothing_new);

  std::vector<Box> boxes_;
  std::set<nlohmann::json> ids_;
  std::size_t partly_listed_ = 0;
};

// Every image in the box: each reply of a MapillarySearch in turn, without
// repeats. Throws ScanFailure as MapillarySearch does.
std::vector<nlohmann::json> mapillary_search(const SearchBounds& box, const std::string& token,
                                             const EngineEnv& env, const Ask& ask);
std::vector<nlohmann::json> mapillary_search(const SearchBounds& box, const std::string& token,
                                             const EngineEnv& env);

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

// The static view URL: size 640x640, location, heading, fov 90, pitch 0,
// return_error_code=true (a place without imagery answers 404, not a grey
// "no imagery here" picture), key.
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
// those services, every other source value the Esri one (asked with
// blankTile=false, so that a tile without imagery answers 404).
std::string tile_url(std::string_view src, std::int64_t x, std::int64_t y, std::int64_t z,
                     const EngineEnv& env);

}  // namespace quillmer
