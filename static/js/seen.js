// Every candidate a scan scored, match or not, drawn under the matches in
// the colour of its score (the legend's bands): tiles as squares, points as
// dots. The list comes from /scans/<id>/seen a page at a time and is drawn
// on one canvas, so a hundred thousand candidates cost one pass of
// arithmetic per redraw, not a hundred thousand map layers. A checkbox
// beside the legend shows and hides it; a line under it says where the
// highest scores lie, only when the list says so clearly.

/* global L */

import { api } from "./api.js";
import { scoreBand } from "./results.js";

// How soon to ask again for the candidates of a scan still running.
const FOLLOW_MS = 2000;
// How soon to try again after a page could not be read.
const RETRY_MS = 4000;
// How often the layer is drawn again while pages come one after another.
const REDRAW_MS = 500;
// The drawing order's key for a point: after tiles of any zoom.
const POINT_ZOOM = 64;
// A dot's radius, in pixels.
const DOT = 3;
// The layer's opacity, of 255.
const ALPHA = 150;

const DIRECTIONS = ["east", "north-east", "north", "north-west", "west", "south-west", "south", "south-east"];

// Where the best-scored tenth of the candidates lies against all of them:
// the name of its direction from their centre ("north-east"), or null when
// that cannot be said honestly. It is said only for enough candidates, when
// the best tenth stands apart from a random tenth by far more than chance
// would move it (neighbouring candidates score alike, so the bar is set
// well above the usual ones), and by a clear share of the box.
// items: [lat, lng, score] points or [south, west, north, east, score]
// tiles; bounds: the scan's box.
export function scoreTrend(items, bounds) {
  const n = items.length;
  if (n < 100 || !bounds) return null;
  const lat0 = (bounds.north + bounds.south) / 2;
  const lng0 = (bounds.east + bounds.west) / 2;
  const shrink = Math.cos((lat0 * Math.PI) / 180);
  const halfX = ((bounds.east - bounds.west) / 2) * shrink;
  const halfY = (bounds.north - bounds.south) / 2;
  if (!(halfX > 0 && halfY > 0)) return null;
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const scores = new Float64Array(n);
  for (let i = 0; i < n; i += 1) {
    const e = items[i];
    const tile = e.length === 5;
    const lat = tile ? (e[0] + e[2]) / 2 : e[0];
    const lng = tile ? (e[1] + e[3]) / 2 : e[1];
    xs[i] = (lng - lng0) * shrink;
    ys[i] = lat - lat0;
    scores[i] = e[e.length - 1];
  }
  // The best tenth: those above the score that comes after it. Scores tied
  // across that cut are left out, and too many such ties say nothing. The
  // scores sorted as numbers: no comparison is called for each pair.
  const floor = scores.slice().sort()[n - 1 - Math.max(10, Math.floor(n / 10))];
  let k = 0;
  for (let i = 0; i < n; i += 1) if (scores[i] > floor) k += 1;
  if (k < Math.max(10, Math.floor(n / 20))) return null;

  let mx = 0;
  let my = 0;
  for (let i = 0; i < n; i += 1) {
    mx += xs[i];
    my += ys[i];
  }
  mx /= n;
  my /= n;
  let vx = 0;
  let vy = 0;
  for (let i = 0; i < n; i += 1) {
    vx += (xs[i] - mx) ** 2;
    vy += (ys[i] - my) ** 2;
  }
  vx /= n;
  vy /= n;
  // The best tenth's centre, each weighted by how far it rises over the cut.
  let sw = 0;
  let sw2 = 0;
  let tx = 0;
  let ty = 0;
  for (let i = 0; i < n; i += 1) {
    if (!(scores[i] > floor)) continue;
    const w = scores[i] - floor;
    sw += w;
    sw2 += w * w;
    tx += w * xs[i];
    ty += w * ys[i];
  }
  if (!(sw > 0) || !(vx > 0) || !(vy > 0)) return null;
  tx /= sw;
  ty /= sw;
  const dx = tx - mx;
  const dy = ty - my;
  // How far the weighted centre of a random tenth strays, drawn without
  // replacement: the spread over the effective number of its members.
  const effective = (sw * sw) / sw2;
  const shrinkage = (n - k) / (n - 1);
  const d2 = (dx * dx) / ((vx / effective) * shrinkage) + (dy * dy) / ((vy / effective) * shrinkage);
  // Chi-square with 2 degrees of freedom: 30 is beyond one chance in a million.
  if (!(d2 > 30)) return null;
  // A shift of less than a quarter of the box does not point at a part of it.
  if (Math.hypot(dx / halfX, dy / halfY) < 0.5) return null;
  const angle = Math.atan2(dy, dx);
  const sector = ((Math.round(angle / (Math.PI / 4)) % 8) + 8) % 8;
  return DIRECTIONS[sector];
}

