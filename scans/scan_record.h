// One scan's state: what its engine writes while it runs, what status and
// export read meanwhile, and the cancel flag.
//
// Sharing. The worker thread writes every field but the cancel flag, through
// the ScanSink calls; request threads raise the cancel flag and take
// snapshots. One mutex inside the record guards every field the worker
// writes, and each ScanSink call is one critical section, so a snapshot
// (taken under that same mutex) shows the record exactly as it stood between
// two calls of the worker. That gives readers these guarantees:
//   - every field is whole (no torn text, number or list);
//   - results are a prefix of the final list, and each result is complete:
//     its JSON text is made before it is appended, and never changed after;
//   - the writes of the worker are seen in the order made, so a snapshot
//     with completed true holds every result and the final counters, and one
//     with phase "error" holds the message in error;
//   - matches equals the number of the scan's results in every snapshot
//     (whose results are those from the index it asked for on).
// A snapshot copies under the mutex only what it needs: the fields, and of
// the results a pointer per sealed block of texts and the open block's text
// (see ResultLog); readers build their reply from it outside the mutex, so
// a slow reader never holds up the worker.
// The cancel and stop flags are atomics of their own: cancel() and
// request_stop() never wait for the worker, and the worker sees a raised
// flag at its next look.
//
// Size. A record holds what the status reply needs and nothing else that
// grows with its matches: each match's JSON text (about 200 bytes). A
// match's picture and correspondences go to the store with the match and
// are read from there when asked (store::ScanStore::match_extras); a record
// kept in no store keeps none.
//
// Keeping. A record kept in the scan store writes itself there from the
// worker thread, outside the mutex, so readers never wait for the disk: a
// match is stored before it joins the results readers see, the phase and the
// end at once, the counters at most a second after they change. A write that
// fails ends the scan in "error" (the matches found so far stay shown) and
// stops its engine. A match's picture and correspondences are stored in the
// same write as the match.
//
// Scored candidates. Every candidate the engine scored (see()) goes to the
// store, never to memory: it waits in a small buffer for the next write
// (at the latest the next checkpoint, which writes it in the same
// transaction), and readers take the list from the store in pages. A record
// kept in no store keeps none.
//
// Resuming. Each checkpoint of the engine is saved at once, with the
// counters, the number of matches and of scored candidates as they stood
// and the engine's notes made before it. A scan interrupted by a stop of the service, or stopped by
// its provider (halt: a refused key, a spent quota, an outage), goes back to
// its last checkpoint when resumed (resume()): the matches, notes and
// scored candidates after it are dropped, in memory and in the store, and its engine asks again
// from that candidate on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engines/scan_sink.h"
#include "platform/mutex.h"
#include "scans/region.h"
#include "scans/result_texts.h"
#include "store/scan_store.h"

namespace quillmer {

// What a scan was started with; fixed for its life.
struct ScanOrigin {
  std::string started_at;   // UTC, ISO 8601
  std::string box_json;     // {"south":..,"west":..,"north":..,"east":..}
  std::string reference;    // the stored photo's file name
  std::string params_json;  // the request as sent, without the provider key
  // The scan scores with the opt-in geometry measure, so its export has that column.
  bool geometry = false;
  // The part of the photo it matches, as its request named it; none for the whole photo.
  std::optional<PhotoRegion> region = std::nullopt;
};

// How a scan stands: still running, or how it ended.
//   done         its sweep finished (completed);
//   cancelled    its user cancelled it (in a fine pass that also ends it
//                "done": the sweep was cut short all the same);
//   failed       it ended in phase "error" (a provider, the box, the store);
//   interrupted  the service stopped while it ran; it can be resumed.
enum class ScanState { running, done, cancelled, failed, interrupted };

// "running", "done", "cancelled", "failed", "interrupted".
const char* state_name(ScanState state);

// A consistent copy of a record's fields, taken at one moment.
struct ScanSnapshot {
  std::string id;
  std::string mode;
  std::string phase;
  // Indexed by ScanSink::Counter.
  std::array<std::int64_t, ScanSink::kCounterCount> counters{};
  // How many results the scan has.
  std::int64_t matches = 0;
  // Its results from the index asked for on, as many as asked (all of them
  // by default).
  ResultTexts results;
  bool completed = false;
  // It failed: a provider, the box or the store stopped it (phase "error").
  bool failed = false;
  std::optional<std::string> error;

