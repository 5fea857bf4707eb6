#include "scans/scan_record.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/number.h"

namespace quillmer {

namespace {

using Counter = ScanSink::Counter;

constexpr auto kCounterSaveInterval = std::chrono::seconds(1);
// Scored candidates held at most before they are written at once, whatever
// the time since the last write: the buffer stays small at any pace.
constexpr std::size_t kSeenBuffer = 1024;

std::optional<Number> number_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return Number::from_json(*it);
}

std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json counters_json(const std::array<std::int64_t, ScanSink::kCounterCount>& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < ScanSink::kCounterCount; ++i)
    j[counter_name(static_cast<Counter>(i))] = c[i];
  return j;
}

// Counters read back by name; a missing or malformed one stays 0.
std::array<std::int64_t, ScanSink::kCounterCount> counters_from(const nlohmann::json& j) {
  std::array<std::int64_t, ScanSink::kCounterCount> c{};
  if (!j.is_object()) return c;
  for (std::size_t i = 0; i < ScanSink::kCounterCount; ++i) {
    auto it = j.find(counter_name(static_cast<Counter>(i)));
    if (it != j.end() && it->is_number_integer()) c[i] = it->get<std::int64_t>();
  }
  return c;
}

std::int64_t integer_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

const char* state_name(ScanState state) {
  switch (state) {
    case ScanState::running:
      return "running";
    case ScanState::done:
      return "done";
    case ScanState::cancelled:
      return "cancelled";
    case ScanState::failed:
      return "failed";
    case ScanState::interrupted:
      break;
  }
  return "interrupted";
}

std::string utc_now() { return store::utc_time("%Y-%m-%dT%H:%M:%SZ"); }

std::optional<MatchResult> match_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  MatchResult r;
  auto lat = number_at(j, "lat"), lng = number_at(j, "lng"), score = number_at(j, "score");
  auto phase = text_at(j, "phase");
  auto scores = j.find("scores");
  if (!lat || !lng || !score || !phase || scores == j.end() || !scores->is_object())
    return std::nullopt;
  r.lat = *lat;
  r.lng = *lng;
  r.score = *score;
  r.phase = *phase;
  r.heading = number_at(j, "heading");
  for (const auto& [name, value] : scores->items()) {
    auto n = Number::from_json(value);
    if (!n) return std::nullopt;
    r.scores.emplace_back(name, *n);
  }
  r.image_id = text_at(j, "image_id");
  r.sv_url = text_at(j, "sv_url");
  r.gmaps = text_at(j, "gmaps");
  return r;
}

ScanRecord::ScanRecord(std::string id, std::string mode, ScanOrigin origin)
    : id_(std::move(id)), mode_(std::move(mode)), origin_(std::move(origin)) {}

std::shared_ptr<ScanRecord> ScanRecord::restored(const store::StoredScan& stored,
                                                 std::shared_ptr<store::ScanStore> from) {
  const store::ScanRow& row = stored.row;
  const nlohmann::json request = nlohmann::json::parse(row.params_json, nullptr, false);
  auto geometry = request.is_object() ? number_at(request, "w_geometry") : std::nullopt;
  std::optional<PhotoRegion> region;
  if (request.is_object())
    if (auto it = request.find("region"); it != request.end()) region = read_region(*it);
  auto record = std::make_shared<ScanRecord>(
      row.id, row.mode,
      ScanOrigin{row.started_at, row.box_json, row.reference, row.params_json,
                 geometry && geometry->value() > 0, region});
  // Not shared yet: the locks cost nothing and keep the rule without exception.
  MutexLock load(record->load_mu_);
  MutexLock lock(record->mu_);
  record->phase_ = row.phase;
  record->counters_ = counters_from(nlohmann::json::parse(row.counters_json, nullptr, false));
  record->checkpoint_json_ = row.resume_json;
  if (row.resume_json) {
    const nlohmann::json cp = nlohmann::json::parse(*row.resume_json, nullptr, false);
    if (cp.is_object()) record->stopped_by_ = text_at(cp, "stopped");
  }
  record->stored_matches_ = stored.match_count;
  record->load_from_ = std::move(from);
  record->loaded_.store(!record->load_from_ || stored.match_count == 0, std::memory_order_relaxed);
  record->completed_ = row.completed;
  // The state the row was saved in says whether the scan failed; a row of
  // an earlier release, or one saved while it ran, says so by its phase.
  const bool settled = row.state && *row.state != "running" && *row.state != "interrupted";
  record->failed_ = settled ? *row.state == "failed" : row.phase == "error";
  record->cancelled_.store(row.cancelled, std::memory_order_relaxed);
  record->error_ = row.error;
  record->ended_at_ = row.ended_at;
  if (!row.ended_at) {
    record->interrupted_ = true;
    record->error_ = kInterruptedMessage;
  }
  // Its state follows from the fields read back (the row's own state column
  // is for other readers of the database; an earlier release kept none).
  return record;
}