// A candidate's place in the drawing order, from its position at zoom 0
// and its band: larger tiles before smaller ones (a fine pass's tiles over
// the coarse tile they refine), points last, and in each size the lower
// bands first. A whole number from 0 to MAX_KEY.
const MAX_KEY = POINT_ZOOM * 8 + 5;
function drawingKey(xy, band) {
  const zoom = xy.length === 4 ? Math.min(POINT_ZOOM - 1, Math.max(0, Math.round(Math.log2(256 / Math.max(xy[2] - xy[0], 1e-9))))) : POINT_ZOOM;
  return zoom * 8 + band;
}

// The canvas under the matches, redrawn whole after every move or zoom from
// positions projected once (at zoom 0).
const SeenCanvas = L.Layer.extend({
  initialize(owner) {
    this.owner = owner;
  },

  onAdd(map) {
    if (!map.getPane("seen")) {
      const pane = map.createPane("seen");
      pane.style.zIndex = "360"; // over the swept area, under the box and the markers
      pane.style.pointerEvents = "none";
    }
    this.canvas = L.DomUtil.create("canvas", "seen-canvas leaflet-zoom-hide", map.getPane("seen"));
    this.canvas.setAttribute("aria-hidden", "true");
    map.on("moveend zoomend resize viewreset", this.redraw, this);
    this.redraw();
  },

  onRemove(map) {
    map.off("moveend zoomend resize viewreset", this.redraw, this);
    L.DomUtil.remove(this.canvas);
    this.canvas = null;
  },

  redraw() {
    if (!this.canvas || !this._map) return;
    const map = this._map;
    const size = map.getSize();
    const ratio = window.devicePixelRatio || 1;
    const canvas = this.canvas;
    canvas.width = Math.round(size.x * ratio);
    canvas.height = Math.round(size.y * ratio);
    canvas.style.width = `${size.x}px`;
    canvas.style.height = `${size.y}px`;
    L.DomUtil.setPosition(canvas, map.containerPointToLayerPoint([0, 0]));
    this.drawn = this.owner.paint(canvas.getContext("2d"), map, ratio);
  },
});

export class SeenLayer {
  // toggle: the checkbox that shows the layer; trend: the line that says
  // where the scores rise.
  constructor(map, { toggle, toggleWrap, trend }) {
    this.map = map;
    this.toggle = toggle;
    this.toggleWrap = toggleWrap;
    this.trendEl = trend;
    const css = getComputedStyle(document.documentElement);
    this.colours = [1, 2, 3, 4, 5].map((i) => css.getPropertyValue(`--score-${i}`).trim() || "#2f9e5b");
    this.canvas = new SeenCanvas(this);
    this.toggle.addEventListener("change", () => this._showLayer());
    this.clear();
  }

  // Forgets the scan on screen.
  clear() {
    clearTimeout(this.timer);
    this.id = null;
    this.bounds = null;
    this.items = [];
    // Positions at zoom 0: x, y of a point, or west, north, east, south of a tile.
    this.xy = [];
    this.bands = []; // each one's score band, 1 to 5
    this.keys = []; // each one's place in the drawing order (drawingKey)
    this.order = null; // the drawing order, made again as the list grows
    this.drawnAt = -Infinity; // when a page was last drawn (performance.now())
    this.waiting = false; // opened, asks for nothing until go()
    this.loading = 0; // the generation whose page is on its way, if any
    this.askAgain = false; // the scan ended while a page was on its way
    this.complete = false;
    this.generation = (this.generation || 0) + 1;
    this.trend = null;
    this.toggleWrap.hidden = true;
    this.trendEl.hidden = true;
    this.trendEl.textContent = "";
    this._showLayer();
  }

