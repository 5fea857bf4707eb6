// The part of the reference photo a scan matches: a frame over the photo
// that the user drags and resizes (mouse, touch, keyboard), kept in whole
// pixels of the stored photo and sent as fractions of its size. The whole
// photo is the default and sends nothing.

import { $, h } from "./dom.js";
import { isNum } from "./format.js";

const EDGES = ["n", "e", "s", "w", "ne", "se", "sw", "nw"];

// A region as the service keeps it ({x, y, w, h}, fractions of the photo),
// or null for anything else.
export function validRegion(r) {
  if (!r || typeof r !== "object") return null;
  const { x, y, w, h: ht } = r;
  if (![x, y, w, ht].every(isNum)) return null;
  if (x < 0 || y < 0 || w <= 0 || ht <= 0 || x + w > 1 + 1e-9 || y + ht > 1 + 1e-9) return null;
  return { x, y, w, h: ht };
}

// The pixels a region covers in a width × height photo, edges rounded
// outward, at least one pixel, as the service cuts it.
export function regionPixels(r, width, height) {
  const slack = 1e-9;
  const span = (start, size, extent) => {
    const lo = Math.min(Math.max(Math.floor(start * extent + slack * extent), 0), extent - 1);
    const hi = Math.min(Math.max(Math.ceil((start + size) * extent - slack * extent), lo + 1), extent);
    return [lo, hi - lo];
  };
  const [x, w] = span(r.x, r.w, width);
  const [y, ht] = span(r.y, r.h, height);
  return { x, y, w, h: ht };
}

// "62 × 40 % of the photo" for a list line or a caption.
export function regionText(r) {
  const pct = (v) => `${Math.round(v * 100)}`;
  return `${pct(r.w)} × ${pct(r.h)} % of the photo`;
}