void ScanRecord::keep_in(std::shared_ptr<store::ScanStore> store) {
  MutexLock worker(worker_mu_);
  store_ = std::move(store);
  save();
}

void ScanRecord::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::stop_source source;
  {
    MutexLock lock(mu_);
    source = stop_source_;
  }
  // Outside the lock: the scan's waits wake in the callbacks this runs.
  source.request_stop();
}

void ScanRecord::request_stop() {
  stopping_.store(true, std::memory_order_release);
  std::stop_source source;
  {
    MutexLock lock(mu_);
    source = stop_source_;
  }
  source.request_stop();
}

std::stop_token ScanRecord::stop_token() const {
  MutexLock lock(mu_);
  return stop_source_.get_token();
}

bool ScanRecord::running() const {
  MutexLock lock(mu_);
  return !ended_at_ && !interrupted_;
}

bool ScanRecord::interrupted() const {
  MutexLock lock(mu_);
  return interrupted_;
}

bool ScanRecord::resumable() const {
  MutexLock lock(mu_);
  return interrupted_ || (stopped_by_ && ended_at_);
}

bool ScanRecord::key_refused() const {
  MutexLock lock(mu_);
  return stopped_by_ == "key";
}

void ScanRecord::load_results() const {
  if (loaded_.load(std::memory_order_acquire)) return;
  MutexLock load(load_mu_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  // Texts this release kept are the status reply's own (append_result wrote
  // them). An earlier release's are written again as the reply writes a
  // match, which for a hundred thousand takes seconds, so they are kept so
  // written, once all of them read back.
  bool earlier = false;
  std::vector<std::string> texts = load_from_->matches(id_, &earlier);
  ResultLog log;
  std::vector<std::pair<std::int64_t, std::string>> renewed;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    if (!earlier) {
      log.append(texts[n]);
      continue;
    }
    auto match = match_from_json(nlohmann::json::parse(texts[n], nullptr, false));
    if (!match) continue;
    renewed.emplace_back(static_cast<std::int64_t>(n), json_text(to_json(*match)));
    log.append(renewed.back().second);
  }
  // A text that did not read back is left out of the results; kept as it
  // is, the scan's texts are read this way again at the next start.
  if (earlier && renewed.size() == texts.size()) {
    try {
      load_from_->renew_matches(id_, renewed);
    } catch (const store::SqliteError&) {
      // Read again the same way next time.
    }
  }
  {
    MutexLock lock(mu_);
    results_ = std::move(log);
  }
  load_from_.reset();
  loaded_.store(true, std::memory_order_release);
}

