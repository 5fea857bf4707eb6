// The live estimate: asked of the service a moment after the box or the
// settings stop changing, shown per mode, and consulted before a scan.

import { api } from "./api.js";
import { h } from "./dom.js";
import { count, money, noun, plural, share, isNum } from "./format.js";
import { explain } from "./messages.js";
import { fineRange } from "./plan.js";

const DEBOUNCE_MS = 350;

// A scan above either mark asks for confirmation first.
export const LARGE_VOLUME = 10000; // images or tiles
export const LARGE_COST = 50; // dollars of Street View images
// Google's price per Street View image and the number of images its free
// monthly allowance covers; the service's estimate uses the same two.
export const PRICE_PER_IMAGE = 0.007;
export const FREE_IMAGES = 28571;

// The work an estimate stands for: images or tiles, and their unit.
export function volume(mode, est) {
  if (!est) return null;
  if (mode === "satellite") return { n: est.total_tiles, unit: "tiles" };
  if (mode === "mapillary") return { n: est.est_images, unit: "images" };
  return { n: est.total_images, unit: "images" };
}

// Why a scan with this estimate deserves a second thought, or null.
export function largeReason(mode, est) {
  if (!est) return null;
  const v = volume(mode, est);
  const reasons = [];
  if (mode === "google" && isNum(est.cost) && (est.cost >= LARGE_COST || (isNum(est.free_pct) && est.free_pct < 100))) {
    let text = `Its Street View images list at about ${money(est.cost)}`;
    if (isNum(est.free_pct) && est.free_pct < 100) {
      const paid = Math.max(0, est.total_images - FREE_IMAGES) * PRICE_PER_IMAGE;
      text += `; the free monthly allowance covers only ${share(est.free_pct)} of them, leaving about ${money(paid)} to pay`;
    }
    reasons.push(`${text}.`);
  }
  if (v && isNum(v.n) && v.n >= LARGE_VOLUME) {
    reasons.push(`It would fetch about ${plural(v.n, v.unit.replace(/s$/, ""))}, which can take a long time.`);
  }
  return reasons.length ? reasons.join(" ") : null;
}

export class EstimatePanel {
  // onUpdate(est | null, mode) is told of every new estimate (null when
  // there is none for the current settings).
  constructor(el, onUpdate) {
    this.el = el;
    this.onUpdate = onUpdate;
    this.timer = 0;
    this.seq = 0;
    this.key = null; // the request the shown estimate answers
    this.value = null;
    this.pending = null;
    this.controller = null;
  }

  // Nothing to estimate: shows why.
  clear(text) {
    clearTimeout(this.timer);
    this.seq += 1;
    this.key = null;
    this.value = null;
    this.el.classList.remove("stale");
    this.el.replaceChildren(h("p", { class: "muted" }, text));
    this.onUpdate(null, null);
  }

  schedule(payload) {
    const key = JSON.stringify(payload);
    if (key === this.key && this.value) return;
    clearTimeout(this.timer);
    this.el.classList.add("stale");
    this.timer = setTimeout(() => this.fetch(payload), DEBOUNCE_MS);
  }

  // The estimate for exactly this payload, asked now unless already shown.
  async fetch(payload) {
    const key = JSON.stringify(payload);
    if (key === this.key && this.value) return this.value;
    clearTimeout(this.timer);
    if (this.controller) this.controller.abort();
    this.controller = new AbortController();
    const seq = ++this.seq;
    try {
      const est = await api.estimate(payload, this.controller.signal);
      if (seq !== this.seq) return null;
      this.key = key;
      this.value = est;
      this.payload = payload;
      this._render(payload.mode, est, payload);
      this.onUpdate(est, payload.mode);
      return est;
    } catch (err) {
      if (err && err.name === "AbortError") return null;
      if (seq !== this.seq) return null;
      this.key = null;
      this.value = null;
      this.el.classList.remove("stale");
      this.el.replaceChildren(h("p", { class: "est-error", role: "alert" }, `No estimate: ${explain(err, "estimate")}`));
      this.onUpdate(null, payload.mode, err);
      return null;
    }
  }

