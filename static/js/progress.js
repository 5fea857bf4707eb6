// The progress panel: phase, one bar for the whole scan and one per pass,
// counters, elapsed time and a time-left guess.
//
// The whole scan is counted in the units of the status counters (grid
// points, tiles or images): the coarse items plus the fine ones. Until the
// fine pass begins its size is a guess (the estimate's expected share of
// near-hits); from then on it is the scan's own count.

import { $, h, setMessage } from "./dom.js";
import { count, clock, plural, roughDuration, isNum } from "./format.js";
import { PASSES } from "./params.js";

const PHASES = {
  starting: "Starting",
  searching: "Searching",
  comparing: "Comparing",
  coarse: "Coarse pass",
  fine: "Fine pass",
  done: "Done",
  error: "Stopped by an error",
};

// Pace of one pass, measured from the first reply that showed it under way.
class PassClock {
  constructor() {
    this.reset();
  }
  reset() {
    this.t0 = null;
    this.n0 = 0;
    this.key = null;
  }
  // Seconds left for the pass, or null while there is too little to go on.
  left(key, done, total, now) {
    if (!isNum(done) || !isNum(total) || total <= 0) return null;
    if (this.key !== key) {
      this.key = key;
      this.t0 = now;
      this.n0 = done;
      return null;
    }
    const spent = (now - this.t0) / 1000;
    const progressed = done - this.n0;
    if (progressed <= 0 || spent < 1.5) return null;
    return Math.max(0, ((total - done) * spent) / progressed);
  }
}

export class ProgressView {
  constructor(root) {
    this.root = root;
    this.pill = $("#phase-pill", root);
    this.whole = $("#bar-whole", root);
    this.first = $("#bar-first", root);
    this.fine = $("#bar-fine", root);
    this.stats = $("#stats", root);
    this.message = $("#scan-message", root);
    this.time = $("#scan-time", root);
    this.clock = new PassClock();
    this.tick = 0;
  }

  // range: the fine pass as bounded before the scan (plan.js), or null.
  // startedAt: when the scan began, for one that runs already.
  begin(mode, range = null, { startedAt } = {}) {
    this.mode = mode;
    this.range = range;
    this.wholeShare = 0;
    this.startedAt = startedAt ?? Date.now();
    this.untimed = false;
    this.endedAt = null;
    this.clock.reset();
    this.last = null;
    this.leftText = "–";
    this.root.hidden = false;
    const passes = PASSES[mode] || PASSES.mapillary;
    $("#bar-first-label", this.root).textContent = passes.first;
    this.fine.hidden = !passes.fine;
    if (passes.fine) $("#bar-fine-label", this.root).textContent = passes.fine;
    setMessage(this.message, "", "scan-message");
    this._pill("Starting", "running");
    this._bar(this.whole, 0, 0, "0 %");
    this._bar(this.first, 0, 0, "0 / 0");
    this._bar(this.fine, 0, 0, "waiting", true);
    this._renderStats({});
    clearInterval(this.tick);
    // Elapsed time moves on between replies too.
    this.tick = setInterval(() => this._renderStats(this.last || {}), 1000);
  }

  update(status, { cancelling } = {}) {
    this.last = status;
    const now = Date.now();
    const phase = status.phase;
    if (cancelling) this._pill("Cancelling…", "running");
    else this._pill(PHASES[phase] || String(phase || "Working"), "running");

    const total = status.total_points;
    const done = status.scanned;
    const fineTotal = status.total_fine_points;
    const fineDone = status.fine_scanned;
    const inFine = phase === "fine";
    const firstComplete = inFine || phase === "done" || (isNum(total) && total > 0 && done >= total && !["starting", "searching"].includes(phase));

    if (phase === "searching") this._bar(this.first, 0, 0, status.search_requests > 0 ? `searching the box: ${count(status.search_requests)} requests, ${count(total || 0)} images` : "searching the box…");
    else this._bar(this.first, done, total, `${count(done)} / ${count(total)}`, false, firstComplete && phase !== "coarse" && phase !== "comparing");

    if (!this.fine.hidden) {
      if (inFine || (isNum(fineTotal) && fineTotal > 0)) {
        this._bar(this.fine, fineDone, fineTotal, `${count(fineDone)} / ${count(fineTotal)}`, false, phase === "done");
      } else {
        this._bar(this.fine, 0, 0, phase === "done" ? "not needed" : "after the coarse pass", true);
      }
    }

    const whole = this.wholeProgress(status);
    this.wholeShare = whole.share;
    this._bar(this.whole, whole.share * 100, 100, `${Math.floor(whole.share * 100)} %${whole.guess ? " (fine pass guessed)" : ""}`, false, phase === "done");

    // The pace of the pass under way, applied to all that is left of the
    // whole scan: fine items cost more than coarse ones in some modes, so the
    // clock starts afresh with the fine pass.
    let left = null;
    if (inFine) left = this.clock.left("fine", fineDone, whole.total - (isNum(total) ? total : 0), now);
    else if (phase === "coarse" || phase === "comparing") left = this.clock.left(phase, done, whole.total, now);
    if (left !== null) {
      this.leftText = roughDuration(left) + (whole.guess ? " (a guess until the fine pass begins)" : "");
    } else if (!["coarse", "fine", "comparing"].includes(phase)) {
      this.leftText = "–";
    } else if (this.clock.key !== (inFine ? "fine" : phase)) {
      this.leftText = "…";
    }
    this._renderStats(status);
  }

