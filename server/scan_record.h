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
//     results are immutable once appended and shared, never copied;
//   - the writes of the worker are seen in the order made, so a snapshot
//     with completed true holds every result and the final counters, and one
//     with phase "error" holds the message in error;
//   - matches equals the length of results in every snapshot.
// The cancel flag is an atomic of its own: cancel() never waits for the
// worker, and the worker sees a raised flag at its next look.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine.h"

namespace quillmer {

using SharedResult = std::shared_ptr<const MatchResult>;

// A consistent copy of a record's fields, taken at one moment.
struct ScanSnapshot {
  std::string id;
  std::string mode;
  std::string phase;
  // Indexed by ScanSink::Counter.
  std::array<std::int64_t, ScanSink::kCounterCount> counters{};
  std::int64_t matches = 0;
  std::vector<SharedResult> results;
  bool completed = false;
  std::optional<std::string> error;

  std::int64_t counter(ScanSink::Counter c) const { return counters[static_cast<int>(c)]; }
};

class ScanRecord final : public ScanSink {
 public:
  // A fresh record: phase "starting", counters 0, no results, not
  // completed, not cancelled, no error. geometry: the scan scores with the
  // opt-in geometry measure, so its export has that column.
  ScanRecord(std::string id, std::string mode, bool geometry = false);

  const std::string& id() const { return id_; }
  const std::string& mode() const { return mode_; }
  bool geometry() const { return geometry_; }

  // Raises the cancel flag; it never goes down again.
  void cancel() { cancelled_.store(true, std::memory_order_release); }

  ScanSnapshot snapshot() const;

  // fail(message), unless the scan has already completed: a finished scan
  // keeps phase "done". For failures that escape an engine.
  void fail_unless_completed(const std::string& message);

  // ScanSink: called by the worker only.
  void set_phase(std::string_view phase) override;
  void set(Counter counter, std::int64_t value) override;
  void bump(Counter counter) override;
  void append_result(MatchResult result) override;
  std::size_t result_count() const override;
  bool is_cancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  void finish() override;
  void fail(const std::string& message) override;
  void set_notice(const std::string& message) override;

 private:
  const std::string id_;
  const std::string mode_;
  const bool geometry_;
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mu_;  // guards everything below
  std::string phase_ = "starting";
  std::array<std::int64_t, ScanSink::kCounterCount> counters_{};
  std::vector<SharedResult> results_;
  bool completed_ = false;
  std::optional<std::string> error_;
};

// The status reply: exactly id, mode, phase, the seven counters, matches,
// completed, error (null or text) and results (each with all its keys).
nlohmann::json status_json(const ScanSnapshot& s);

}  // namespace quillmer