  std::int64_t counter(ScanSink::Counter c) const { return counters[static_cast<int>(c)]; }
};

class ScanRecord final : public ScanSink {
 public:
  // A fresh record: phase "starting", counters 0, no results, not
  // completed, not cancelled, no error.
  ScanRecord(std::string id, std::string mode, ScanOrigin origin = {});

  // A scan read back from the store, as it was last saved. One that had not
  // ended is no longer running: it keeps its phase and counters, completed
  // false, and says in error that it was interrupted. It is not kept in the
  // store again until keep_in() is called. Its matches are read from `from`
  // when first asked for (by a snapshot that takes results, result_count or
  // resume), so that reading every kept scan back costs the same whatever
  // the number of their matches; until then `stored.match_count` stands for
  // their number. Reading them throws store::SqliteError when the store
  // cannot be read, and is tried again at the next ask.
  static std::shared_ptr<ScanRecord> restored(const store::StoredScan& stored,
                                              std::shared_ptr<store::ScanStore> from);

  // From now on every change is written to store as well (see Keeping
  // above). Called once, before the worker starts.
  void keep_in(std::shared_ptr<store::ScanStore> store);

  const std::string& id() const { return id_; }
  const std::string& mode() const { return mode_; }
  const ScanOrigin& origin() const { return origin_; }
  bool geometry() const { return origin_.geometry; }
  // Whether its worker may still be writing: false once the worker has
  // ended (ended()) and for a scan interrupted by a stop of the service.
  bool running() const;
  // Called by the worker last of all, whatever the outcome (done, error,
  // cancelled): stamps the end and saves.
  void ended();
  // Called by the worker last of all instead of ended() once the service
  // stops (see request_stop): a scan that had not finished, failed or been
  // cancelled is saved as it stood and is interrupted from now on; any
  // other is ended().
  void worker_done();
  // How the scan stands now.
  ScanState state() const;
  // How many results it has, without reading those of a record read back
  // from the store (see restored).
  std::size_t match_count() const;

  // Carries a resumable scan on from its last checkpoint (see Resuming
  // above): running again, with that checkpoint's phase, counters and
  // matches, no error, and kept in store. Called by a request thread before
  // it starts the new worker; false, with nothing changed, when the scan is
  // not resumable (it runs, ended otherwise, or another call took it).
  // Throws store::SqliteError when its notes cannot be read.
  bool resume(std::shared_ptr<store::ScanStore> store);
  // Whether the scan was interrupted by a stop of the service and not yet resumed.
  bool interrupted() const;
  // Whether resume() would take it: interrupted, or stopped by its provider
  // (halt) and ended.
  bool resumable() const;
  // Whether its provider stopped it because it refused the key or token, so
  // that a resume needs another.
  bool key_refused() const;

  // Raises the cancel flag; it never goes down again while the scan runs.
  void cancel();
  // The service is stopping: the worker stops at its next candidate, and
  // the scan is kept as interrupted (worker_done). The flag never goes down.
  void request_stop();

  // The record as it stands, with its results from index `since` on, at
  // most `limit` of them (none when since is past the last; kNoResults for
  // none at all).
  ScanSnapshot snapshot(std::size_t since = 0, std::size_t limit = ResultLog::kAll) const;
  static constexpr std::size_t kNoResults = static_cast<std::size_t>(-1);

  // fail(message), unless the scan has already completed: a finished scan
  // keeps phase "done". For failures that escape an engine.
  void fail_unless_completed(const std::string& message);

  // ScanSink: called by the worker only.
  void set_phase(std::string_view phase) override;
  void set(Counter counter, std::int64_t value) override;
  void bump(Counter counter) override;
  void append_result(MatchResult result, MatchPicture picture = {}) override;
  std::size_t result_count() const override;
  void see(const SeenCandidate& candidate) override;
  bool is_cancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  bool is_stopping() const override { return stopping_.load(std::memory_order_acquire); }
  std::stop_token stop_token() const override;
  void finish() override;
  void fail(const std::string& message) override;
  void halt(const std::string& message, bool key_refused) override;
  void set_notice(const std::string& message) override;
  void checkpoint(std::string_view pass, std::int64_t next) override;
  void remember(nlohmann::json entry) override;
  const ResumePoint* resume_point() const override;

