#include "server/scan_record.h"

#include <utility>

namespace quillmer {

ScanRecord::ScanRecord(std::string id, std::string mode, bool geometry)
    : id_(std::move(id)), mode_(std::move(mode)), geometry_(geometry) {}

ScanSnapshot ScanRecord::snapshot() const {
  ScanSnapshot s;
  s.id = id_;
  s.mode = mode_;
  std::lock_guard lock(mu_);
  s.phase = phase_;
  s.counters = counters_;
  s.matches = static_cast<std::int64_t>(results_.size());
  s.results = results_;
  s.completed = completed_;
  s.error = error_;
  return s;
}

void ScanRecord::set_phase(std::string_view phase) {
  std::lock_guard lock(mu_);
  phase_.assign(phase);
}

void ScanRecord::set(Counter counter, std::int64_t value) {
  std::lock_guard lock(mu_);
  counters_[static_cast<int>(counter)] = value;
}

void ScanRecord::bump(Counter counter) {
  std::lock_guard lock(mu_);
  ++counters_[static_cast<int>(counter)];
}

void ScanRecord::append_result(MatchResult result) {
  // Built outside the lock: readers never wait for the allocation.
  auto shared = std::make_shared<const MatchResult>(std::move(result));
  std::lock_guard lock(mu_);
  results_.push_back(std::move(shared));
}

std::size_t ScanRecord::result_count() const {
  std::lock_guard lock(mu_);
  return results_.size();
}

void ScanRecord::finish() {
  std::lock_guard lock(mu_);
  phase_ = "done";
  completed_ = true;
}

void ScanRecord::fail(const std::string& message) {
  std::lock_guard lock(mu_);
  error_ = message;
  phase_ = "error";
}

void ScanRecord::fail_unless_completed(const std::string& message) {
  std::lock_guard lock(mu_);
  if (completed_) return;
  error_ = message;
  phase_ = "error";
}

void ScanRecord::set_notice(const std::string& message) {
  std::lock_guard lock(mu_);
  error_ = message;
}

nlohmann::json status_json(const ScanSnapshot& s) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& r : s.results) results.push_back(to_json(*r));
  nlohmann::json j = nlohmann::json::object();
  j["id"] = s.id;
  j["mode"] = s.mode;
  j["phase"] = s.phase;
  for (std::size_t i = 0; i < ScanSink::kCounterCount; ++i)
    j[counter_name(static_cast<ScanSink::Counter>(i))] = s.counters[i];
  j["matches"] = s.matches;
  j["completed"] = s.completed;
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  j["results"] = std::move(results);
  return j;
}

}  // namespace quillmer
