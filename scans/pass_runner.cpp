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

  void sleep() const {
    if (!(seconds_ > 0)) return;
    // A pause of decades is as good as forever; the cap keeps the conversion
    // to the clock's tick count from overflowing.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::min(seconds_, 1e9)));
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
        pause_(params.rate_limit, record) {}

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
      PassLayout layout = plan_.lay_out(ask_);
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
        record_.checkpoint(head.name, static_cast<std::int64_t>(i));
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
      answer = ask_(*lookup);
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
      const ProviderRequest& view = located.views[k];
      Fetched<RgbImage> image =
          fetch_candidate(view.url, request_options(env_, view.timeout_seconds, view.kind, token_));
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

  ScanSink& record_;
  ScanPlan& plan_;
  const PreparedReference& ref_;
  const ScanParams& params_;
  const EngineEnv& env_;
  const CancelToken token_;
  const Ask ask_;
  const Pause pause_;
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
  } catch (const std::exception& e) {
    fail_quietly(record, e.what());
  } catch (...) {
    fail_quietly(record, "Unexpected failure");
  }
}

}  // namespace quillmer
