// What an engine tells the pass runner about one scan: its passes, in order,
// and how to visit each candidate of a pass (which requests, which images to
// score, what a match is and what to remember). The engine describes; the
// runner drives: it makes every request, scores the images, pauses, marks
// checkpoints, stops at max_results, writes the phase and the counters, and
// ends the scan.
//
// A pass runs like this, for candidate i from its start:
//   the cancel, stop and max_results checks (see PassHead), the checkpoint
//   (pass name, i), the progress counter set to i + 1;
//   lookup(i): at most one request (a metadata lookup, a coverage probe),
//   whose answer goes to located(i, answer), or located(i, nullptr);
//   each view located() names: fetched (images_fetched + 1), scored when it
//   is an image, then the pause;
//   judge(i, views): the match to record and the notes to keep.
// Every request's answer is heard (engines/provider_answers.h): the runner
// waits out a throttle and asks again, asks for a fresh address of a view
// whose address expired (refresh), and stops the scan, resumable, on a
// refused key, a spent quota or an outage.
// Calls come on one thread: lookup(i) in sweep order, located(i) in sweep
// order after lookup(i), judge(i) in sweep order after located(i). With
// parallel slots the lookups and locations of later candidates may come
// before the judging of earlier ones, so a plan keeps what it learns of a
// candidate by its index. Any call may throw ScanFailure (or any exception)
// to end the scan in phase "error". refresh() and refreshed() may come from
// any slot, at once: they read the plan and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engines/provider_env.h"
#include "engines/scan_sink.h"
#include "matching/compare.h"
#include "platform/image.h"

namespace quillmer {

// Thrown by an engine for a failure with a message of its own; the scan ends
// in phase "error" with that message.
struct ScanFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a pass begins and how it ends early.
struct PassHead {
  std::string name;  // the phase it shows and the pass its checkpoints name
  // Whether the runner sets the phase to `name` as the pass begins. A pass a
  // resumed scan carries on in keeps the phase the record came back with.
  bool sets_phase = true;
  // The counter set to i + 1 as candidate i begins.
  ScanSink::Counter progress = ScanSink::Counter::scanned;
  // Before each candidate: a scan holding max_results matches ends the pass.
  bool stops_at_max_results = true;
  // A cancel seen before a candidate ends the pass, and the plan is asked
  // what comes next (true); or it leaves the scan where it stood, neither
  // done nor failed (false).
  bool cancel_ends_pass = true;
  // Whether a view that gave no image is followed by the pause too.
  bool pause_after_missing_view = true;
  // Whether each view that gave an image counts in images_compared.
  bool counts_compared = false;
  // Whether a candidate that located() finds not covered counts in no_coverage.
  bool counts_no_coverage = false;
  // Whether a lookup that fails is asked again until the failures in a row
  // show an outage, which stops the scan: what the whole scan rests on (a
  // search), never given up as nothing there.
  bool lookups_insist = false;
};

// The scan is over: phase "done", completed, then the notice as the scan's
// message unless the scan was cancelled.
struct Finish {
  std::optional<std::string> notice;
};

using NextStep = std::variant<PassHead, Finish>;

using CounterValues = std::vector<std::pair<ScanSink::Counter, std::int64_t>>;

// The candidates of a pass, once laid out.
struct PassLayout {
  // How many; a plan whose candidates grow as they are located says how many
  // there are by then in candidate_count().
  std::size_t count = 0;
  // Counters set once the pass is laid out (total_points, total_fine_points).
  CounterValues counters;
  // Remembered after that, before the first candidate.
  std::vector<nlohmann::json> notes;
};

// What a candidate shows once located.
struct CandidateViews {
  bool not_covered = false;
  std::vector<ProviderRequest> views;  // fetched and scored in this order
  std::vector<nlohmann::json> notes;   // remembered at once
};

// One view of a candidate after its fetch: its comparison with the
// reference photo, or nullopt when it gave no image.
struct ScoredView {
  std::optional<Comparison> comparison;
  // Kept only while this view scores strictly above every earlier one of
  // the candidate, so that a candidate holds one image however many views
  // it has; empty otherwise.
  RgbImage image;
};

// What a candidate came to.
struct Verdict {
  // The match to record, with the picture of views[pictured], which must be
  // the best-scored view (nullopt for none, when no view gave an image).
  std::optional<MatchResult> match;
  std::optional<std::size_t> pictured;
  std::vector<nlohmann::json> notes;  // remembered after the match
  CounterValues counters;             // set after the notes
  // The candidate as scored, whether or not it matched; none when no view
  // gave an image (or it was met before and not scored again).
  std::optional<SeenCandidate> seen;
};

class ScanPlan {
 public:
  virtual ~ScanPlan() = default;

  // What comes after the previous pass (or first): another pass, or the end.
  // `cancelled`: the scan's cancel flag as it stands.
  virtual NextStep next(bool cancelled) = 0;
  // Lays out the pass next() just named, once its phase is shown.
  virtual PassLayout lay_out() = 0;
  // The one request that tells where candidate i lies or whether it is
  // covered; none by default.
  virtual std::optional<ProviderRequest> lookup(std::size_t /*i*/) { return std::nullopt; }
  // What candidate i shows, given the lookup's answer (nullptr without one).
  virtual CandidateViews located(std::size_t i, const HttpsResult* answer) = 0;
  // How many candidates the pass has by now, `laid_out` of them at first: a
  // search that splits a box it found full adds its parts as it locates it.
  virtual std::size_t candidate_count(std::size_t laid_out) const { return laid_out; }
  // What candidate i came to, given its views in order.
  virtual Verdict judge(std::size_t i, const std::vector<ScoredView>& views) = 0;

  // Who answers the scan, as its messages name it ("Google", "Esri").
  virtual std::string provider_name() const { return "The provider"; }
  // View k of candidate i answered that its address expired: the request
  // that asks the provider for a fresh one (none by default), and the view
  // at the fresh address, given that request's answer (none when the answer
  // holds none).
  virtual std::optional<ProviderRequest> refresh(std::size_t /*i*/, std::size_t /*k*/) {
    return std::nullopt;
  }
  virtual std::optional<ProviderRequest> refreshed(std::size_t /*i*/, std::size_t /*k*/,
                                                   const HttpsResult& /*answer*/) {
    return std::nullopt;
  }
};

}  // namespace quillmer