export class RegionPicker {
  // onChange(region | null) whenever the chosen part changes.
  constructor(onChange = () => {}) {
    this.onChange = onChange;
    this.box = $("#region");
    this.stage = $("#region-stage");
    this.img = $("#region-photo");
    this.frame = $("#region-frame");
    this.size = $("#region-size");
    this.reset = $("#region-reset");
    this.photo = null; // { filename, width, height }
    this.rect = null; // in photo pixels
    this.wanted = null; // { filename, region } to show once that photo is here
    this.drag = null;
    this.disabled = false;

    for (const edge of EDGES) {
      this.frame.append(h("span", { class: `region-handle ${edge}`, "data-edge": edge, "aria-hidden": "true" }));
    }
    this.reset.addEventListener("click", () => this._set(this._whole()));
    this.stage.addEventListener("pointerdown", (e) => this._down(e));
    this.stage.addEventListener("pointermove", (e) => this._move(e));
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) this.stage.addEventListener(type, (e) => this._up(e));
    this.frame.addEventListener("keydown", (e) => this._key(e));
    this.img.addEventListener("error", () => {
      if (this.img.getAttribute("src")) this.box.hidden = true;
    });
    this.img.addEventListener("dragstart", (e) => e.preventDefault());
  }

  // The photo now chosen (null: none), shown from url; its region is the
  // whole photo unless one was asked for it (show()).
  setPhoto(photo, url) {
    const usable = photo && Number.isInteger(photo.width) && Number.isInteger(photo.height) && photo.width > 0 && photo.height > 0;
    this.photo = usable ? photo : null;
    this.box.hidden = !this.photo || !url;
    if (!this.photo) {
      this.rect = null;
      this.img.removeAttribute("src");
      this.onChange(null);
      return;
    }
    if (this.img.getAttribute("src") !== url) this.img.src = url;
    const wanted = this.wanted && this.wanted.filename === photo.filename ? this.wanted.region : null;
    this.wanted = null;
    this._set(wanted ? regionPixels(wanted, photo.width, photo.height) : this._whole());
  }

  // Shows the region a scan of `filename` matched: now when that photo is
  // the one here, else once it comes (a scan reopened before its photo).
  show(filename, region) {
    const r = validRegion(region);
    if (this.photo && this.photo.filename === filename) {
      this.wanted = null;
      this._set(r ? regionPixels(r, this.photo.width, this.photo.height) : this._whole());
    } else {
      this.wanted = { filename, region: r };
    }
  }

  setDisabled(disabled) {
    this.disabled = disabled;
    this.box.classList.toggle("disabled", disabled);
    this.reset.disabled = disabled || this._isWhole();
    this.frame.setAttribute("aria-disabled", disabled ? "true" : "false");
    this.frame.tabIndex = disabled ? -1 : 0;
  }

  // The region to send with a scan: fractions of the photo, or null for the
  // whole of it.
  region() {
    if (!this.photo || !this.rect || this._isWhole()) return null;
    const { width: W, height: H } = this.photo;
    const { x, y, w, h: ht } = this.rect;
    return { x: x / W, y: y / H, w: w / W, h: ht / H };
  }

  _whole() {
    return { x: 0, y: 0, w: this.photo.width, h: this.photo.height };
  }

  _isWhole() {
    const r = this.rect;
    return !r || !this.photo || (r.x === 0 && r.y === 0 && r.w === this.photo.width && r.h === this.photo.height);
  }

  // The smallest side a frame may have, in photo pixels: big enough to
  // hold on to, never more than the photo.
  _min(extent) {
    return Math.max(1, Math.min(extent, Math.round(Math.min(this.photo.width, this.photo.height) * 0.03)));
  }

  _set(rect) {
    const { width: W, height: H } = this.photo;
    const w = Math.min(Math.max(Math.round(rect.w), this._min(W)), W);
    const ht = Math.min(Math.max(Math.round(rect.h), this._min(H)), H);
    const x = Math.min(Math.max(Math.round(rect.x), 0), W - w);
    const y = Math.min(Math.max(Math.round(rect.y), 0), H - ht);
    const changed = !this.rect || this.rect.x !== x || this.rect.y !== y || this.rect.w !== w || this.rect.h !== ht;
    this.rect = { x, y, w, h: ht };
    const s = this.frame.style;
    s.left = `${(x / W) * 100}%`;
    s.top = `${(y / H) * 100}%`;
    s.width = `${(w / W) * 100}%`;
    s.height = `${(ht / H) * 100}%`;
    const whole = this._isWhole();
    this.size.textContent = whole ? `Whole photo · ${w} × ${ht} px` : `${w} × ${ht} px`;
    this.frame.setAttribute("aria-valuetext", whole ? `the whole photo, ${w} × ${ht} pixels` : `${w} × ${ht} pixels from ${x}, ${y}`);
    this.box.classList.toggle("whole", whole);
    this.reset.disabled = this.disabled || whole;
    if (changed) this.onChange(this.region());
  }

  // Photo pixels per CSS pixel of the photo as drawn.
  _scale() {
    const b = this.img.getBoundingClientRect();
    return { sx: this.photo.width / (b.width || 1), sy: this.photo.height / (b.height || 1), left: b.left, top: b.top };
  }

  _down(e) {
    if (this.disabled || !this.photo || e.button > 0) return;
    e.preventDefault();
    const { sx, sy, left, top } = this._scale();
    const at = { x: (e.clientX - left) * sx, y: (e.clientY - top) * sy };
    const handle = e.target.closest("[data-edge]");
    // The whole photo's frame cannot move: a press on it starts a new one.
    let edge = handle ? handle.dataset.edge : e.target === this.frame && !this._isWhole() ? "move" : null;
    let start = { ...this.rect };
    if (!edge) {
      // Pressed outside the frame: a new frame grows from there.
      start = { x: at.x, y: at.y, w: 0, h: 0 };
      edge = "se";
    }
    this.drag = { id: e.pointerId, edge, start, at };
    this.stage.setPointerCapture(e.pointerId);
    this.frame.focus({ preventScroll: true });
    this.box.classList.add("dragging");
  }

  _move(e) {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return;
    const { sx, sy, left, top } = this._scale();
    const W = this.photo.width, H = this.photo.height;
    const px = Math.min(Math.max((e.clientX - left) * sx, 0), W);
    const py = Math.min(Math.max((e.clientY - top) * sy, 0), H);
    const s = d.start;
    if (d.edge === "move") {
      this._set({ ...s, x: s.x + px - d.at.x, y: s.y + py - d.at.y });
      return;
    }
    // Each dragged edge moves against the fixed one opposite; dragged past
    // it, the frame turns over.
    const axis = (lo, size, moved, min, dragLo, dragHi) => {
      if (!dragLo && !dragHi) return [lo, size];
      const anchor = dragLo ? lo + size : lo;
      if (moved >= anchor) return [anchor, Math.max(moved - anchor, min)];
      return [Math.min(moved, anchor - min), Math.max(anchor - moved, min)];
    };
    const [l, w] = axis(s.x, s.w, px, this._min(W), d.edge.includes("w"), d.edge.includes("e"));
    const [t, ht] = axis(s.y, s.h, py, this._min(H), d.edge.includes("n"), d.edge.includes("s"));
    this._set({ x: l, y: t, w, h: ht });
  }

  _up(e) {
    if (!this.drag || e.pointerId !== this.drag.id) return;
    this.drag = null;
    this.box.classList.remove("dragging");
  }

  // Arrows move the frame, Shift + arrows resize it (right and down grow
  // it), by a hundredth of the photo a press; Alt for single pixels.
  _key(e) {
    if (this.disabled || !this.photo) return;
    const dirs = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    const dir = dirs[e.key];
    if (!dir) return;
    e.preventDefault();
    const stepX = e.altKey ? 1 : Math.max(1, Math.round(this.photo.width / 100));
    const stepY = e.altKey ? 1 : Math.max(1, Math.round(this.photo.height / 100));
    const r = this.rect;
    if (e.shiftKey) this._set({ ...r, w: r.w + dir[0] * stepX, h: r.h + dir[1] * stepY });
    else this._set({ ...r, x: r.x + dir[0] * stepX, y: r.y + dir[1] * stepY });
  }
}

// Where a region lies on a width × height photo: box, the pixels the
// measures saw in fractions of the photo (null for the whole photo), and
// point(fx, fy), a point given in fractions of those pixels (as the geometry
// check gives them) in fractions of the whole photo.
export function regionOnImage(region, width, height) {
  const r = validRegion(region);
  if (!r || !(width > 0) || !(height > 0)) return { box: null, point: (fx, fy) => [fx, fy] };
  const p = regionPixels(r, width, height);
  const box = { x: p.x / width, y: p.y / height, w: p.w / width, h: p.h / height };
  return { box, point: (fx, fy) => [box.x + fx * box.w, box.y + fy * box.h] };
}