  // Share of the whole scan done (0 to 1), its total in items, and whether
  // the fine pass in that total is still a guess.
  wholeProgress(status) {
    const phase = status.phase;
    const total = isNum(status.total_points) ? status.total_points : 0;
    const done = isNum(status.scanned) ? Math.min(status.scanned, total) : 0;
    if (phase === "done") return { share: 1, total, guess: false };
    const fineStarted = phase === "fine";
    const guessFine = this.range && isNum(this.range.expected) && isNum(this.range.coarse) && this.range.coarse > 0
      ? Math.round((this.range.expected * total) / this.range.coarse)
      : 0;
    const fineTotal = fineStarted ? status.total_fine_points || 0 : guessFine;
    const fineDone = fineStarted ? status.fine_scanned || 0 : 0;
    const all = total + fineTotal;
    if (!(all > 0)) return { share: 0, total: all, guess: false };
    const coarseDone = fineStarted ? total : done;
    return { share: Math.min(1, (coarseDone + fineDone) / all), total: all, guess: !fineStarted && guessFine > 0 };
  }

  // how: "completed", "error", "cancelled", "interrupted" or "lost".
  // untimed: a stored scan, whose running time the page does not know.
  // resumable: a scan its provider stopped, which can be carried on.
  end(status, how, lostText, { untimed = false, resumable = false } = {}) {
    this.untimed = untimed;
    clearInterval(this.tick);
    this.endedAt = Date.now();
    this.leftText = "–";
    if (status) {
      this.update(status);
      // Stopped, the fine pass will never come: no guess left in the figure.
      const share = this.wholeProgress(status).share;
      this._bar(this.whole, share * 100, 100, `${Math.floor(share * 100)} %`, false, share >= 1);
    }
    clearInterval(this.tick);
    const error = status && typeof status.error === "string" && status.error ? status.error : null;
    const matches = status && isNum(status.matches) ? status.matches : 0;
    if (how === "error") {
      this._pill("Stopped by an error", "error");
      const text = `The scan stopped: ${error || "an unknown failure"}.`.replace(/\.\.$/, ".");
      const more = resumable ? " Its matches are kept; Resume in Past scans carries it on from where it stopped." : "";
      setMessage(this.message, text + more, "scan-message error");
    } else if (how === "cancelled") {
      this._pill("Cancelled", "cancelled");
      setMessage(
        this.message,
        matches
          ? `Scan cancelled. ${matches === 1 ? "The match found so far is kept." : `The ${plural(matches, "match", "matches")} found so far are kept.`}`
          : "Scan cancelled before any match was found.",
        "scan-message info",
      );
    } else if (how === "interrupted") {
      // Stopped with the service; the list of past scans offers Resume.
      this._pill("Interrupted", "cancelled");
      setMessage(this.message, error || "The scan was interrupted.", "scan-message notice");
    } else if (how === "lost") {
      this._pill("Lost", "error");
      setMessage(this.message, lostText, "scan-message error");
    } else if (error) {
      // A finished scan can still carry a notice (no images in the area).
      this._pill("Done", "done");
      setMessage(this.message, error, "scan-message notice");
    } else {
      this._pill("Done", "done");
      setMessage(
        this.message,
        matches
          ? `Finished with ${plural(matches, "match", "matches")}.`
          : "Finished without a match. A lower threshold or a larger box may help.",
        "scan-message info",
      );
    }
    this._renderStats(status || {});
  }

  _pill(text, kind) {
    this.pill.textContent = text;
    this.pill.className = `phase-pill ${kind}`;
  }

  _bar(row, done, total, text, idle = false, complete = false) {
    const bar = row.querySelector(".bar");
    const pct = isNum(done) && isNum(total) && total > 0 ? Math.min(100, Math.max(0, (done / total) * 100)) : complete ? 100 : 0;
    bar.firstElementChild.style.width = `${pct}%`;
    bar.setAttribute("aria-valuenow", String(Math.round(pct)));
    bar.setAttribute("aria-valuetext", text);
    bar.classList.toggle("idle", idle);
    bar.classList.toggle("complete", complete || pct >= 100);
    row.querySelector(".num").textContent = text;
  }

  _renderStats(s) {
    const mode = this.mode;
    const end = this.endedAt || Date.now();
    const items = [
      [mode === "satellite" ? "Tiles" : "Images", count(s.images_fetched ?? 0), "stat-fetched"],
      mode === "mapillary" ? ["Compared", count(s.images_compared ?? 0), "stat-compared"] : null,
      mode === "google" || mode === "baidu" ? ["No coverage", count(s.no_coverage ?? 0), "stat-nocov"] : null,
      ["Matches", count(s.matches ?? 0), "stat-matches"],
      // Candidates the provider kept failing to serve, asked three times each.
      s.images_failed > 0 ? ["Failed to load", count(s.images_failed), "stat-failed"] : null,
    ].filter(Boolean);
    this.stats.replaceChildren(...items.map(([dt, dd, id]) => h("div", { id }, h("dt", {}, dt), h("dd", {}, dd))));
    if (this.untimed) {
      this.time.replaceChildren();
      return;
    }
    const elapsed = clock((end - this.startedAt) / 1000);
    const left = this.endedAt ? null : this.leftText;
    const parts = [h("span", { id: "stat-elapsed" }, h("strong", {}, elapsed), " elapsed")];
    if (left && left !== "–") {
      parts.push(h("span", { id: "stat-left" }, left === "…" ? "estimating time left…" : [h("strong", {}, left), " left"]));
    }
    this.time.replaceChildren(...parts);
  }
}