bool ScanRecord::resume(std::shared_ptr<store::ScanStore> store) {
  load_results();
  std::optional<std::string> saved;
  std::size_t kept_results = 0;
  {
    MutexLock lock(mu_);
    if (!interrupted_ && !(stopped_by_ && ended_at_)) return false;
    saved = checkpoint_json_;
    kept_results = results_.size();
  }
  // The last checkpoint, or a fresh start when there is none (the scan
  // stopped before its first candidate) or it does not fit what is kept.
  ResumePoint point;
  std::array<std::int64_t, kCounterCount> counters{};
  std::int64_t matches = 0, notes = 0, seen = 0;
  const nlohmann::json cp =
      saved ? nlohmann::json::parse(*saved, nullptr, false) : nlohmann::json();
  if (cp.is_object() && cp.value("pass", nlohmann::json()).is_string()) {
    point.pass = cp["pass"].get<std::string>();
    point.next = integer_at(cp, "next");
    matches = integer_at(cp, "matches");
    notes = integer_at(cp, "notes");
    seen = integer_at(cp, "seen");
    counters = counters_from(cp.value("counters", nlohmann::json()));
  }
  std::vector<std::string> texts;
  if (!point.pass.empty() && store) texts = store->notes(id_, notes);
  for (const std::string& text : texts)
    point.notes.push_back(nlohmann::json::parse(text, nullptr, false));
  const bool whole = matches >= 0 && static_cast<std::size_t>(matches) <= kept_results &&
                     static_cast<std::int64_t>(texts.size()) == notes &&
                     std::none_of(point.notes.begin(), point.notes.end(),
                                  [](const nlohmann::json& n) { return n.is_discarded(); });
  if (point.pass.empty() || !whole) {
    point = ResumePoint{};
    counters = {};
    matches = notes = seen = 0;
  }

  {
    MutexLock lock(mu_);
    // Another request resumed it meanwhile.
    if (!interrupted_ && !(stopped_by_ && ended_at_)) return false;
    interrupted_ = false;
    stopped_by_.reset();
    ended_at_.reset();
    phase_ = point.pass.empty() ? "starting" : point.pass;
    counters_ = counters;
    results_.truncate(static_cast<std::size_t>(matches));
    completed_ = false;
    failed_ = false;
    error_.reset();
    checkpoint_json_.reset();
    if (!point.pass.empty() && saved) {
      auto kept = nlohmann::ordered_json::parse(*saved, nullptr, false);
      kept.erase("stopped");
      checkpoint_json_ = kept.dump();
    }
  }
  // No worker runs now: a cancel sent to the interrupted scan no longer applies.
  cancelled_.store(false, std::memory_order_release);
  {
    MutexLock lock(mu_);
    stop_source_ = std::stop_source();
    // A stop of the service that came meanwhile still holds.
    if (is_stopping()) stop_source_.request_stop();
  }
  MutexLock worker(worker_mu_);
  resume_ = std::move(point);
  pending_notes_.clear();
  notes_saved_ = notes;
  pending_seen_.clear();
  seen_saved_ = seen;
  store_ = std::move(store);
  store::Changes rewind;
  rewind.keep_matches = matches;
  rewind.keep_notes = notes;
  rewind.keep_seen = seen;
  save(rewind);
  return true;
}

ScanState ScanRecord::state() const {
  MutexLock lock(mu_);
  return state_locked();
}

ScanState ScanRecord::state_locked() const {
  if (interrupted_) return ScanState::interrupted;
  if (!ended_at_) return ScanState::running;
  if (failed_) return ScanState::failed;
  if (is_cancelled()) return ScanState::cancelled;
  if (completed_) return ScanState::done;
  // Ended without finishing, failing or a cancel: nothing of ours ends so,
  // but an engine that gives up without a word has not done its sweep.
  return ScanState::failed;
}

void ScanRecord::worker_done() {
  MutexLock worker(worker_mu_);
  // What it scored is written before the scan stops running, so that a
  // reader who sees it ended finds the whole list.
  if (!pending_seen_.empty()) save();
  {
    MutexLock lock(mu_);
    const bool cut_short = is_stopping() && !completed_ && !failed_ && !is_cancelled();
    if (cut_short) {
      interrupted_ = true;
      error_ = kInterruptedMessage;
    }
  }
  if (!interrupted()) return end();
  // Saved without an end: read back, it is interrupted and carries on from
  // its last checkpoint.
  save();
}

void ScanRecord::ended() {
  MutexLock worker(worker_mu_);
  end();
}

const ResumePoint* ScanRecord::resume_point() const {
  // Set before the worker starts and left alone while it runs: the worker
  // may keep the pointer.
  MutexLock worker(worker_mu_);
  return resume_ ? &*resume_ : nullptr;
}

void ScanRecord::end() {
  // What it scored is written before the scan stops running, so that a
  // reader who sees it ended finds the whole list.
  if (!pending_seen_.empty()) save();
  bool resumable;
  {
    MutexLock lock(mu_);
    ended_at_ = utc_now();
    resumable = stopped_by_ && failed_ && !store_failed_;
    if (!resumable) {
      stopped_by_.reset();
      checkpoint_json_.reset();
    }
  }
  // A scan that ended otherwise is never resumed: its notes are of no more use.
  store::Changes done;
  if (!resumable) done.keep_notes = 0;
  save(done);
}

