#include "scans/pass_runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engines/sweep_rules.h"
#include "matching/fetch.h"
#include "matching/picture.h"
#include "scans/provider_watch.h"

namespace quillmer {

namespace {

using Counter = ScanSink::Counter;

// How long the pause sleeps at a time before it looks at the cancel and
// stop flags again.
constexpr auto kPauseSlice = std::chrono::milliseconds(50);

void fail_quietly(ScanSink& record, const std::string& message) noexcept {
  try {
    record.fail(message);
  } catch (...) {
    // The record could not take the message; there is nobody left to tell.
  }
}

// rate_limit milliseconds after an image; none at 0 or below. A cancel or a
// stop cuts it short.
class Pause {
 public:
  Pause(Number rate_limit_ms, const ScanSink& record)
      : seconds_(rate_limit_ms.value() / 1000.0), record_(record) {}

  void sleep() const { sleep_for(seconds_); }

  // Any wait of the scan's, as cut short.
  void sleep_for(double seconds) const {
    if (!(seconds > 0)) return;
    // A pause of decades is as good as forever; the cap keeps the conversion
    // to the clock's tick count from overflowing.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::min(seconds, 1e9)));
    while (!record_.is_cancelled() && !record_.is_stopping()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - now, kPauseSlice));
    }
  }

 private:
  double seconds_;
  const ScanSink& record_;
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
        token_(record.cancel_token()),
        ask_(direct_ask(env, token_)),
        pause_(params.rate_limit, record),
        watch_(plan.provider_name(), params.api_key, rules(env)),
        search_([this](const ProviderRequest& r) { return ask(r, /*insist=*/true); }) {}

  void run() {
    const ResumePoint* from = record_.resume_point();
    bool resuming = from && !from->pass.empty();
    for (;;) {
      NextStep step = plan_.next(record_.is_cancelled());
      if (const auto* end = std::get_if<Finish>(&step)) {
        record_.finish();
        if (end->notice && !record_.is_cancelled()) record_.set_notice(*end->notice);
        return;
      }
      const PassHead& head = std::get<PassHead>(step);
      if (head.sets_phase) record_.set_phase(head.name);
      PassLayout layout = plan_.lay_out(search_);
      if (layout.total) record_.set(layout.total->first, layout.total->second);
      for (nlohmann::json& note : layout.notes) record_.remember(std::move(note));

      std::size_t start = 0;
      if (resuming && from->pass == head.name) {
        start = engine_detail::resume_index(*from);
        resuming = false;
      }
      for (std::size_t i = start; i < layout.count; ++i) {
        if (record_.is_stopping()) return;
        if (record_.is_cancelled()) {
          if (head.cancel_ends_pass) break;
          return;
        }
        if (head.stops_at_max_results &&
            engine_detail::reached(record_.result_count(), params_.max_results))
          break;
        // Amid failures in a row the checkpoint stays where they began, so
        // that a scan stopped by an outage asks again for all it missed.
        if (!watch_.in_trouble()) record_.checkpoint(head.name, static_cast<std::int64_t>(i));
        record_.set(head.progress, static_cast<std::int64_t>(i + 1));
        if (!visit(head, i)) return;
      }
    }
  }

 private:
  // One candidate; false when the service stopped in the middle of it.
  bool visit(const PassHead& head, std::size_t i) {
    std::optional<HttpsResult> answer;
    if (std::optional<ProviderRequest> lookup = plan_.lookup(i)) {
      answer = ask(*lookup);
      if (record_.is_stopping()) return false;
    }
    CandidateViews located = plan_.located(i, answer ? &*answer : nullptr);
    if (located.not_covered && head.counts_no_coverage) record_.bump(Counter::no_coverage);
    for (nlohmann::json& note : located.notes) record_.remember(std::move(note));

    std::vector<ScoredView> views;
    views.reserve(located.views.size());
    bool pause_last = false;
    std::optional<std::size_t> best;  // the view whose image is kept
    for (std::size_t k = 0; k < located.views.size(); ++k) {
      // The pause after a view comes before the next one; the last one's
      // after the verdict, so that a match shows without waiting for it.
      if (pause_last) pause_.sleep();
      Fetched<RgbImage> image = fetch_view(i, k, located.views[k]);
      record_.bump(Counter::images_fetched);
      if (record_.is_stopping()) return false;
      ScoredView scored;
      if (image) {
        if (head.counts_compared) record_.bump(Counter::images_compared);
        scored.comparison = compare_images(ref_, *image, params_.weights);
        // Only the best view so far may become a match's picture.
        if (!best || scored.comparison->score.value() > views[*best].comparison->score.value()) {
          if (best) views[*best].image = RgbImage();
          best = views.size();
          scored.image = std::move(*image);
        }
      }
      pause_last = image || head.pause_after_missing_view;
      views.push_back(std::move(scored));
    }

    Verdict verdict = plan_.judge(i, views);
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
    if (pause_last) pause_.sleep();
    return true;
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
               bool insist = false) {
    for (int tries = 1;; ++tries) {
      auto result = fetch();
      if (record_.is_cancelled() || record_.is_stopping()) return result;
      const Hearing h = heard(result);
      const std::optional<double> wait = watch_.after(request, h, tries, insist);
      if (!wait) {
        if (out) *out = h;
        return result;
      }
      pause_.sleep_for(*wait);
      if (record_.is_cancelled() || record_.is_stopping()) return result;
    }
  }

  HttpsResult ask(const ProviderRequest& request, bool insist = false) {
    return watched(
        request, [&] { return ask_(request); },
        [&](const HttpsResult& r) {
          return r ? hear(request.speaker, nullptr, *r) : hear(request.speaker, &r.error());
        },
        nullptr, insist);
  }

  Fetched<RgbImage> fetch_one(const ProviderRequest& view, Hearing* heard = nullptr) {
    return watched(
        view,
        [&] {
          return fetch_candidate(view.url,
                                 request_options(env_, view.timeout_seconds, view.kind, token_));
        },
        [&](const Fetched<RgbImage>& r) { return r ? Hearing{} : hear(view.speaker, &r.error()); },
        heard);
  }

  // View k of candidate i; a view whose address expired is asked for once
  // more at the fresh address the provider gives for it.
  Fetched<RgbImage> fetch_view(std::size_t i, std::size_t k, const ProviderRequest& view) {
    Hearing heard;
    Fetched<RgbImage> image = fetch_one(view, &heard);
    if (image || heard.heard != Heard::stale_address) return image;
    std::optional<ProviderRequest> again = plan_.refresh(i, k);
    if (!again) return image;
    const HttpsResult record = ask(*again);
    if (record_.is_stopping() || record_.is_cancelled()) return image;
    std::optional<ProviderRequest> fresh = plan_.refreshed(i, k, record);
    if (!fresh) return image;
    return fetch_one(*fresh);
  }

  ScanSink& record_;
  ScanPlan& plan_;
  const PreparedReference& ref_;
  const ScanParams& params_;
  const EngineEnv& env_;
  const CancelToken token_;
  const Ask ask_;
  const Pause pause_;
  ProviderWatch watch_;
  // The requests a pass is laid out with (a search): the whole pass rests
  // on them, so a failure is asked again until it shows an outage.
  const Ask search_;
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