  // While a scan runs, and after it, what the scan itself has counted takes
  // the estimate's place: the coarse total once laid out, the fine total
  // once the fine pass begins (or none, when nothing came close).
  // ended: the scan has stopped (finished, cancelled, failed or lost).
  actual(mode, status, range, { ended = false } = {}) {
    if (!status) return;
    clearTimeout(this.timer);
    this.key = null; // the next change asks for a fresh estimate
    const unit = mode === "satellite" ? "tile" : mode === "mapillary" ? "image" : "point";
    const coarse = status.total_points;
    const fineKnown = ["fine", "done"].includes(status.phase);
    const laidOut = !["starting", "searching"].includes(status.phase);
    const rows = [];
    let head;
    if (mode === "mapillary") {
      const asked = status.search_requests || 0;
      if (laidOut) {
        head = [plural(coarse, "image"), " found in the box, to compare"];
        if (asked) rows.push(["Search requests", count(asked)]);
      } else {
        head = asked ? ["Searching the box: ", plural(asked, "request"), ", ", plural(coarse || 0, "image"), " found so far…"] : ["Searching the box for images…"];
      }
    } else if (!laidOut) {
      head = ["Laying out the scan…"];
    } else if (!fineKnown) {
      const most = range ? range.most : null;
      head = [plural(coarse, `coarse ${unit}`), " in this scan"];
      if (ended) rows.push([`Fine ${unit}s`, "not run: the scan stopped in the coarse pass"]);
      else rows.push([`Fine ${unit}s`, isNum(most) ? `0 – ${count(most)}, known after the coarse pass` : "known after the coarse pass"]);
    } else {
      const fine = status.total_fine_points || 0;
      head = [plural(coarse + fine, unit), " in this scan"];
      rows.push([`Coarse ${unit}s`, count(coarse)]);
      rows.push([`Fine ${unit}s`, fine ? count(fine) : "none: nothing came close"]);
    }
    this.el.classList.remove("stale");
    this.el.replaceChildren(
      h("div", { class: "est-head" }, h("span", { class: "est-actual", id: "est-actual" }, ...head), h("span", { class: "badge" }, "Counted by the scan")),
      rows.length ? this._rows(rows, "est-rows actual-rows") : null,
    );
  }

