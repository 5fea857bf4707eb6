// The side-by-side view of a match: the reference photo and the candidate
// image large, the measures in words, and, where the geometry measure ran,
// lines joining the points of the two images that agree. A scan of a part of
// its photo shows that part framed on the whole photo. A modal dialog:
// Escape or Close shuts it and focus goes back where it came from.

import { api } from "./api.js";
import { $, h } from "./dom.js";
import { isNum, percent } from "./format.js";
import { regionOnImage, validRegion } from "./region.js";

const SVG = "http://www.w3.org/2000/svg";

// The measures as a person reads them, with the technical name after.
export const MEASURE_WORDS = {
  phash: ["Overall outline", "perceptual hash"],
  ssim: ["Structure", "SSIM"],
  histogram: ["Colours", "histogram"],
  template: ["Details in place", "template"],
  geometry: ["Geometry: points that agree", "local features"],
};

// The box an image's picture fills inside its element, which shows it whole
// (object-fit: contain), relative to `origin`.
function drawnRect(img, origin) {
  const box = img.getBoundingClientRect();
  const o = origin.getBoundingClientRect();
  const w = img.naturalWidth, ht = img.naturalHeight;
  if (!w || !ht || !box.width || !box.height) return null;
  const scale = Math.min(box.width / w, box.height / ht);
  const dw = w * scale, dh = ht * scale;
  return { x: box.left - o.left + (box.width - dw) / 2, y: box.top - o.top + (box.height - dh) / 2, w: dw, h: dh };
}

function svg(tag, attrs) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function loaded(img) {
  return img.complete && img.naturalWidth > 0;
}

export class CompareView {
  constructor() {
    this.dialog = $("#compare-dialog");
    this.title = $("#compare-title");
    this.stage = $("#compare-stage");
    this.refImg = $("#compare-ref");
    this.refMissing = $("#compare-ref-missing");
    this.refCaption = $("#compare-ref-caption");
    this.candImg = $("#compare-cand");
    this.candMissing = $("#compare-cand-missing");
    this.lines = $("#compare-lines");
    this.note = $("#compare-note");
    this.measures = $("#compare-measures");
    this.pairs = null;
    this.region = null;
    this.opener = null;
    this.fallback = null;
    this.seq = 0;

    $("#compare-close").addEventListener("click", () => this.dialog.close());
    // Escape closes a modal dialog by itself; focus goes back either way.
    this.dialog.addEventListener("close", () => {
      this.seq++;
      this.lines.replaceChildren();
      const back = [this.opener, this.fallback].find((el) => el && el.isConnected);
      this.opener = this.fallback = null;
      if (back) back.focus();
    });
    // A click on the backdrop (outside the dialog's box) closes it too.
    this.dialog.addEventListener("click", (e) => {
      if (e.target === this.dialog) this.dialog.close();
    });
    for (const img of [this.refImg, this.candImg]) img.addEventListener("load", () => this._draw());
    this.candImg.addEventListener("error", () => {
      this.candImg.hidden = true;
      this.candMissing.hidden = false;
    });
    // The service no longer has the photo (its upload was removed).
    this.refImg.addEventListener("error", () => {
      if (!this.refImg.getAttribute("src")) return;
      this.refImg.hidden = true;
      this.refMissing.hidden = false;
    });
    new ResizeObserver(() => this._draw()).observe(this.stage);
  }

