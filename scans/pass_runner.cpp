#include "scans/pass_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engines/modes.h"
#include "engines/sweep_rules.h"
#include "matching/fetch.h"
#include "matching/picture.h"
#include "platform/cpu_pool.h"
#include "platform/mutex.h"
#include "scans/provider_watch.h"

namespace quillmer {

namespace {

using Counter = ScanSink::Counter;

void fail_quietly(ScanSink& record, const std::string& message) noexcept {
  try {
    record.fail(message);
  } catch (...) {
    // The record could not take the message; there is nobody left to tell.
  }
}

// Raised when the scan is cancelled or stopped, and when the slots of a
// pass are let go: every wait of the pass wakes on it at once.
class PassStop {
 public:
  explicit PassStop(const ScanSink& record) : record_(record) { renew(); }

  // A fresh stop for the next pass, already raised when the scan is.
  // Called between passes only, when no slot runs.
  void renew() {
    forward_.reset();
    let_go_.store(false, std::memory_order_relaxed);
    source_ = std::stop_source();
    forward_.emplace(record_.stop_token(), Forward{source_});
  }
  // The slots of the pass are let go.
  void raise() {
    let_go_.store(true, std::memory_order_release);
    source_.request_stop();
  }
  bool let_go() const { return let_go_.load(std::memory_order_acquire); }
  std::stop_token token() const { return source_.get_token(); }
  // Raised, or the scan's flags are (a sink may raise them without its
  // token, from the scan's own thread).
  bool raised() const {
    return source_.stop_requested() || record_.is_cancelled() || record_.is_stopping();
  }

 private:
  struct Forward {
    std::stop_source to;
    void operator()() noexcept { to.request_stop(); }
  };
  const ScanSink& record_;
  std::atomic<bool> let_go_{false};
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> forward_;
};

// Waits until a time or a stop, whichever comes first.
void wait_until(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  struct Waiter {
    Mutex mu;
    CondVar cv;
  } w;
  // Made before the lock is taken: it runs at once when the stop already came.
  const std::stop_callback wake(stop, [&w] {
    MutexLock lock(w.mu);
    w.cv.notify_all();
  });
  MutexLock lock(w.mu);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
    w.cv.wait_until(w.mu, until);
}

// rate_limit milliseconds after an image; none at 0 or below. A cancel, a
// stop or the end of the pass's slots cuts it short.
class Pause {
 public:
  Pause(Number rate_limit_ms, const PassStop& stop)
      : seconds_(rate_limit_ms.value() / 1000.0), stop_(stop) {}

  double seconds() const { return seconds_ > 0 ? seconds_ : 0; }
  void sleep() const { sleep_for(seconds_); }

  // Any wait of the scan's, as cut short.
  void sleep_for(double seconds) const {
    if (!(seconds > 0)) return;
    // A pause of decades is as good as forever; the cap keeps the conversion
    // to the clock's tick count from overflowing.
    sleep_until(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::min(seconds, 1e9))));
  }

  void sleep_until(std::chrono::steady_clock::time_point until) const {
    if (stop_.raised()) return;
    wait_until(until, stop_.token());
  }

 private:
  double seconds_;
  const PassStop& stop_;
};