  // Shows the candidates of scan `id`, asking for more until the scan has
  // written them all. bounds: its box, for the line on where scores rise.
  // With wait, asks for nothing until go(ticket) with the ticket answered
  // here (so that a page busy with something else, such as taking in a
  // scan's matches, is not asked for this as well meanwhile).
  open(id, bounds, { wait = false } = {}) {
    this.clear();
    this.id = id;
    this.bounds = bounds || null;
    this.waiting = wait;
    if (!wait) this._load(this.generation);
    return this.generation;
  }

  // Starts what open() was told to wait with, unless another scan was
  // opened since.
  go(ticket) {
    if (ticket !== this.generation || !this.waiting) return;
    this.waiting = false;
    this._load(this.generation);
  }

  // The scan ended: ask at once for what it wrote last, or as soon as the
  // page on its way is in (two at once would both take the same page).
  ended() {
    if (!this.id || this.complete || this.waiting) return;
    clearTimeout(this.timer);
    if (this.loading === this.generation) this.askAgain = true;
    else this._load(this.generation);
  }

  get count() {
    return this.items.length;
  }

  get drawn() {
    return this.canvas.drawn || 0;
  }

  async _load(generation) {
    clearTimeout(this.timer);
    this.loading = generation;
    this.askAgain = false;
    let reply;
    try {
      reply = await api.seen(this.id, this.items.length);
    } catch {
      if (generation === this.generation) {
        this.loading = 0;
        this.timer = setTimeout(() => this._load(generation), this.askAgain ? 0 : RETRY_MS);
      }
      return;
    }
    if (generation !== this.generation) return;
    this.loading = 0;
    const total = Number.isInteger(reply.total) ? reply.total : 0;
    if (total < this.items.length) {
      // Carried on from a checkpoint: the candidates after it were dropped.
      this.items = [];
      this.xy = [];
      this.bands = [];
      this.keys = [];
      this.order = null;
      this.timer = setTimeout(() => this._load(generation), 0);
      return;
    }
    const page = Array.isArray(reply.seen) ? reply.seen : [];
    for (const e of page) this._take(e);
    // A full page: more are waiting now; otherwise the scan is writing them.
    const more = this.items.length < total;
    // Pages that follow at once are drawn now and then, and the last at once.
    if (page.length && (!more || !(performance.now() - this.drawnAt < REDRAW_MS))) {
      this.drawnAt = performance.now();
      this.toggleWrap.hidden = false;
      if (this.map.hasLayer(this.canvas)) this.canvas.redraw();
      else this._showLayer();
    }
    if (reply.complete === true && this.items.length >= total) {
      this.complete = true;
      this._sayTrend();
      return;
    }
    this.timer = setTimeout(() => this._load(generation), more || this.askAgain ? 0 : FOLLOW_MS);
  }

  _take(e) {
    if (!Array.isArray(e) || !(e.length === 3 || e.length === 5) || !e.every(Number.isFinite)) {
      // Kept in place, so that the next page starts where the service's does.
      this.items.push([]);
      this.xy.push(null);
      this.bands.push(0);
      this.keys.push(0);
      return;
    }
    const band = scoreBand(e[e.length - 1]);
    this.items.push(e);
    this.bands.push(band);
    let xy;
    if (e.length === 3) {
      const p = this.map.project([e[0], e[1]], 0);
      xy = [p.x, p.y];
    } else {
      const nw = this.map.project([e[2], e[1]], 0);
      const se = this.map.project([e[0], e[3]], 0);
      xy = [nw.x, nw.y, se.x, se.y];
    }
    this.xy.push(xy);
    this.keys.push(drawingKey(xy, band));
  }

  _sayTrend() {
    this.trend = scoreTrend(
      this.items.filter((e) => e.length),
      this.bounds,
    );
    this.trendEl.textContent = this.trend ? `Scores rise towards the ${this.trend} of the box` : "";
    this.trendEl.hidden = !this.trend || !this.toggle.checked;
  }