 private:
  // The row the store keeps for this record, as it stands now.
  store::ScanRow row_locked() const REQUIRES(mu_);
  ScanState state_locked() const REQUIRES(mu_);
  // Writes the record's state and `changes` to the store (mu_ not held,
  // so readers never wait for the disk). A failed write fails the scan and
  // stops its engine.
  // The scored candidates waiting for a write go with it.
  void save(store::Changes changes = {}) REQUIRES(worker_mu_) EXCLUDES(mu_);
  // Saves when a second has passed since the last save.
  void save_if_due() REQUIRES(worker_mu_) EXCLUDES(mu_);
  void end() REQUIRES(worker_mu_) EXCLUDES(mu_);
  // Reads the matches of a record read back from the store, once.
  void load_results() const EXCLUDES(load_mu_, mu_);

  const std::string id_;
  const std::string mode_;
  const ScanOrigin origin_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopping_{false};
  // Raised with either flag; a resume starts a fresh one.
  std::stop_source stop_source_ GUARDED_BY(mu_);

  // What the worker keeps for itself. A request thread hands it over
  // (keep_in, resume) before the worker starts, so it has a lock of its own,
  // which the worker takes for each call and readers never take.
  mutable Mutex worker_mu_ ACQUIRED_BEFORE(load_mu_, mu_);
  std::shared_ptr<store::ScanStore> store_ GUARDED_BY(worker_mu_);
  std::chrono::steady_clock::time_point last_save_ GUARDED_BY(worker_mu_){};
  bool store_failed_ GUARDED_BY(worker_mu_) = false;
  std::optional<ResumePoint> resume_ GUARDED_BY(worker_mu_);
  // Notes made since the last checkpoint.
  std::vector<std::string> pending_notes_ GUARDED_BY(worker_mu_);
  std::int64_t notes_saved_ GUARDED_BY(worker_mu_) = 0;
  // Scored since the last write, and how many the store holds.
  std::vector<store::SeenEntry> pending_seen_ GUARDED_BY(worker_mu_);
  std::int64_t seen_saved_ GUARDED_BY(worker_mu_) = 0;

  // A record read back from the store reads its matches on first use:
  // until then loaded_ is false and the store and their number are here.
  mutable std::atomic<bool> loaded_{true};
  mutable Mutex load_mu_ ACQUIRED_BEFORE(mu_);  // held while they are read
  mutable std::shared_ptr<store::ScanStore> load_from_ GUARDED_BY(load_mu_);
  std::int64_t stored_matches_ = 0;  // set before the record is shared

  // What readers see.
  mutable Mutex mu_;
  std::string phase_ GUARDED_BY(mu_) = "starting";
  std::array<std::int64_t, ScanSink::kCounterCount> counters_ GUARDED_BY(mu_){};
  mutable ResultLog results_ GUARDED_BY(mu_);  // filled once by load_results
  bool completed_ GUARDED_BY(mu_) = false;
  // It failed (phase "error" says so to readers; the state reads this).
  bool failed_ GUARDED_BY(mu_) = false;
  std::optional<std::string> error_ GUARDED_BY(mu_);
  std::optional<std::string> ended_at_ GUARDED_BY(mu_);
  bool interrupted_ GUARDED_BY(mu_) = false;
  // The last checkpoint: {"pass", "next", "matches", "notes", "counters"},
  // and "stopped" ("key" or "provider") once the provider stopped the scan;
  // a scan so stopped keeps it after its end, to be resumed from there.
  std::optional<std::string> checkpoint_json_ GUARDED_BY(mu_);
  std::optional<std::string> stopped_by_ GUARDED_BY(mu_);  // its "stopped"
};

// The status reply's JSON text, without the final line feed: exactly id,
// mode, phase, the counters, matches, completed, error (null or text) and
// results (each with all its keys; those the snapshot holds). Built from the
// snapshot alone, outside any lock.
std::string status_text(const ScanSnapshot& s);

// What the match-detail route shows of a match beside its picture:
// {"correspondences": [[ref x, ref y, candidate x, candidate y], ...]} in
// fractions of each image's size (4 decimals), or null there when the
// geometry measure did not run.
nlohmann::json detail_json(const MatchPicture* picture);

// A match as to_json wrote it; nullopt when the JSON is not one.
std::optional<MatchResult> match_from_json(const nlohmann::json& j);

// The current time, UTC, ISO 8601 to the second: "2026-12-15T11:45:00Z".
std::string utc_now();

// The error text of a scan that was running when the service stopped.
inline constexpr const char* kInterruptedMessage =
    "The scan was interrupted when Quillmer stopped; its matches so far are kept.";

}  // namespace quillmer