// What the slots have done so far, counted, so that the loop that hands
// work out sleeps until the count moves past what it has seen or the pass
// stops, and never misses a job that ended in between.
class Progress {
 public:
  void moved() {
    MutexLock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  std::uint64_t seen() const {
    MutexLock lock(mu_);
    return count_;
  }
  void wait_past(std::uint64_t seen, const std::stop_token& stop) const {
    const std::stop_callback wake(stop, [this] {
      MutexLock lock(mu_);
      cv_.notify_all();
    });
    MutexLock lock(mu_);
    while (count_ == seen && !stop.stop_requested()) cv_.wait(mu_);
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::uint64_t count_ GUARDED_BY(mu_) = 0;
};

// The slots of a pass: threads that take jobs in the order given, each
// resting as long as its job asks after handing its result over (the pause
// after its own image). `on_moved` is called when a job ends and when a
// slot is free again after its rest. Ending the slots drops the jobs not
// begun and waits for those in hand.
class Slots {
 public:
  using Job = std::function<double()>;  // returns the seconds its slot rests

  Slots(int n, const Pause& pause, std::function<void()> on_moved)
      : pause_(pause), on_moved_(std::move(on_moved)) {
    for (int k = 0; k < n; ++k) threads_.emplace_back([this] { work(); });
  }
  ~Slots() {
    {
      MutexLock lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(Job job) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Whether a slot waits for work with none queued for it: its rest is over.
  bool free() const {
    MutexLock lock(mu_);
    return waiting_ > jobs_.size();
  }

 private:
  void work() {
    for (;;) {
      bool free_now;
      {
        MutexLock lock(mu_);
        ++waiting_;
        free_now = waiting_ > jobs_.size();
      }
      if (free_now) on_moved_();
      Job job;
      {
        MutexLock lock(mu_);
        while (!over_ && jobs_.empty()) cv_.wait(mu_);
        --waiting_;
        if (over_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const double rest = job();
      on_moved_();
      pause_.sleep_for(rest);
    }
  }

  const Pause& pause_;
  const std::function<void()> on_moved_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  bool over_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

class Runner {
 public:
  Runner(ScanSink& record, ScanPlan& plan, const PreparedReference& ref, const ScanParams& params,
         const EngineEnv& env)
      : record_(record),
        plan_(plan),
        ref_(ref),
        params_(params),
        env_(env),
        stop_(record),
        session_(params.parallel > 1 ? std::make_unique<HttpsSession>(params.parallel) : nullptr),
        ask_([this](const ProviderRequest& r) {
          return get(r.url, request_options(env_, r.timeout_seconds, r.kind, cancel()));
        }),
        pause_(params.rate_limit, stop_),
        watch_(plan.provider_name(), params.api_key, rules(env)) {}

  void run() {
    const ResumePoint* from = record_.resume_point();
    bool resuming = from && !from->pass.empty();
    for (;;) {
      NextStep step = plan_.next(record_.is_cancelled());
      if (const auto* end = std::get_if<Finish>(&step)) {
        // The last requests refused, too few in a row to have stopped the
        // scan yet: the scan did not see what they asked for.
        if (!record_.is_cancelled())
          if (std::optional<std::string> refused = watch_.refused_at_end())
            throw ProviderStop(*refused, false);
        record_.finish();
        if (end->notice && !record_.is_cancelled()) record_.set_notice(*end->notice);
        return;
      }
      const PassHead& head = std::get<PassHead>(step);
      if (head.sets_phase) record_.set_phase(head.name);
      PassLayout layout = plan_.lay_out();
      for (const auto& [counter, value] : layout.counters) record_.set(counter, value);
      for (nlohmann::json& note : layout.notes) record_.remember(std::move(note));

      std::size_t start = 0;
      if (resuming && from->pass == head.name) {
        start = engine_detail::resume_index(*from);
        resuming = false;
      }
      const bool pass_ended = run_pass(head, start, layout.count);
      stop_.renew();
      if (!pass_ended) return;
    }
  }

 private:
  enum class Entry { go, end_pass, leave };
  // What the requests of a candidate came to.
  struct Trace {
    // Whether the last one failed as a provider that is not answering fails
    // (unset: it made none).
    std::optional<bool> trouble;
    // Whether any failed so, asked again as often as it may be: what it
    // asked for is lost to the scan.
    bool lost = false;
  };

  // Before candidate i: the stop, cancel and max_results checks, then its
  // checkpoint and the progress counter.
  Entry enter(const PassHead& head, std::size_t i) {
    if (record_.is_stopping()) return Entry::leave;
    if (record_.is_cancelled()) return head.cancel_ends_pass ? Entry::end_pass : Entry::leave;
    if (head.stops_at_max_results &&
        engine_detail::reached(record_.result_count(), params_.max_results))
      return Entry::end_pass;
    // Amid failures in a row the checkpoint stays where they began, so
    // that a scan stopped by an outage asks again for all it missed.
    if (!trouble_before_) record_.checkpoint(head.name, static_cast<std::int64_t>(i));
    record_.set(head.progress, static_cast<std::int64_t>(i + 1));
    return Entry::go;
  }

  // One view's image scored into `views`; only the best view so far keeps
  // its image, for the match's picture.
  void score(Fetched<RgbImage>& image, std::vector<ScoredView>& views,
             std::optional<std::size_t>& best) const {
    ScoredView scored;
    if (image) {
      scored.comparison =
          on_cpu_pool([&] { return compare_images(ref_, *image, params_.weights); });
      if (!best || scored.comparison->score.value() > views[*best].comparison->score.value()) {
        if (best) views[*best].image = RgbImage();
        best = views.size();
        scored.image = std::move(*image);
      }
    }
    views.push_back(std::move(scored));
  }

  // The verdict on candidate i and what it leaves in the record.
  void record_verdict(std::size_t i, std::vector<ScoredView>& views) {
    Verdict verdict = plan_.judge(i, views);
    if (verdict.seen) record_.see(*verdict.seen);
    if (verdict.match) {
      MatchPicture picture;
      if (verdict.pictured && *verdict.pictured < views.size() &&
          views[*verdict.pictured].comparison) {
        const ScoredView& shown = views[*verdict.pictured];
        picture = match_picture(record_, *shown.comparison, params_, shown.image);
      }
      record_.append_result(std::move(*verdict.match), std::move(picture));
    }
    for (nlohmann::json& note : verdict.notes) record_.remember(std::move(note));
    for (const auto& [counter, value] : verdict.counters) record_.set(counter, value);
  }

  // What a candidate's requests leave in the record once it is.
  void record_trace(const PassHead& head, std::size_t i, const Trace& trace) {
    if (trace.lost) record_.bump(Counter::images_failed);
    if (trace.trouble) trouble_before_ = *trace.trouble;
    // The answers a scan rests on (a search's) are costly to lose: the next
    // candidate is marked at once, so that a scan stopped before it begins
    // asks none of them again.
    if (head.lookups_insist && !trouble_before_)
      record_.checkpoint(head.name, static_cast<std::int64_t>(i + 1));
  }

  // ---- A pass ----
  //
  // Candidates are handed out in sweep order to the pass's slots (one slot
  // at parallel 1, `parallel` of them otherwise): the plan's lookup() and
  // located() are called here, in order, as their answers come; the
  // requests run in the slots, which hand the decoding and scoring to the
  // process's pool of one thread per core; and each candidate is
  // entered (its checks and checkpoint) once those before it are recorded,
  // and recorded here in sweep order. With one slot, the window holds one
  // candidate, handed out once the slot's rest after the previous one is
  // over: each candidate's requests follow the previous one's pause, as a
  // scan of one slot asks them.

  struct Candidate {
    std::size_t i = 0;
    std::optional<ProviderRequest> lookup;
    std::optional<HttpsResult> answer;
    std::atomic<bool> looked{false};
    bool located = false;
    CandidateViews views;
    std::vector<ScoredView> scored;
    std::atomic<int> fetches{0};  // view requests begun
    std::atomic<bool> gathered{false};
    bool entered = false;  // its checks and checkpoint made
    // What a job threw, set before its flag (looked, gathered) is raised.
    std::exception_ptr lookup_failure, gather_failure;
    Trace trace;  // written by its jobs, one after the other
  };

  // The views of a candidate, fetched and scored in a slot; the seconds the
  // slot then rests.
  double gather(const PassHead& head, Candidate& c) {
    bool pause_last = false;
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < c.views.views.size(); ++k) {
      if (pause_last) pause_.sleep();
      if (stop_.let_go()) break;
      c.fetches.fetch_add(1, std::memory_order_relaxed);
      Fetched<RgbImage> image = fetch_view(c.i, k, c.views.views[k], &c.trace);
      score(image, c.scored, best);
      pause_last = image || head.pause_after_missing_view;
    }
    return pause_last ? pause_.seconds() : 0;
  }

  // Runs one job of a candidate in a slot, keeping what it throws.
  static Slots::Job job(std::function<double()> work, std::exception_ptr& failure,
                        std::atomic<bool>& done) {
    return [work = std::move(work), &failure, &done] {
      double rest = 0;
      try {
        rest = work();
      } catch (...) {
        failure = std::current_exception();
      }
      done.store(true, std::memory_order_release);
      return rest;
    };
  }

  // Records candidate c, entered (its checks and checkpoint made).
  void commit(const PassHead& head, Candidate& c) {
    if (c.views.not_covered && head.counts_no_coverage) record_.bump(Counter::no_coverage);
    for (nlohmann::json& note : c.views.notes) record_.remember(std::move(note));
    for (const ScoredView& v : c.scored) {
      record_.bump(Counter::images_fetched);
      if (v.comparison && head.counts_compared) record_.bump(Counter::images_compared);
    }
    record_verdict(c.i, c.scored);
    record_trace(head, c.i, c.trace);
  }

  // The pass from candidate `start`; false when the scan leaves it without
  // ending it (a stop, or a cancel that leaves the scan where it stood).
  // The pass's stop is raised on every way out; run() renews it for what
  // follows the pass.
  bool run_pass(const PassHead& head, std::size_t start, std::size_t count) {
    Progress progress;
    // Declared first, so that the slots, which use them, end before them.
    std::deque<std::unique_ptr<Candidate>> window;
    std::optional<Slots> slots;
    slots.emplace(params_.parallel, pause_, [&progress] { progress.moved(); });
    // On every way out, what is in hand is dropped and the slots let go.
    struct Over {
      PassStop& stop;
      ~Over() { stop.raise(); }
    } over{stop_};
    // With several slots, a candidate waiting to be recorded holds at most
    // one image: twice as many as there are slots keeps every slot busy
    // behind a slow one.
    const bool one_slot = params_.parallel <= 1;
    const std::size_t ahead = one_slot ? 1 : 2 * static_cast<std::size_t>(params_.parallel);
    std::size_t next = start;

    // The pass ends early at the candidate first in line: as enter() said.
    auto leave = [&](Entry step) {
      if (step == Entry::end_pass && !record_.is_cancelled()) {
        // max_results: the downloads begun for the candidates dropped
        // count as fetched, as they were.
        stop_.raise();
        slots.reset();
        for (const auto& dropped : window)
          for (int n = dropped->fetches.load(); n > 0; --n) record_.bump(Counter::images_fetched);
      }
      return step == Entry::end_pass;
    };

    for (;;) {
      // Whether this round located, entered or recorded a candidate: then
      // the next round goes on at once, without waiting for a slot to wake
      // it.
      bool moved = false;
      const std::uint64_t seen = progress.seen();
      // A stop seen at the start of the round is dealt with in it; after
      // that only the slots' progress (their jobs ending) moves the pass.
      const bool stop_seen = stop_.token().stop_requested();
      // A stop of the service leaves the pass at once, the candidates in
      // hand dropped: the scan carries on from its checkpoint.
      if (record_.is_stopping()) return false;
      // A provider that stopped the scan (or any failure of a job) stops it
      // once the candidates before the one that heard it are recorded: an
      // answer already in hand is never lost to it. Nothing more is handed
      // out meanwhile.
      bool halted = false;
      for (auto& c : window) {
        const bool failed = (c->looked.load(std::memory_order_acquire) && c->lookup_failure) ||
                            (c->gathered.load(std::memory_order_acquire) && c->gather_failure);
        if (!failed) continue;
        if (c.get() == window.front().get())
          std::rethrow_exception(c->lookup_failure ? c->lookup_failure : c->gather_failure);
        halted = true;
        break;
      }
      const bool wanted = !record_.is_cancelled() && !halted;
      while (window.size() < ahead && next < plan_.candidate_count(count) &&
             (!one_slot || slots->free())) {
        // The first in the window is entered as it is handed out; a cancel
        // or stop ends the pass there. Behind it, nothing more is handed
        // out once the scan is no longer wanted.
        const bool front = window.empty();
        if (front) {
          const Entry step = enter(head, next);
          if (step != Entry::go) return leave(step);
          // A stop raised as the checkpoint was made asks nothing more.
          if (record_.is_stopping()) return false;
        } else if (!wanted) {
          break;
        }
        auto c = std::make_unique<Candidate>();
        c->i = next++;
        c->entered = front;
        c->lookup = plan_.lookup(c->i);
        Candidate& ref = *c;
        if (ref.lookup) {
          auto lookup = [this, &head, &ref] {
            ref.answer = ask(*ref.lookup, head.lookups_insist, &ref.trace);
            return 0.0;
          };
          slots->submit(job(lookup, ref.lookup_failure, ref.looked));
        } else {
          ref.looked.store(true, std::memory_order_release);
        }
        window.push_back(std::move(c));
        moved = true;
      }
      for (auto& c : window) {
        if (c->located) continue;
        if (!c->looked.load(std::memory_order_acquire)) break;
        if (c->lookup_failure) break;  // thrown below, once those before it are recorded
        c->views = plan_.located(c->i, c->answer ? &*c->answer : nullptr);
        c->located = true;
        moved = true;
        Candidate& ref = *c;
        // Nothing to fetch (a search box, an image without a thumbnail):
        // recorded without waiting for a slot, which may be busy with a
        // slow request.
        if (ref.views.views.empty()) {
          ref.gathered.store(true, std::memory_order_release);
          continue;
        }
        slots->submit(job([this, &head, &ref] { return gather(head, ref); }, ref.gather_failure,
                          ref.gathered));
      }
      while (!window.empty()) {
        Candidate& c = *window.front();
        if (!c.entered) {
          const Entry step = enter(head, c.i);
          if (step != Entry::go) return leave(step);
          c.entered = true;
          moved = true;
        }
        if (!c.located || !c.gathered.load(std::memory_order_acquire) || c.gather_failure) break;
        // A stop that came while the candidate was in hand leaves it out,
        // its requests cut short.
        if (record_.is_stopping()) return false;
        commit(head, c);
        window.pop_front();
        moved = true;
      }
      if (window.empty() && next >= plan_.candidate_count(count)) return true;
      if (moved) continue;
      progress.wait_past(seen, stop_seen ? std::stop_token() : stop_.token());
    }
  }

  static WatchRules rules(const EngineEnv& env) {
    WatchRules r;
    r.wait_scale = env.wait_scale;
    return r;
  }

  // One request, heard: a throttle is waited out and the request asked
  // again, as long as the scan is wanted; a refusal, a spent quota or an
  // outage throws ProviderStop. `fetch` makes one ask; `heard` reads it.
  template <class Fetch, class Hear>
  auto watched(const ProviderRequest& request, Fetch fetch, Hear heard, Hearing* out = nullptr,
               bool insist = false, Trace* trace = nullptr) {
    int failures = 0;
    for (int tries = 1;; ++tries) {
      // A throttle heard by any request holds every one back.
      pause_.sleep_until(watch_.not_before());
      auto result = fetch();
      if (stop_.raised()) return result;
      const Hearing h = heard(result);
      // A passing failure (a reset, a time-out, a 5xx) is asked again a few
      // times before it counts; the outage rule hears only what then stands.
      if (h.heard == Heard::in_trouble && failures < watch_.retries()) {
        pause_.sleep_for(watch_.retry_wait(++failures));
        if (stop_.raised()) return result;
        continue;
      }
      const std::optional<double> wait = watch_.after(request, h, tries, insist);
      if (!wait) {
        if (out) *out = h;
        if (trace) {
          trace->trouble = h.heard == Heard::in_trouble;
          if (h.heard == Heard::in_trouble) trace->lost = true;
        }
        return result;
      }
      pause_.sleep_for(*wait);
      if (stop_.raised()) return result;
    }
  }

  HttpsResult ask(const ProviderRequest& request, bool insist = false, Trace* trace = nullptr) {
    return watched(
        request, [&] { return ask_(request); },
        [&](const HttpsResult& r) {
          return r ? hear(request.speaker, nullptr, *r) : hear(request.speaker, &r.error());
        },
        nullptr, insist, trace);
  }

  Fetched<RgbImage> fetch_one(const ProviderRequest& view, Hearing* heard = nullptr,
                              Trace* trace = nullptr) {
    return watched(
        view,
        [&] {
          HttpsResult body =
              get(view.url, request_options(env_, view.timeout_seconds, view.kind, cancel()));
          return on_cpu_pool([&body] { return decode_candidate(std::move(body)); });
        },
        [&](const Fetched<RgbImage>& r) { return r ? Hearing{} : hear(view.speaker, &r.error()); },
        heard, false, trace);
  }

  // View k of candidate i; a view whose address expired is asked for once
  // more at the fresh address the provider gives for it.
  Fetched<RgbImage> fetch_view(std::size_t i, std::size_t k, const ProviderRequest& view,
                               Trace* trace = nullptr) {
    Hearing heard;
    Fetched<RgbImage> image = fetch_one(view, &heard, trace);
    if (image || heard.heard != Heard::stale_address) return image;
    std::optional<ProviderRequest> again = plan_.refresh(i, k);
    if (!again) return image;
    const HttpsResult record = ask(*again, /*insist=*/false, trace);
    if (stop_.raised()) return image;
    std::optional<ProviderRequest> fresh = plan_.refreshed(i, k, record);
    if (!fresh) return image;
    return fetch_one(*fresh, nullptr, trace);
  }

  CancelToken cancel() const { return CancelToken(stop_.token()); }

  // One GET: alone on a fresh connection, or through the scan's session.
  HttpsResult get(const std::string& url, const HttpsOptions& options) {
    return session_ ? session_->fetch(url, options) : https_fetch(url, options);
  }

  ScanSink& record_;
  ScanPlan& plan_;
  const PreparedReference& ref_;
  const ScanParams& params_;
  const EngineEnv& env_;
  // Raised by a cancel, a stop, or the end of the pass's slots: their
  // requests and pauses end.
  PassStop stop_;
  // With parallel slots: the kept connections of the scan.
  const std::unique_ptr<HttpsSession> session_;
  const Ask ask_;
  const Pause pause_;
  ProviderWatch watch_;
  // Whether the last request of the candidates recorded so far, in sweep
  // order, failed so: amid failures in a row, checkpoints wait.
  bool trouble_before_ = false;
};

}  // namespace

MatchPicture match_picture(const ScanSink& record, const Comparison& scored,
                           const ScanParams& params, const RgbImage& candidate) {
  MatchPicture picture;
  if (engine_detail::reached(record.result_count(), params.max_results)) return picture;
  picture.jpeg = match_picture_jpeg(candidate);
  picture.correspondences = scored.correspondences;
  return picture;
}

void run_scan(ScanSink& record, const PreparedReference& ref, std::string_view mode,
              const SearchBounds& bounds, const ScanParams& params, const SweepParams& sweep,
              const EngineEnv& env) noexcept {
  run_plan(
      record,
      [&](const ResumePoint* from) { return plan_for(mode, bounds, params, sweep, env, from); },
      ref, params, env);
}

void run_plan(ScanSink& record, const PlanMaker& make, const PreparedReference& ref,
              const ScanParams& params, const EngineEnv& env) noexcept {
  try {
    std::unique_ptr<ScanPlan> plan = make(record.resume_point());
    Runner(record, *plan, ref, params, env).run();
  } catch (const ProviderStop& stop) {
    try {
      record.halt(stop.what(), stop.key_refused);
    } catch (...) {
      fail_quietly(record, stop.what());
    }
  } catch (const std::exception& e) {
    fail_quietly(record, e.what());
  } catch (...) {
    fail_quietly(record, "Unexpected failure");
  }
}

}  // namespace quillmer
