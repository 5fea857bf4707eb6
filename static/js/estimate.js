// The live estimate: asked of the service a moment after the box or the
// settings stop changing, shown per mode, and consulted before a scan.

import { api } from "./api.js";
import { h } from "./dom.js";
import { count, money, share, isNum } from "./format.js";
import { explain } from "./messages.js";

const DEBOUNCE_MS = 350;

// A scan above either mark asks for confirmation first.
export const LARGE_VOLUME = 10000; // images or tiles
export const LARGE_COST = 50; // dollars of Street View images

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
    let text = `It may cost about ${money(est.cost)} in Street View images`;
    if (isNum(est.free_pct) && est.free_pct < 100) text += `, and the free monthly allowance covers only ${share(est.free_pct)} of them`;
    reasons.push(`${text}.`);
  }
  if (v && isNum(v.n) && v.n >= LARGE_VOLUME) {
    reasons.push(`It would fetch about ${count(v.n)} ${v.unit}, which can take a long time.`);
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
      this._render(payload.mode, est);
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

  _render(mode, est) {
    this.el.classList.remove("stale");
    const rows = (pairs) =>
      h(
        "dl",
        { class: "est-rows" },
        pairs.filter(([, v]) => v !== undefined).map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]),
      );
    const note = typeof est.note === "string" && est.note ? h("p", { class: "est-note" }, est.note) : null;
    let content;
    if (mode === "google") {
      const free = isNum(est.free_pct) ? Math.max(0, Math.min(100, est.free_pct)) : null;
      const paid = isNum(est.cost) && est.cost > 0 && free !== null && free < 100;
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: `est-big ${paid ? "cost-paid" : "cost-free"}`, id: "est-cost" }, money(est.cost)),
          h("span", { class: "est-sub" }, `estimated cost for ${count(est.total_images)} images`),
        ),
        free === null
          ? null
          : h(
              "div",
              { class: "free-meter" },
              h("div", { class: "meter", role: "img", "aria-label": `${share(est.free_pct)} within the free allowance` }, h("span", { style: { width: `${free}%` } })),
              h("p", {}, h("strong", { id: "est-free" }, share(est.free_pct)), " of these images fit in Google's free monthly allowance"),
            ),
        rows([
          ["Coarse grid points", count(est.coarse_points)],
          ["Coarse images", count(est.coarse_images)],
          ["Fine images (expected)", count(est.fine_images)],
          ["Total images", count(est.total_images)],
        ]),
      ];
    } else if (mode === "satellite") {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.total_tiles)),
          h("span", { class: "est-sub" }, "tiles to fetch"),
          h("span", { class: "badge" }, "Free"),
        ),
        rows([
          ["Coarse tiles", count(est.coarse_tiles)],
          ["Fine tiles (expected)", count(est.fine_tiles)],
        ]),
      ];
    } else if (mode === "baidu") {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.total_images)),
          h("span", { class: "est-sub" }, "images to fetch"),
        ),
        rows([
          ["Coarse grid points", count(est.coarse_points)],
          ["Coarse images", count(est.coarse_images)],
          ["Fine images (expected)", count(est.fine_images)],
        ]),
        note,
      ];
    } else {
      content = [
        h(
          "div",
          { class: "est-head" },
          h("span", { class: "est-big" }, count(est.est_images)),
          h("span", { class: "est-sub" }, "images, roughly"),
        ),
        rows([["Search boxes", count(est.sub_boxes)]]),
        note,
      ];
    }
    const reason = largeReason(mode, est);
    const parts = content.flat().filter(Boolean);
    if (reason) parts.push(h("p", {}, h("span", { class: "badge warn" }, "Large scan: you'll be asked to confirm")));
    this.el.replaceChildren(...parts);
  }
}