  _showLayer() {
    const on = this.toggle.checked && this.items.length > 0;
    if (on && !this.map.hasLayer(this.canvas)) this.canvas.addTo(this.map);
    if (!on && this.map.hasLayer(this.canvas)) this.map.removeLayer(this.canvas);
    this.trendEl.hidden = !this.trend || !this.toggle.checked;
  }

  // Draws every candidate in view straight into the canvas's pixels, in
  // the drawing order (the best scores of a size on top); answers how many
  // were drawn. Pixels cost a few operations each, so a redraw of a hundred
  // thousand dots takes milliseconds where as many paths would take a
  // large part of a second.
  paint(ctx, map, ratio) {
    const w = ctx.canvas.width;
    const h = ctx.canvas.height;
    if (!w || !h) return 0;
    // One buffer of pixels for as long as the canvas keeps its size.
    if (!this.image || this.image.width !== w || this.image.height !== h) this.image = ctx.createImageData(w, h);
    const image = this.image;
    const px = new Uint32Array(image.data.buffer);
    px.fill(0);
    const colours = this._packedColours(ctx);
    const scale = 2 ** map.getZoom() * ratio;
    const origin = map.getPixelBounds().min;
    const ox = origin.x * ratio;
    const oy = origin.y * ratio;
    const r = Math.max(1, Math.round(DOT * ratio));
    const disc = [];
    for (let dy = -r; dy <= r; dy += 1) for (let dx = -r; dx <= r; dx += 1) if (dx * dx + dy * dy <= r * r + r) disc.push(dx, dy);
    let drawn = 0;
    for (const i of this._drawingOrder()) {
      const p = this.xy[i];
      if (!p) continue;
      const c = colours[this.bands[i] - 1];
      if (p.length === 2) {
        const cx = Math.round(p[0] * scale - ox);
        const cy = Math.round(p[1] * scale - oy);
        if (cx < -r || cy < -r || cx >= w + r || cy >= h + r) continue;
        const inside = cx >= r && cy >= r && cx < w - r && cy < h - r;
        for (let k = 0; k < disc.length; k += 2) {
          const x = cx + disc[k];
          const y = cy + disc[k + 1];
          if (inside || (x >= 0 && y >= 0 && x < w && y < h)) px[y * w + x] = c;
        }
      } else {
        const x0 = Math.max(0, Math.floor(p[0] * scale - ox));
        const y0 = Math.max(0, Math.floor(p[1] * scale - oy));
        const x1 = Math.min(w, Math.max(Math.ceil(p[2] * scale - ox), x0 + 1));
        const y1 = Math.min(h, Math.max(Math.ceil(p[3] * scale - oy), y0 + 1));
        if (x0 >= x1 || y0 >= y1) continue;
        for (let y = y0; y < y1; y += 1) px.fill(c, y * w + x0, y * w + x1);
      }
      drawn += 1;
    }
    ctx.putImageData(image, 0, 0);
    return drawn;
  }

  // The candidates to draw, in the order they are drawn (drawingKey), the
  // first come first among equals. The keys are a few hundred small
  // numbers, so the order is counted out, not sorted: a list that grows by
  // a page at a time costs one pass over it for each page.
  _drawingOrder() {
    const n = this.keys.length;
    if (this.order && this.order.length === n) return this.order;
    const starts = new Uint32Array(MAX_KEY + 2);
    for (let i = 0; i < n; i += 1) starts[this.keys[i] + 1] += 1;
    for (let k = 1; k < starts.length; k += 1) starts[k] += starts[k - 1];
    const order = new Uint32Array(n);
    for (let i = 0; i < n; i += 1) order[starts[this.keys[i]]++] = i;
    this.order = order;
    return order;
  }

  // The legend's colours as pixels (RGBA in memory order), a little
  // transparent so that the map shows through.
  _packedColours(ctx) {
    if (this.packed) return this.packed;
    this.packed = this.colours.map((css) => {
      ctx.fillStyle = "#000000";
      ctx.fillStyle = css; // the canvas writes any CSS colour as #rrggbb
      const hex = /^#([0-9a-f]{6})$/i.exec(ctx.fillStyle);
      const v = hex ? parseInt(hex[1], 16) : 0x2f9e5b;
      return ((ALPHA << 24) | ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff)) >>> 0;
    });
    return this.packed;
  }
}
