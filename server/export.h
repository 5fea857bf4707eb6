// The CSV form of a scan's matches, as the export route answers it.
//
// UTF-8, cells separated by ",", every row (the last one too) ending in CR LF.
// A cell holding a comma, a double quote, a CR or a LF is enclosed in double
// quotes with its inner quotes doubled; no other cell is quoted. The header
// row is followed by one row per match:
//   Lat, Lng, Score, Heading (empty when absent), Phase, then the "phash",
//   "ssim", "histogram" and "template" scores (each empty when absent), then
//   only for a scan that ran the geometry measure its "geometry" score, and
//   Link: sv_url when present and not empty, otherwise gmaps when present,
//   otherwise empty.
// Numbers are written in number text, in the form the match holds them.
//
// The same matches also come as GeoJSON and KML, for other map tools: each
// match one point (longitude, latitude in WGS-84) named "Match <n>" with its
// score, the four measures, heading, pass and link as properties; a missing
// value is null in GeoJSON and left out in KML. A scan that matched a region
// of its photo says so in the document's own properties: "region" {x, y, w,
// h} in the GeoJSON collection's "properties", Data region_x, region_y,
// region_w and region_h in the KML document's ExtendedData.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_sink.h"
#include "scans/region.h"
#include "scans/scan_record.h"

namespace quillmer {

inline constexpr std::string_view kCsvHeader =
    "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Link\r\n";
inline constexpr std::string_view kCsvHeaderGeometry =
    "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Geometry,Link\r\n";

// Appends text as one cell, quoted when it must be.
void append_csv_cell(std::string& out, std::string_view text);
// Appends the row of one match, CR LF included; geometry adds its column.
void append_csv_row(std::string& out, const MatchResult& r, bool geometry = false);

// The whole file: header, then one row per match in order.
std::string results_csv(std::span<const MatchResult> results, bool geometry = false);
std::string results_csv(const std::vector<SharedResult>& results, bool geometry = false);

// A FeatureCollection of Point features, in the service's JSON text
// convention (compact, keys sorted, final line feed).
std::string results_geojson(const std::vector<SharedResult>& results,
                            const PhotoRegion* region = nullptr);
// A KML 2.2 document with one Placemark a match.
std::string results_kml(const std::vector<SharedResult>& results, std::string_view scan_id,
                        const PhotoRegion* region = nullptr);

// The formats the export route answers, picked by its "format" query value;
// no value means CSV. Unknown names give nullptr.
struct ExportFormat {
  std::string_view name;
  std::string_view content_type;
  std::string_view extension;
};
const ExportFormat* export_format(std::string_view name);

}  // namespace quillmer
