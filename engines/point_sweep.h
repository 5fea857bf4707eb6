// The coarse-to-fine sweep of points that Street View and Baidu share: a
// coarse grid over the box, the best view of each new place over a heading
// list, then dense grids round the places that matched or came close. The
// providers differ only in the pieces of PointProvider.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_plan.h"
#include "geo/geo.h"

namespace quillmer::engine_detail {

// A place whose views are fetched.
struct Place {
  GeoPoint at;           // WGS-84: its location key, a fine pass centre, the result's position
  GeoPoint provider_at;  // where the provider is asked for its views (BD-09 for Baidu)
};

struct PointProvider {
  std::string name;  // as the scan's messages name the provider
  // Which point a location key is made of: Street View keys the panorama a
  // lookup finds, Baidu the asked point itself, before any request.
  enum class KeyOf { found_place, asked_point };
  KeyOf key_of = KeyOf::found_place;
  int key_decimals = 5;
  std::vector<Number> coarse_headings, fine_headings;
  // The request that tells which place covers an asked point.
  std::function<ProviderRequest(const GeoPoint& asked)> lookup;
  // The place covering an asked point given the lookup's answer, or nullopt
  // when none does.
  std::function<std::optional<Place>(const GeoPoint& asked, const HttpsResult& answer)> locate;
  // The URL of one view of a place, and how the provider's answer to it is heard.
  std::function<std::string(const Place& place, Number heading)> view_url;
  Speaker view_speaker = Speaker::streetview_image;
  // The provider's links on a match whose other fields are filled.
  std::function<void(MatchResult& match, const Place& place)> add_links;
};

// The plan of the whole sweep.
std::unique_ptr<ScanPlan> point_sweep_plan(const SearchBounds& bounds, const ScanParams& params,
                                           const PointSweepParams& sweep, PointProvider provider,
                                           const ResumePoint* from);

}  // namespace quillmer::engine_detail
