// The scan record as the pass runner and the engines see it: the matches a
// scan produces, where an interrupted scan carries on, and the narrow
// interface through which a scan's progress is written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matching/compare.h"
#include "matching/geometry.h"
#include "platform/https_client.h"
#include "platform/number.h"

namespace quillmer {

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

// The scan record as a scan writes it. Each call is one step for readers:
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
    no_coverage,
    // Candidates lost to failures that asking again did not mend.
    images_failed,
    // Requests a search made (a dense box is asked again in quarters).
    search_requests
  };
  // How many counters there are: one past the last.
  static constexpr std::size_t kCounterCount =
      static_cast<std::size_t>(Counter::search_requests) + 1;

  virtual ~ScanSink() = default;
  virtual void set_phase(std::string_view phase) = 0;
  virtual void set(Counter counter, std::int64_t value) = 0;
  virtual void bump(Counter counter) = 0;  // plus 1
  // Appends the match with its picture, then sets `matches` to the new
  // length.
  virtual void append_result(MatchResult result, MatchPicture picture = {}) = 0;
  virtual std::size_t result_count() const = 0;
  // Its user asked the scan to stop; the scan ends as its pass says.
  virtual bool is_cancelled() const = 0;
  // The service is stopping: the scan stops at its next candidate without
  // ending, so that it is kept as interrupted and can be resumed.
  virtual bool is_stopping() const { return false; }
  // Raised with either of the two above, so that every wait of the scan
  // (a request in flight, a pause, a throttle) ends the moment it is. A sink
  // whose flags are raised only by the scan's own thread may keep the
  // default, which is never raised.
  virtual std::stop_token stop_token() const { return {}; }
  CancelToken cancel_token() const { return CancelToken(stop_token()); }
  // phase "done", then completed = true.
  virtual void finish() = 0;
  // error = message, then phase "error".
  virtual void fail(const std::string& message) = 0;
  // The provider stopped the scan (a refused key, a spent quota, throttling
  // past its bound, an outage): as fail(message), and the scan may then be
  // resumed from its last checkpoint, with another key when `key_refused`.
  virtual void halt(const std::string& message, bool /*key_refused*/) { fail(message); }
  // error = message without any change of phase (a notice on a finished scan).
  virtual void set_notice(const std::string& message) = 0;

  // Resuming. The runner marks the start of each candidate with
  // checkpoint(): the record keeps, with that mark, the counters and matches
  // as they stand and every note remembered since the previous mark, so that
  // a run interrupted anywhere in the candidate carries on from its start.
  // Notes hold what the engine learnt that a resume cannot learn again
  // without asking the provider (near-hits, places seen, a search's answer).
  virtual void checkpoint(std::string_view pass, std::int64_t next) = 0;
  virtual void remember(nlohmann::json entry) = 0;
  // Where this run carries on from, or nullptr for a fresh scan.
  virtual const ResumePoint* resume_point() const = 0;
};

// The counter's key in the status reply: "scanned", "total_points", ...
const char* counter_name(ScanSink::Counter counter);

}  // namespace quillmer