store::ScanRow ScanRecord::row_locked() const {
  store::ScanRow row;
  row.id = id_;
  row.started_at = origin_.started_at;
  row.ended_at = ended_at_;
  row.mode = mode_;
  row.box_json = origin_.box_json;
  row.reference = origin_.reference;
  row.params_json = origin_.params_json;
  row.phase = phase_;
  row.counters_json = counters_json(counters_).dump();
  row.completed = completed_;
  row.error = error_;
  row.resume_json = checkpoint_json_;
  row.cancelled = is_cancelled();
  row.state = state_name(state_locked());
  return row;
}

void ScanRecord::save(store::Changes changes) {
  if (!store_ || store_failed_) return pending_seen_.clear();
  if (!pending_seen_.empty()) {
    changes.seen_from = seen_saved_;
    changes.seen = std::move(pending_seen_);
    pending_seen_.clear();
  }
  store::ScanRow row;
  {
    MutexLock lock(mu_);
    row = row_locked();
  }
  try {
    store_->save(row, changes);
    last_save_ = std::chrono::steady_clock::now();
    seen_saved_ += static_cast<std::int64_t>(changes.seen.size());
  } catch (const std::exception& e) {
    store_failed_ = true;
    cancel();
    MutexLock lock(mu_);
    error_ = std::string("The scan could not be saved (") + e.what() +
             "); it was stopped. The matches shown are not all kept.";
    phase_ = "error";
    failed_ = true;
  }
}

void ScanRecord::save_if_due() {
  if (store_ && std::chrono::steady_clock::now() - last_save_ >= kCounterSaveInterval) save();
}

ScanSnapshot ScanRecord::snapshot(std::size_t since, std::size_t limit) const {
  // Past the number kept, a record not yet loaded answers without reading them.
  const bool unloaded = !loaded_.load(std::memory_order_acquire);
  if (unloaded && since < static_cast<std::size_t>(stored_matches_) && limit > 0) load_results();
  ScanSnapshot s;
  s.id = id_;
  s.mode = mode_;
  MutexLock lock(mu_);
  s.phase = phase_;
  s.counters = counters_;
  s.matches = static_cast<std::int64_t>(results_.size());
  if (unloaded && !loaded_.load(std::memory_order_relaxed)) s.matches = stored_matches_;
  s.results = results_.from(since, limit);
  s.completed = completed_;
  s.failed = failed_;
  s.error = error_;
  return s;
}

void ScanRecord::set_phase(std::string_view phase) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (store_failed_) return;
    phase_.assign(phase);
  }
  save();
}

void ScanRecord::set(Counter counter, std::int64_t value) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    counters_[static_cast<int>(counter)] = value;
  }
  save_if_due();
}

void ScanRecord::bump(Counter counter) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    ++counters_[static_cast<int>(counter)];
  }
  save_if_due();
}

void ScanRecord::append_result(MatchResult result, MatchPicture picture) {
  // Written outside the lock: readers never wait for the text.
  const std::string text = json_text(to_json(result));
  MutexLock worker(worker_mu_);
  if (store_) {
    store::NewMatch kept{static_cast<std::int64_t>(result_count()), text, std::move(picture.jpeg)};
    if (picture.correspondences) kept.detail = json_text(detail_json(&picture));
    store::Changes added;
    added.matches.push_back(std::move(kept));
    save(added);
  }
  MutexLock lock(mu_);
  results_.append(text);
}

void ScanRecord::see(const SeenCandidate& candidate) {
  MutexLock worker(worker_mu_);
  if (!store_ || store_failed_) return;
  store::SeenEntry e;
  const double score = std::round(candidate.score * 1000);
  if (!std::isfinite(score)) return;
  e.score = static_cast<std::int64_t>(std::clamp(score, -1e9, 1e9));
  if (candidate.tile) {
    e.a = candidate.tile->x;
    e.b = candidate.tile->y;
    e.zoom = candidate.tile->zoom;
  } else {
    // A place off the globe (a provider's odd answer) has nowhere to be drawn.
    if (!(std::abs(candidate.lat) <= 90 && std::abs(candidate.lng) <= 180)) return;
    e.a = std::llround(candidate.lat * 1e6);
    e.b = std::llround(candidate.lng * 1e6);
  }
  pending_seen_.push_back(e);
  if (pending_seen_.size() >= kSeenBuffer) save();
}

