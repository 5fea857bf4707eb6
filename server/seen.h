// What a scan scored, as the seen route and the export answer it: the
// candidates the store keeps (store::SeenEntry), written as compact JSON text
// straight from the store's pages, never as a JSON tree of the whole list.
//
// In the seen route each candidate is an array: a point [lat, lng, score], a
// tile [south, west, north, east, score]; degrees to 6 decimals, the score as
// a match's score (× 100, one decimal). In the export each is a GeoJSON
// feature: a Point, or a tile's Polygon with its zoom, x and y, with its
// score.
#pragma once

#include <cstdint>
#include <string>

#include "store/scan_store.h"

namespace quillmer {

// The most candidates one answer of the seen route holds.
inline constexpr std::int64_t kSeenPage = 10000;

// Appends the candidate as the seen route writes it.
void append_seen_entry(std::string& out, const store::SeenEntry& e);
// Appends the candidate as one GeoJSON feature.
void append_seen_feature(std::string& out, const store::SeenEntry& e);

// Every scored candidate of the scan as a GeoJSON FeatureCollection (keys
// sorted, compact, final line feed), read from the store a page at a time.
std::string seen_geojson(store::ScanStore& store, const std::string& id);

}  // namespace quillmer