  // match = { scanId, index, order, result, referenceUrl, region }; opener
  // gets the focus back on close, or fallback when the opener has left the
  // page meanwhile.
  open({ scanId, index, order, result, referenceUrl, region }, opener, fallback) {
    const seq = ++this.seq;
    this.opener = opener || document.activeElement;
    this.fallback = fallback || null;
    this.pairs = null;
    this.region = validRegion(region);
    this.refImg.classList.toggle("framed", Boolean(this.region));
    this.refCaption.textContent = this.region ? "Your photo · the part matched, framed" : "Your photo";
    this.lines.replaceChildren();
    this.title.textContent = `Match ${order} · ${percent(result.score)}`;

    this.refImg.hidden = !referenceUrl;
    this.refMissing.hidden = Boolean(referenceUrl);
    if (referenceUrl) this.refImg.src = referenceUrl;
    else this.refImg.removeAttribute("src");
    this.candImg.hidden = false;
    this.candMissing.hidden = true;
    this.candImg.src = api.matchImageUrl(scanId, index);

    const scores = result.scores && typeof result.scores === "object" ? result.scores : {};
    this.measures.replaceChildren(
      ...Object.entries(MEASURE_WORDS)
        .filter(([key]) => isNum(scores[key]))
        .map(([key, [words, name]]) => [
          h("dt", {}, words, h("span", { class: "measure-name" }, ` (${name})`)),
          h("dd", { class: "mbar-cell" }, h("div", { class: "mbar" }, h("span", { style: { width: `${Math.min(100, Math.max(0, scores[key]))}%` } }))),
          h("dd", {}, percent(scores[key])),
        ])
        .flat(),
    );

    const geometry = isNum(scores.geometry);
    this.note.textContent = geometry ? "Looking for the points that agree…" : "";
    this.note.hidden = !geometry;
    if (!this.dialog.open) this.dialog.showModal();
    this._draw();
    if (geometry) this._fetchPairs(seq, scanId, index);
  }

  async _fetchPairs(seq, scanId, index) {
    let detail;
    try {
      detail = await api.matchDetail(scanId, index);
    } catch {
      if (seq === this.seq) this.note.textContent = "The points that agree could not be read.";
      return;
    }
    if (seq !== this.seq) return;
    const pairs = Array.isArray(detail.correspondences)
      ? detail.correspondences.filter((p) => Array.isArray(p) && p.length === 4 && p.every(isNum))
      : [];
    this.pairs = pairs;
    const n = pairs.length;
    this.note.textContent =
      n === 0
        ? "The geometry check found no points that agree beyond chance."
        : `Lines join ${n} ${n === 1 ? "point" : "points"} of your photo to the same ${n === 1 ? "place" : "places"} in the candidate.`;
    this._draw();
  }

  // Lines from each reference point to its candidate point, over both
  // images as they are drawn now; only the candidate's points when the
  // reference photo is not in the page. The measures saw only the scan's
  // region of the photo: its points are placed back on the whole photo,
  // with the region framed.
  _draw() {
    if (!this.dialog.open) return;
    const framed = this.region && loaded(this.refImg) && !this.refImg.hidden;
    if (!framed && (!this.pairs || !this.pairs.length)) return this.lines.replaceChildren();
    const stage = this.stage.getBoundingClientRect();
    this.lines.setAttribute("viewBox", `0 0 ${stage.width} ${stage.height}`);
    this.lines.setAttribute("width", stage.width);
    this.lines.setAttribute("height", stage.height);
    const cand = loaded(this.candImg) && !this.candImg.hidden ? drawnRect(this.candImg, this.stage) : null;
    const ref = loaded(this.refImg) && !this.refImg.hidden ? drawnRect(this.refImg, this.stage) : null;
    const at = (r, fx, fy) => [r.x + fx * r.w, r.y + fy * r.h];
    const shapes = [];
    const region = regionOnImage(this.region, this.refImg.naturalWidth, this.refImg.naturalHeight);
    const box = region.box;
    if (ref && box) {
      const [x, y] = at(ref, box.x, box.y);
      shapes.push(svg("rect", { x, y, width: box.w * ref.w, height: box.h * ref.h, class: "region-outline" }));
    }
    if (!cand) return this.lines.replaceChildren(...shapes);
    for (const [rx, ry, cx, cy] of this.pairs || []) {
      const [x2, y2] = at(cand, cx, cy);
      if (ref) {
        const [x1, y1] = at(ref, ...region.point(rx, ry));
        shapes.push(svg("line", { x1, y1, x2, y2, class: "agree" }));
        shapes.push(svg("circle", { cx: x1, cy: y1, r: 3, class: "agree-point" }));
      }
      shapes.push(svg("circle", { cx: x2, cy: y2, r: 3, class: "agree-point" }));
    }
    this.lines.replaceChildren(...shapes);
    this.lines.dataset.lines = String(ref && this.pairs ? this.pairs.length : 0);
  }
}