  _rows(pairs, className = "est-rows") {
    return h(
      "dl",
      { class: className },
      pairs.filter(([, v]) => v !== undefined && v !== null).map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]),
    );
  }

  _render(mode, est, payload) {
    this.el.classList.remove("stale");
    const rows = (pairs) => this._rows(pairs);
    const note = typeof est.note === "string" && est.note ? h("p", { class: "est-note" }, est.note) : null;
    const range = fineRange(mode, payload, est);
    const fineLine = (unitOne, perHitText) =>
      range
        ? h(
            "p",
            { class: "est-fine", id: "est-fine" },
            `Then a fine pass of 0 to ${plural(range.most, unitOne)}: ${perHitText} for each coarse candidate that comes close to the photo. How many do is only known during the scan`,
            isNum(range.expected) ? `; the estimate assumes 1 in 10, about ${count(range.expected)}.` : ".",
          )
        : null;
    let content;
    if (mode === "google") {
      const total = est.total_images;
      const most = range ? range.coarseImagesMost + range.mostImages : null;
      const paidImages = isNum(total) ? Math.max(0, total - FREE_IMAGES) : null;
      const pay = isNum(paidImages) ? paidImages * PRICE_PER_IMAGE : null;
      const payMost = isNum(most) ? Math.max(0, most - FREE_IMAGES) * PRICE_PER_IMAGE : null;
      const free = isNum(est.free_pct) ? Math.max(0, Math.min(100, est.free_pct)) : null;
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: `est-big ${pay > 0 ? "cost-paid" : "cost-free"}`, id: "est-cost" }, money(pay)),
          h("span", { class: "est-sub" }, `to pay for the expected ${plural(total, "image")}`),
        ),
        h(
          "p",
          { class: "est-cost-words", id: "est-cost-words" },
          paidImages > 0
            ? `Google's free monthly allowance covers ${count(FREE_IMAGES)} of these images; the other ${count(paidImages)} are paid, about ${money(pay)} at $${PRICE_PER_IMAGE * 1000} per 1,000. The whole scan's list price is ${money(est.cost)}.`
            : `All of them fit in Google's free monthly allowance of ${count(FREE_IMAGES)} images (list price ${money(est.cost)}), as long as your key has not used it up elsewhere this month.`,
        ),
        free === null
          ? null
          : h(
              "div",
              { class: "free-meter" },
              h("div", { class: "meter", role: "img", "aria-label": `${share(est.free_pct)} within the free allowance` }, h("span", { style: { width: `${free}%` } })),
              h("p", {}, h("strong", { id: "est-free" }, share(est.free_pct)), " of the expected images are covered by the free allowance"),
            ),
        isNum(most)
          ? h("p", { class: "est-note", id: "est-most" }, `At most ${plural(most, "image")} if every grid point had a panorama and every one came close: ${payMost > 0 ? `about ${money(payMost)} to pay` : "still within the free allowance"}.`)
          : null,
        rows([
          ["Coarse grid points", count(est.coarse_points)],
          ["Coarse images (expected)", count(est.coarse_images)],
          ["Fine images", range ? `0 – ${count(range.mostImages)}, about ${count(est.fine_images)} expected` : count(est.fine_images)],
        ]),
        fineLine("point", `${plural(range && range.perHit, "point")} of ${plural(range && range.views, "view")}`),
      ];
    } else if (mode === "satellite") {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.coarse_tiles)),
          h("span", { class: "est-sub" }, `coarse ${noun(est.coarse_tiles, "tile")} to fetch, then the fine pass`),
          h("span", { class: "badge" }, "Free"),
        ),
        rows([
          ["Coarse tiles", count(est.coarse_tiles)],
          ["Fine tiles", range ? `0 – ${count(range.most)}` : count(est.fine_tiles)],
          ["In all", range ? `${count(est.coarse_tiles)} – ${count(est.coarse_tiles + range.most)}` : count(est.total_tiles)],
        ]),
        fineLine("tile", range ? plural(range.perHit, "tile") : ""),
      ];
    } else if (mode === "baidu") {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.coarse_images)),
          h("span", { class: "est-sub" }, `coarse ${noun(est.coarse_images, "image")} to fetch (expected), then the fine pass`),
        ),
        rows([
          ["Coarse grid points", count(est.coarse_points)],
          ["Fine images", range ? `0 – ${count(range.most * 8)}, about ${count(est.fine_images)} expected` : count(est.fine_images)],
        ]),
        fineLine("point", `${plural(range && range.perHit, "point")} of 8 views`),
        note,
      ];
    } else {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.est_images)),
          h("span", { class: "est-sub" }, `${noun(est.est_images, "image")}, roughly: the real number depends on coverage`),
        ),
        rows([["Search boxes", count(est.sub_boxes)]]),
        note,
        typeof est.search_note === "string" && est.search_note ? h("p", { class: "est-note", id: "est-search-note" }, est.search_note) : null,
      ];
    }
    const reason = largeReason(mode, est);
    const parts = content.flat().filter(Boolean);
    // Several downloads in flight when the match limit is reached are
    // dropped, though fetched.
    const parallel = payload && Number.isInteger(payload.parallel) ? payload.parallel : 1;
    if (parallel > 1)
      parts.push(
        h(
          "p",
          { class: "est-note", id: "est-parallel" },
          `${parallel} downloads at once: when the match limit is reached, up to ${plural(parallel - 1, "download")} already under way may be fetched and dropped.`,
        ),
      );
    if (reason) parts.push(h("p", {}, h("span", { class: "badge warn" }, "Large scan: you'll be asked to confirm")));
    this.el.replaceChildren(...parts);
  }
}
