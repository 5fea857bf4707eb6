// What a scan engine is given and what it may touch: the scan's parameters,
// the match entries it produces, and the narrow interface through which it
// writes its scan record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo/geo.h"
#include "matching/compare.h"
#include "platform/https_client.h"
#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

// A scan's engine parameters, built from the request and only read by the
// engine. The mode-specific members are present exactly for their modes:
// the geometry members for "google" and "baidu", the tile members for
// "satellite"; every other mode has the first five only.
struct ScanParams {
  double threshold = 0.55;  // the request's percentage divided by 100
  std::string api_key;
  Weights weights;
  Number rate_limit = Number::integer(50);  // milliseconds
  Number max_results = Number::integer(200);

  std::optional<Number> coarse_spacing, fine_spacing, fine_radius;    // metres
  std::optional<std::vector<Number>> coarse_headings, fine_headings;  // degrees

  std::optional<std::string> source;
  std::optional<std::int64_t> coarse_zoom, fine_zoom;
};

// The keys present, as a JSON object (threshold as a double).
nlohmann::json to_json(const ScanParams& p);

// One match; never changed after it is appended to a record.
struct MatchResult {
  Number lat, lng;  // WGS-84
  Number score;     // weighted score × 100, one decimal
  std::optional<Number> heading;
  ScoreMap scores;  // each measure × 100, one decimal, evaluation order
  std::string phase;
  std::optional<std::string> image_id;
  std::optional<std::string> sv_url;
  std::optional<std::string> gmaps;
};

// Every key the match has, with its value's form.
nlohmann::json to_json(const MatchResult& r);

// The scan record as an engine sees it. Each call is one step for readers:
// they see every write whole and in the order made.
class ScanSink {
 public:
  enum class Counter {
    scanned,
    total_points,
    fine_scanned,
    total_fine_points,
    images_fetched,
    images_compared,
    no_coverage
  };

  virtual ~ScanSink() = default;
  virtual void set_phase(std::string_view phase) = 0;
  virtual void set(Counter counter, std::int64_t value) = 0;
  virtual void bump(Counter counter) = 0;  // plus 1
  // Appends the match, then sets `matches` to the new length.
  virtual void append_result(MatchResult result) = 0;
  virtual std::size_t result_count() const = 0;
  virtual bool is_cancelled() const = 0;
  // phase "done", then completed = true.
  virtual void finish() = 0;
  // error = message, then phase "error".
  virtual void fail(const std::string& message) = 0;
  // error = message without any change of phase (a notice on a finished scan).
  virtual void set_notice(const std::string& message) = 0;
};

// Where the engines send their requests and how; the service always uses
// compiled_engine_env(). Tests point it at a fake provider on loopback.
struct ProviderHosts {
  std::string mapillary_api;   // image search
  std::string streetview_api;  // metadata and static views
  std::string baidu_api;       // panorama probes and views
  std::string esri_tiles;
  std::string sentinel_tiles;
  std::string google_tiles;
  // Link hosts written into results; never redirected.
  std::string mapillary_web;
  std::string google_maps_web;
  std::string baidu_map_web;
};

struct EngineEnv {
  ProviderHosts hosts;
  // ca_file and allowed_private_peers; time-outs, deadlines, body ceilings
  // and the cancel flag are set per request.
  HttpsOptions https;
  double timeout_scale = 1.0;  // multiplies every time-out (tests shorten them)
};

// The compiled-in hosts (QUILLMER_PROVIDER_HOST replacing every API host
// when set, and then the one non-public peer allowed) and trust store
// (QUILLMER_CA_FILE).
const EngineEnv& compiled_engine_env();

// An engine runs one scan on the scan's worker thread, writing only through
// `record`. It never throws: a failure inside its guard ends the scan
// through record.fail().
using EngineFn = void (*)(ScanSink& record, const RgbImage& ref, const SearchBounds& bounds,
                          const ScanParams& params, const EngineEnv& env);

}  // namespace quillmer
