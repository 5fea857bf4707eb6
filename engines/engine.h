// What a scan engine is given and what it may touch: the scan's parameters,
// the match entries it produces, and the narrow interface through which it
// writes its scan record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "geo/geo.h"
#include "matching/compare.h"
#include "matching/geometry.h"
#include "platform/https_client.h"
#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

// What every engine reads, built from the scan request and only read by the
// engine.
struct ScanParams {
  double threshold = 0.55;  // the request's percentage divided by 100
  std::string api_key;
  Weights weights;
  Number rate_limit = Number::integer(50);  // milliseconds
  Number max_results = Number::integer(200);
};

// The point sweep of Street View and Baidu, as the scan request reader
// checked it: spacings finite and above 0, a finite fine radius (below 0 the
// fine grids are empty), headings finite; the reader also made sure that
// the scan's box has a mid-latitude inside (-90, 90) and a coarse grid of at
// most kMaxPassItems points.
struct PointSweepParams {
  Number coarse_spacing = Number::integer(200);  // metres
  Number fine_spacing = Number::integer(30);
  Number fine_radius = Number::integer(100);
  std::vector<Number> coarse_headings = {Number::integer(0), Number::integer(90),
                                         Number::integer(180), Number::integer(270)};
  std::vector<Number> fine_headings = {
      Number::integer(0),   Number::integer(45),  Number::integer(90),  Number::integer(135),
      Number::integer(180), Number::integer(225), Number::integer(270), Number::integer(315)};
};

// The tile sweep of the satellite engine, as the reader checked it: zooms
// from 0 to 24 and a coarse pass of at most kMaxPassItems tiles. The fine
// zoom may lie below the coarse one; such a scan has no fine pass to make
// and fails when it comes to need one.
struct TileSweepParams {
  std::string source = "esri";
  int coarse_zoom = 14;
  int fine_zoom = 18;

  bool can_refine() const { return fine_zoom >= coarse_zoom; }
};

// The parameters of a mode: a point sweep for "google" and "baidu", a tile
// sweep for "satellite", nothing more for any other mode.
using SweepParams = std::variant<std::monostate, PointSweepParams, TileSweepParams>;

// Every key present (threshold as a double), the sweep's keys included.
nlohmann::json to_json(const ScanParams& p, const SweepParams& sweep);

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

// Where an interrupted scan carries on: the pass and the candidate within it
// that its last run had begun (asked again, since its outcome was lost), and
// what the engine remembered before that candidate, in order.
struct ResumePoint {
  std::string pass;       // the phase name of the pass; empty: start afresh
  std::int64_t next = 0;  // the candidate's index in that pass
  std::vector<nlohmann::json> notes;
};

// What a person needs to judge a match, handed over with it and kept beside
// it, never in its JSON: the candidate image that was scored, small (at most
// kPictureSide pixels on its longer side) and JPEG-encoded, and, where the
// geometry measure ran, the correspondences it found to agree (at most
// kGeometryDrawnInliers; none when it scored 0).
struct MatchPicture {
  std::string jpeg;                                            // empty: no picture
  std::optional<std::vector<Correspondence>> correspondences;  // nullopt: geometry did not run
};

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
  // How many counters there are: one past the last.
  static constexpr std::size_t kCounterCount = static_cast<std::size_t>(Counter::no_coverage) + 1;

  virtual ~ScanSink() = default;
  virtual void set_phase(std::string_view phase) = 0;
  virtual void set(Counter counter, std::int64_t value) = 0;
  virtual void bump(Counter counter) = 0;  // plus 1
  // Appends the match with its picture, then sets `matches` to the new
  // length.
  virtual void append_result(MatchResult result, MatchPicture picture = {}) = 0;
  virtual std::size_t result_count() const = 0;
  virtual bool is_cancelled() const = 0;
  // phase "done", then completed = true.
  virtual void finish() = 0;
  // error = message, then phase "error".
  virtual void fail(const std::string& message) = 0;
  // error = message without any change of phase (a notice on a finished scan).
  virtual void set_notice(const std::string& message) = 0;

  // Resuming. An engine marks the start of each candidate with checkpoint():
  // the record keeps, with that mark, the counters and matches as they stand
  // and every note remembered since the previous mark, so that a run
  // interrupted anywhere in the candidate carries on from its start. Notes
  // hold what the engine learnt that a resume cannot learn again without
  // asking the provider (near-hits, places seen, a search's answer).
  virtual void checkpoint(std::string_view pass, std::int64_t next) = 0;
  virtual void remember(nlohmann::json entry) = 0;
  // Where this run carries on from, or nullptr for a fresh scan.
  virtual const ResumePoint* resume_point() const = 0;
};

// The counter's key in the status reply: "scanned", "total_points", ...
const char* counter_name(ScanSink::Counter counter);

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
// through record.fail(). `ref` is the reference photo, prepared once; the
// photo itself is not kept.
using EngineFn = void (*)(ScanSink& record, const PreparedReference& ref,
                          const SearchBounds& bounds, const ScanParams& params,
                          const SweepParams& sweep, const EngineEnv& env);

}  // namespace quillmer