std::size_t ScanRecord::match_count() const {
  if (!loaded_.load(std::memory_order_acquire)) {
    MutexLock load(load_mu_);
    if (!loaded_.load(std::memory_order_relaxed)) return static_cast<std::size_t>(stored_matches_);
  }
  MutexLock lock(mu_);
  return results_.size();
}

std::size_t ScanRecord::result_count() const {
  load_results();
  MutexLock lock(mu_);
  return results_.size();
}

void ScanRecord::finish() {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (store_failed_) return;
    phase_ = "done";
    completed_ = true;
  }
  save();
}

void ScanRecord::fail(const std::string& message) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (store_failed_) return;
    error_ = message;
    phase_ = "error";
    failed_ = true;
  }
  save();
}

void ScanRecord::halt(const std::string& message, bool key_refused) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (store_failed_) return;
    error_ = message;
    phase_ = "error";
    failed_ = true;
    auto cp = checkpoint_json_ ? nlohmann::ordered_json::parse(*checkpoint_json_, nullptr, false)
                               : nlohmann::ordered_json::object();
    if (!cp.is_object()) cp = nlohmann::ordered_json::object();
    stopped_by_ = key_refused ? "key" : "provider";
    cp["stopped"] = *stopped_by_;
    checkpoint_json_ = cp.dump();
  }
  save();
}

void ScanRecord::fail_unless_completed(const std::string& message) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (completed_ || store_failed_) return;
    error_ = message;
    phase_ = "error";
    failed_ = true;
  }
  save();
}

void ScanRecord::set_notice(const std::string& message) {
  MutexLock worker(worker_mu_);
  {
    MutexLock lock(mu_);
    if (store_failed_) return;
    error_ = message;
  }
  save();
}

void ScanRecord::checkpoint(std::string_view pass, std::int64_t next) {
  MutexLock worker(worker_mu_);
  if (!store_ || store_failed_) return pending_notes_.clear();
  store::Changes changes;
  changes.notes.reserve(pending_notes_.size());
  for (std::string& text : pending_notes_)
    changes.notes.emplace_back(notes_saved_ + static_cast<std::int64_t>(changes.notes.size()),
                               std::move(text));
  pending_notes_.clear();
  const std::int64_t notes = notes_saved_ + static_cast<std::int64_t>(changes.notes.size());
  {
    MutexLock lock(mu_);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pass"] = std::string(pass);
    j["next"] = next;
    j["matches"] = results_.size();
    j["notes"] = notes;
    j["seen"] = seen_saved_ + static_cast<std::int64_t>(pending_seen_.size());
    j["counters"] = counters_json(counters_);
    checkpoint_json_ = j.dump();
  }
  save(changes);
  notes_saved_ = notes;
}

void ScanRecord::remember(nlohmann::json entry) {
  MutexLock worker(worker_mu_);
  if (store_ && !store_failed_) pending_notes_.push_back(entry.dump());
}

nlohmann::json detail_json(const MatchPicture* picture) {
  if (!picture || !picture->correspondences) return {{"correspondences", nullptr}};
  auto fraction = [](float v) { return std::round(static_cast<double>(v) * 1e4) / 1e4; };
  nlohmann::json pairs = nlohmann::json::array();
  for (const Correspondence& c : *picture->correspondences)
    pairs.push_back({fraction(c.ref_x), fraction(c.ref_y), fraction(c.cand_x), fraction(c.cand_y)});
  return {{"correspondences", std::move(pairs)}};
}

std::string status_text(const ScanSnapshot& s) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = s.id;
  j["mode"] = s.mode;
  j["phase"] = s.phase;
  for (std::size_t i = 0; i < ScanSink::kCounterCount; ++i)
    j[counter_name(static_cast<ScanSink::Counter>(i))] = s.counters[i];
  j["matches"] = s.matches;
  j["completed"] = s.completed;
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  j["results"] = nlohmann::json::array();
  // The fields in the service's JSON form, with the results' texts put into
  // the empty list. Only a key can end in an unescaped quote, so the mark
  // is found there and nowhere inside a text.
  const std::string fields = json_text(j);
  constexpr std::string_view kMark = "\"results\":[]";
  const std::size_t list = fields.find(kMark) + kMark.size() - 1;
  std::string out;
  out.reserve(fields.size() + s.results.text_size() + 1);  // room for a final line feed
  out.append(fields, 0, list);
  s.results.join_to(out);
  out.append(fields, list);
  return out;
}

}  // namespace quillmer
