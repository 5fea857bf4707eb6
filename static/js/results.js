// Matches on the map and in the table, kept in step: hovering or focusing a
// row lifts its marker, selecting a row pans to the marker and opens its
// popup, clicking a marker marks its row. Markers closer than a few pixels
// at the current zoom are grouped (Leaflet.markercluster); a group shows its
// size, opens by zooming in, and spreads out at the deepest zoom. A popup
// shows the match's candidate picture beside the reference photo, and opens
// the larger side-by-side view (compare.js).
//
// A scan may hold a hundred thousand matches, so the page never does work
// for all of them at once: new matches are taken in slices of at most
// SLICE_MS, a frame apart, and the table is laid out again after the first slice and
// the last only; the table holds rows only for a window of the sorted list
// round what is scrolled into view, with spacers standing for the rest; new
// matches are merged into the sorted list rather than sorting it again. A
// stored scan's matches come in parts (awaitResults): they are sorted and
// laid out once, when the last part is in. The map comes after the table:
// markers are made and grouped in slices of about MAP_SLICE_MS, a frame
// apart, so that groups fill in as the slices land.

/* global L */

import { api } from "./api.js";
import { MEASURE_WORDS } from "./compare.js";
import { h, externalLink } from "./dom.js";
import { isNum, percent, degrees, coordinate } from "./format.js";

export const MEASURES = [
  ["phash", "pHash"],
  ["ssim", "SSIM"],
  ["histogram", "Histogram"],
  ["template", "Template"],
  ["geometry", "Geometry"], // opt-in: present only in scans that ran it
];

// How long the page may spend taking matches in before it draws a frame,
// in milliseconds, and how many it takes between two looks at the clock.
// A slice well under the 100 ms that a user feels as a stall leaves room
// for a busy computer to run it slower.
const SLICE_MS = 25;
const TAKE_AT_ONCE = 250;
// How long a slice of markers for the map should take, in milliseconds,
// and how many the first slice holds, before the time of one is known.
const MAP_SLICE_MS = 25;
const MAP_FIRST_SLICE = 500;
// Rows kept above the first one in view, and below the last, so that short
// scrolls find them. A scan with more rows than the view holds with these
// shows a window of them (at least MIN_WINDOW_ROWS): laying out a row costs
// a good part of a millisecond, so the window is kept small.
const ROWS_ABOVE = 20;
const MIN_WINDOW_ROWS = 60;
// A row's height before one has been measured, in pixels.
const ROW_HEIGHT = 33;
// How long a new row shows that it is new, in milliseconds.
const FRESH_MS = 2000;

const PASS_LABELS = { coarse: "Coarse", fine: "Fine", mapillary: "Mapillary" };
const VIEWER_LABELS = { mapillary: "Mapillary", google: "Street View", baidu: "Baidu Map" };

// Score bands, matching the legend on the map.
export function scoreBand(score) {
  if (!isNum(score) || score < 60) return 1;
  if (score < 70) return 2;
  if (score < 80) return 3;
  if (score < 90) return 4;
  return 5;
}

// The best score among the markers of a group (their items' scores), kept
// on the group while its size stays: markers are only ever added to the
// layer (a reset clears it and makes new groups), so a group of the same
// size holds the same markers. Reads the group's own lists of markers and
// of smaller groups (Leaflet.markercluster 1.5), so that a hundred groups
// on screen cost a walk of the groups that changed, not of every marker.
function bestInGroup(cluster) {
  if (cluster.bestOfCount === cluster.getChildCount()) return cluster.best;
  let best = -Infinity;
  for (const m of cluster._markers) if (m.item && m.item.score > best) best = m.item.score;
  for (const c of cluster._childClusters) best = Math.max(best, bestInGroup(c));
  cluster.best = best;
  cluster.bestOfCount = cluster.getChildCount();
  return best;
}

// A match's marker. It never moves and is never dragged, so it keeps no
// listeners for the group's following of markers that do: they would cost
// each marker objects of its own, about a third of what grouping a hundred
// thousand of them holds in memory, and work for the garbage collector
// while they go on the map. (Leaflet.markercluster 1.5 hands each marker
// the same object of those listeners.)
const MatchMarker = L.CircleMarker.extend({
  on(types, fn, context) {
    // A map of listeners comes with their context second.
    if (fn instanceof L.MarkerClusterGroup && types === fn._childMarkerEventHandlers) return this;
    return L.CircleMarker.prototype.on.call(this, types, fn, context);
  },
});

function measureValue(result, key) {
  const scores = result.scores;
  if (!scores || typeof scores !== "object") return null;
  const v = scores[key];
  return isNum(v) ? v : null;
}

function passLabel(phase) {
  return typeof phase === "string" ? PASS_LABELS[phase] || phase : "–";
}

function resultLinks(result, mode) {
  return [
    externalLink(result.sv_url, VIEWER_LABELS[mode] || "Viewer"),
    externalLink(result.gmaps, "Google Maps"),
  ].filter(Boolean);
}

export class ResultsView {
  // compare: the side-by-side view; referenceUrl(id, name): where the page can
  // show the photo of scan id, stored under that name, or null.
  constructor({ map, body, table, empty, count, compare, referenceUrl }) {
    this.map = map;
    this.compare = compare;
    this.referenceUrl = referenceUrl || (() => null);
    this.scanId = null;
    this.referenceName = null;
    this.body = body;
    this.table = table;
    this.empty = empty;
    this.countEl = count;
    this.wrap = table.parentElement;
    // Markers come in slices of our own (_mapSlice), each grouped at once.
    this.layer = L.markerClusterGroup({
      maxClusterRadius: 24,
      showCoverageOnHover: false,
      spiderfyOnMaxZoom: true,
      spiderfyDistanceMultiplier: 1.4,
      iconCreateFunction: (cluster) => this._clusterIcon(cluster),
    }).addTo(map);
    // One listener for every marker (each knows its item), and a marker's
    // popup is made when first opened: a hundred thousand markers cost no
    // more than their circles.
    const itemOf = (e) => (e.layer && e.layer.item) || null;
    this.layer.on("mouseover", (e) => itemOf(e) && this._highlight(itemOf(e), true));
    this.layer.on("mouseout", (e) => itemOf(e) && this._highlight(itemOf(e), false));
    this.layer.on("click", (e) => {
      const item = itemOf(e);
      if (!item) return;
      this._markRow(item);
      this._openPopup(item);
    });
    this.generation = 0; // goes up at each reset: what was loaded for another scan is let go
    this.settled = 0; // how many of the first results are not new
    this.awaited = 0; // the results a load in parts waits for
    this.waiting = false; // taken in part of them, waits for the rest
    this.unsorted = false; // items are missing from the sorted list
    this.items = [];
    this.sorted = []; // the items in table order; item.pos is the index here
    this.queue = []; // results received, not yet taken in
    this.unmapped = []; // items taken in whose markers are not on the map yet
    this.mapped = 0; // how many of unmapped are on the map now
    this.mapSlice = MAP_FIRST_SLICE; // markers in the next slice for the map
    this.mapping = 0; // the timer of the next slice of markers
    this.onShown = []; // what waits for every match taken in to be shown (whenShown)
    this.taking = 0; // the timer of the next slice
    this.windowStart = 0;
    this.windowRows = MIN_WINDOW_ROWS; // rows in the window, for the view's height
    this.rowHeight = 0;
    this.active = null; // the item whose row is marked
    this.mode = "mapillary";
    this.sortKey = "score";
    this.sortDir = "descending";
    const css = getComputedStyle(document.documentElement);
    this.colours = [1, 2, 3, 4, 5].map((i) => css.getPropertyValue(`--score-${i}`).trim() || "#2f9e5b");
    // A class of marker for each score band, its style in the class: a
    // hundred thousand markers then share five sets of options, not copy them.
    this.markerKinds = [1, 2, 3, 4, 5].map((band) => MatchMarker.extend({ options: { ...this._bandStyle(band, false), className: "match-marker" } }));

    for (const th of table.querySelectorAll("th[data-sort]")) {
      th.querySelector("button").addEventListener("click", () => {
        const key = th.dataset.sort;
        if (this.sortKey === key) this.sortDir = this.sortDir === "descending" ? "ascending" : "descending";
        else {
          this.sortKey = key;
          this.sortDir = key === "score" ? "descending" : "ascending";
        }
        this._sort();
      });
    }
    let scrolled = 0;
    this.wrap.addEventListener("scroll", () => {
      if (scrolled || this.sorted.length <= this.windowRows) return;
      scrolled = requestAnimationFrame(() => {
        scrolled = 0;
        this._follow();
      });
    });
  }

  // The scan whose matches these are, once its id is known, the name of
  // its reference photo (the pictures come from it) and the part of that
  // photo it matched, if not the whole.
  setScan(id, referenceName, region) {
    this.scanId = id || null;
    this.referenceName = referenceName || null;
    this.region = region || null;
  }

  reset(mode) {
    this.generation += 1;
    this.mode = mode;
    this.settled = 0;
    this.awaited = 0;
    this.waiting = false;
    this.unsorted = false;
    this.scanId = null;
    this.referenceName = null;
    this.region = null;
    this.layer.clearLayers();
    this.items = [];
    this.sorted = [];
    this.queue = [];
    this.unmapped = [];
    this.mapped = 0;
    clearTimeout(this.mapping);
    this.mapping = 0;
    clearTimeout(this.taking);
    this.taking = 0;
    this._shown();
    this.active = null;
    this.windowStart = 0;
    this.body.replaceChildren();
    this._updateCount();
  }

  get size() {
    return this.items.length;
  }

  // How many of the scan's results the view holds, shown or about to be.
  get known() {
    return this.items.length + this.queue.length;
  }

  // Takes the results of a status reply from index `first` of the scan's
  // list on (0: the whole list) and shows those not yet shown (the list
  // only ever grows), a moment later, in slices a frame apart.
  // Results taken with fresh false (those a stored scan had when opened) do
  // not show as new.
  update(results, first = 0, { fresh = true } = {}) {
    if (!Array.isArray(results)) return;
    if (!fresh) this.settled = Math.max(this.settled, first + results.length);
    const known = this.items.length + this.queue.length;
    if (!Number.isInteger(first) || first < 0 || first > known || first + results.length <= known) return;
    for (const result of results.slice(known - first)) this.queue.push(result && typeof result === "object" ? result : {});
    this._updateCount();
    // In a task of its own: the caller may have laid out a good deal already.
    if (!this.taking) this.taking = setTimeout(() => this._take(), 0);
  }

  _take() {
    this.taking = 0;
    const first = this.sorted.length === 0;
    const start = performance.now();
    const fresh = [];
    while (this.queue.length && performance.now() - start < SLICE_MS) {
      for (const result of this.queue.splice(0, TAKE_AT_ONCE)) fresh.push(this._add(result));
    }
    for (const item of fresh) if (item.mappable) this.unmapped.push(item);
    // A load in parts is sorted once at its end, not merged slice by slice.
    if (this.awaited && !first) this.unsorted = true;
    else this._merge(fresh);
    this._updateCount();
    if (this.queue.length) {
      if (first) this._render();
      this.taking = setTimeout(() => this._take(), 0);
      return;
    }
    // More of a load are on their way: the table and the map wait for them.
    if (this.items.length < this.awaited) {
      if (first) this._render();
      this.waiting = true;
      return;
    }
    this._finish();
  }

  // The table's window once a load has been taken in, then the map.
  _finish() {
    this.waiting = false;
    if (this.unsorted) this._sort();
    else this._render();
    // The markers a frame later, so that the table shows first.
    if (!this.mapping && this.mapped < this.unmapped.length) this.mapping = setTimeout(() => this._mapSlice(), 0);
    this._shown();
  }

  // Resolves once the matches received so far are in the table and on the
  // map, or the view was reset.
  whenShown() {
    return new Promise((resolve) => {
      this.onShown.push(resolve);
      this._shown();
    });
  }

  _shown() {
    if (this.taking || this.queue.length || this.waiting || this.mapping) return;
    const waiting = this.onShown;
    this.onShown = [];
    for (const resolve of waiting) resolve();
  }

  // Puts a slice of the waiting markers on the map. Grouping a marker
  // costs about the same for each, and each slice ends with a pass over the
  // groups it changed, so the slice is sized from the time the last one
  // took per marker.
  _mapSlice() {
    this.mapping = 0;
    const start = performance.now();
    const end = Math.min(this.unmapped.length, this.mapped + this.mapSlice);
    const markers = [];
    for (let i = this.mapped; i < end; i++) markers.push(this._marker(this.unmapped[i]));
    // The second argument: no event for each marker added, which nobody hears.
    this.layer.addLayers(markers, true);
    const perMarker = (performance.now() - start) / Math.max(1, markers.length);
    this.mapSlice = Math.max(100, Math.min(20000, Math.round(MAP_SLICE_MS / Math.max(perMarker, 1e-3))));
    this.mapped = end;
    if (this.mapped < this.unmapped.length) {
      this.mapping = setTimeout(() => this._mapSlice(), 0);
      return;
    }
    this.unmapped = [];
    this.mapped = 0;
    this._shown();
  }

  // The marker of an item, made as it goes on the map.
  _marker(item) {
    const result = item.result;
    const marker = new this.markerKinds[scoreBand(item.score) - 1]([result.lat, result.lng]);
    marker.item = item;
    item.marker = marker;
    return marker;
  }

  // A load of `count` results comes in parts: the table is laid out and the
  // map drawn when all have come (or doneWaiting() says no more will).
  awaitResults(count) {
    this.awaited = Number.isInteger(count) ? count : 0;
  }

  doneWaiting() {
    this.awaited = 0;
    if (this.waiting && !this.taking && this.queue.length === 0) this._finish();
  }

  // A group of markers: a disc in the colour of its best score, with its size.
  _clusterIcon(cluster) {
    const best = bestInGroup(cluster);
    const size = cluster.getChildCount();
    const el = h(
      "div",
      { class: `match-cluster band-${scoreBand(best)}`, role: "img", "aria-label": `${size} matches here, best ${percent(best)}` },
      h("span", {}, String(size)),
    );
    return L.divIcon({ html: el, className: "match-cluster-icon", iconSize: L.point(30, 30) });
  }

  _colour(score) {
    return this.colours[scoreBand(score) - 1];
  }

  // The item of a new match; its row is made when it first comes into the
  // table's window, its marker when it goes on the map (_marker).
  _add(result) {
    const score = isNum(result.score) ? result.score : null;
    // score: the sort key, read once.
    const item = {
      order: this.items.length + 1,
      result,
      score: score ?? -Infinity,
      mappable: isNum(result.lat) && isNum(result.lng),
      marker: null,
      row: null,
      pos: 0,
      added: this.items.length < this.settled ? 0 : Date.now(),
    };
    this.items.push(item);
    return item;
  }

  _row(item) {
    if (item.row) return item.row;
    const result = item.result;
    const score = isNum(result.score) ? result.score : null;

    const summary = this._measureSummary(result);
    const measures = h(
      "span",
      { class: "mini-measures", role: "img", "aria-label": summary },
      MEASURES.filter(([key]) => key !== "geometry" || measureValue(result, key) !== null).map(([key]) => {
        const v = measureValue(result, key);
        return h("span", {
          style: { height: `${Math.max(2, Math.round(((v ?? 0) / 100) * 18))}px`, opacity: v === null ? "0.2" : "" },
        });
      }),
    );
    measures.title = summary;

    const row = h(
      "tr",
      { tabindex: "0", "aria-label": `Match ${item.order}, score ${percent(score)}` },
      h("td", { class: "num" }, String(item.order)),
      h(
        "td",
        {},
        h(
          "span",
          { class: "score-cell" },
          h("span", { class: "score-dot", style: { background: this._colour(score) } }),
          percent(score),
        ),
      ),
      h("td", {}, measures),
      h("td", { class: "coord" }, `${coordinate(result.lat)}, ${coordinate(result.lng)}`),
      h("td", {}, isNum(result.heading) ? degrees(result.heading) : "–"),
      h("td", {}, passLabel(result.phase)),
      h("td", { class: "links" }, resultLinks(result, this.mode), this._compareButton(item)),
    );
    if (Date.now() - item.added < FRESH_MS) row.classList.add("fresh");
    row.addEventListener("mouseenter", () => this._highlight(item, true));
    row.addEventListener("mouseleave", () => this._highlight(item, false));
    row.addEventListener("focus", () => this._highlight(item, true));
    row.addEventListener("blur", () => this._highlight(item, false));
    row.addEventListener("click", (e) => {
      if (e.target.closest("a, button")) return;
      this._reveal(item);
    });
    row.addEventListener("keydown", (e) => {
      if (e.target !== row) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        this._reveal(item);
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const next = this.sorted[item.pos + (e.key === "ArrowDown" ? 1 : -1)];
        if (next) this._show(next).focus();
      }
    });
    item.row = row;
    return row;
  }

  _measureSummary(result) {
    const parts = MEASURES.map(([key, label]) => {
      const v = measureValue(result, key);
      return v === null ? null : `${label} ${percent(v)}`;
    }).filter(Boolean);
    return parts.length ? parts.join(", ") : "No measure scores";
  }

  _bandStyle(band, lifted) {
    return {
      radius: lifted ? 12 : 8,
      color: lifted ? "#18212f" : "#ffffff",
      weight: lifted ? 3 : 2,
      fillColor: this.colours[band - 1],
      fillOpacity: 0.95,
    };
  }

  _highlight(item, on) {
    if (item.row) item.row.classList.toggle("active", on);
    if (!item.marker) return;
    item.marker.setStyle(this._bandStyle(scoreBand(item.score), on));
    if (on && item.marker._map) item.marker.bringToFront();
  }

  _markRow(item) {
    if (this.active && this.active.row) this.active.row.classList.remove("active");
    this.active = item;
    const row = this._show(item);
    row.classList.add("active");
    row.scrollIntoView({ block: "nearest" });
  }

  _openPopup(item) {
    if (!item.marker.getPopup()) item.marker.bindPopup(() => this._popup(item), { maxWidth: 300, autoPanPadding: [30, 30] });
    item.marker.openPopup();
  }

  _reveal(item) {
    if (!item.marker) return;
    // A grouped marker is first brought out of its group.
    this.layer.zoomToShowLayer(item.marker, () => {
      this.map.panTo(item.marker.getLatLng());
      this._openPopup(item);
    });
  }

  _popup(item) {
    const r = item.result;
    const rows = MEASURES.map(([key, label]) => {
      const v = measureValue(r, key);
      if (v === null) return null;
      const [words, name] = MEASURE_WORDS[key] || [label, label];
      return [
        h("dt", { title: name }, words),
        h("dd", { class: "mbar-cell" }, h("div", { class: "mbar" }, h("span", { style: { width: `${Math.min(100, Math.max(0, v))}%` } }))),
        h("dd", {}, percent(v)),
      ];
    }).filter(Boolean);
    const meta = [
      isNum(r.heading) ? `heading ${degrees(r.heading)}` : null,
      `${passLabel(r.phase).toLowerCase()} pass`.replace("mapillary pass", "Mapillary"),
    ].filter(Boolean);
    const links = resultLinks(r, this.mode);
    return h(
      "div",
      { class: "popup" },
      h(
        "div",
        { class: "pop-head" },
        h("span", { class: "pop-score", style: { color: this._colour(r.score) } }, percent(r.score)),
        h("span", { class: "pop-meta" }, `Match ${item.order}`),
      ),
      this._pictures(item),
      rows.length ? h("dl", { class: "measures" }, rows) : h("p", { class: "pop-meta" }, "No measure scores"),
      h("p", { class: "pop-meta" }, meta.join(" · ")),
      h("p", { class: "pop-meta coord" }, `${coordinate(r.lat)}, ${coordinate(r.lng)}`),
      links.length ? h("div", { class: "pop-links" }, links) : null,
    );
  }

  // Opens the side-by-side view of the match straight from its row, for
  // keyboard users without a trip through the map's popup.
  _compareButton(item) {
    if (!this.compare) return null;
    const button = h("button", { type: "button", class: "link-button", "aria-label": `Compare match ${item.order} side by side` }, "Compare");
    button.addEventListener("click", () => this._openCompare(item, button));
    return button;
  }

  _openCompare(item, opener) {
    if (!this.scanId) return;
    const referenceUrl = this.referenceUrl(this.scanId, this.referenceName);
    this.compare.open({ scanId: this.scanId, index: item.order - 1, order: item.order, result: item.result, referenceUrl, region: this.region }, opener, item.row);
  }

  // The reference photo and the candidate picture, small, with the button
  // that opens them large. Without the scan's id (a scan still starting)
  // there is nothing to show yet.
  _pictures(item) {
    if (!this.scanId) return null;
    const ref = this.referenceUrl(this.scanId, this.referenceName);
    const index = item.order - 1;
    const missing = (text) => h("p", { class: "pop-missing" }, text);
    const refImg = ref ? h("img", { class: "pop-picture", src: ref, alt: "Your reference photo" }) : null;
    if (refImg) refImg.addEventListener("error", () => refImg.replaceWith(missing("Your photo is no longer kept")), { once: true });
    const cand = h("img", { class: "pop-picture", src: api.matchImageUrl(this.scanId, index), alt: `Candidate image of match ${item.order}` });
    cand.addEventListener("error", () => cand.replaceWith(missing("No picture kept")), { once: true });
    const open = h("button", { type: "button", class: "button secondary small pop-compare" }, "Compare side by side");
    open.addEventListener("click", () => this._openCompare(item, open));
    return h(
      "div",
      { class: "pop-pictures-wrap" },
      h(
        "div",
        { class: "pop-pictures" },
        h("figure", {}, refImg || missing("Your photo is not loaded in this page"), h("figcaption", {}, "Your photo")),
        h("figure", {}, cand, h("figcaption", {}, "Candidate")),
      ),
      this.compare ? open : null,
    );
  }

  // The table's order as a comparison of two items.
  _order() {
    const dir = this.sortDir === "ascending" ? 1 : -1;
    if (this.sortKey === "order") return (a, b) => (a.order - b.order) * dir;
    return (a, b) => (a.score - b.score) * dir || a.order - b.order;
  }

  // Sorts the table's list again. A comparison called a couple of million
  // times over a hundred thousand items holds the page for a tenth of a
  // second, so no comparison is called: the order by number is the items'
  // own, and the order by score comes from the scores alone, sorted as
  // numbers, each item put at its score's first place among them in the
  // order found (which breaks ties as _order does).
  _sort() {
    const n = this.items.length;
    let sorted;
    if (this.sortKey === "order") {
      sorted = this.items.slice();
      if (this.sortDir === "descending") sorted.reverse();
    } else {
      const dir = this.sortDir === "ascending" ? 1 : -1;
      const keys = new Float64Array(n);
      for (let i = 0; i < n; i++) keys[i] = this.items[i].score * dir;
      const ranked = keys.slice().sort();
      const taken = new Uint32Array(n); // items already put at each key's first place
      sorted = new Array(n);
      for (let i = 0; i < n; i++) {
        const key = keys[i];
        let lo = 0;
        let hi = n;
        while (lo < hi) {
          const mid = (lo + hi) >>> 1;
          if (ranked[mid] < key) lo = mid + 1;
          else hi = mid;
        }
        sorted[lo + taken[lo]++] = this.items[i];
      }
    }
    this.sorted = sorted;
    this.unsorted = false;
    sorted.forEach((item, i) => (item.pos = i));
    for (const th of this.table.querySelectorAll("th[data-sort]")) {
      th.setAttribute("aria-sort", th.dataset.sort === this.sortKey ? this.sortDir : "none");
    }
    this._render();
  }

  // Merges new items into the sorted list: one pass, not a sort of all.
  _merge(fresh) {
    const order = this._order();
    fresh.sort(order);
    const old = this.sorted;
    const merged = new Array(old.length + fresh.length);
    let i = 0;
    let j = 0;
    for (let k = 0; k < merged.length; k++) {
      const item = j >= fresh.length || (i < old.length && order(old[i], fresh[j]) <= 0) ? old[i++] : fresh[j++];
      item.pos = k;
      merged[k] = item;
    }
    this.sorted = merged;
  }

  // Puts the rows of the window round the scrolled position in the table,
  // with a spacer above and below for the rows left out.
  _render() {
    const n = this.sorted.length;
    let start = 0;
    let end = n;
    const rowHeight = this._rowHeight();
    this.windowRows = Math.max(MIN_WINDOW_ROWS, Math.ceil(this.wrap.clientHeight / rowHeight) + 2 * ROWS_ABOVE);
    if (n > this.windowRows) {
      const top = this.wrap.scrollTop - (this.table.tHead ? this.table.tHead.offsetHeight : 0);
      start = Math.min(Math.max(0, Math.floor(top / rowHeight) - ROWS_ABOVE), n - this.windowRows);
      end = start + this.windowRows;
    }
    this.windowStart = start;
    const rows = [];
    if (start > 0) rows.push(this._spacer(start));
    for (let i = start; i < end; i++) rows.push(this._row(this.sorted[i]));
    if (end < n) rows.push(this._spacer(n - end));
    const focused = document.activeElement;
    this.body.replaceChildren(...rows);
    if (focused && this.body.contains(focused)) focused.focus({ preventScroll: true });
  }

  // Moves the window when the scrolled position has left its middle part.
  _follow() {
    const rowHeight = this._rowHeight();
    const top = this.wrap.scrollTop - (this.table.tHead ? this.table.tHead.offsetHeight : 0);
    const first = Math.floor(top / rowHeight);
    const inView = Math.ceil(this.wrap.clientHeight / rowHeight);
    if (first < this.windowStart + ROWS_ABOVE / 2 && this.windowStart > 0) this._render();
    else if (first + inView > this.windowStart + this.windowRows - ROWS_ABOVE / 2) this._render();
  }

  // The row of the item, brought into the window (and into view) when it is not there.
  _show(item) {
    if (item.pos < this.windowStart || item.pos >= this.windowStart + this.windowRows) {
      const head = this.table.tHead ? this.table.tHead.offsetHeight : 0;
      this.wrap.scrollTop = head + item.pos * this._rowHeight() - this.wrap.clientHeight / 2;
      this._render();
    }
    return this._row(item);
  }

  _rowHeight() {
    if (!this.rowHeight) {
      const row = this.body.querySelector("tr:not(.spacer)");
      const height = row ? row.getBoundingClientRect().height : 0;
      if (height > 0) this.rowHeight = height;
    }
    return this.rowHeight || ROW_HEIGHT;
  }

  _spacer(rows) {
    return h("tr", { class: "spacer", "aria-hidden": "true" }, h("td", { colspan: "7", style: { height: `${rows * this._rowHeight()}px` } }));
  }

  _updateCount() {
    const count = this.items.length + this.queue.length;
    this.countEl.textContent = count.toLocaleString("en");
    this.countEl.title = `${count.toLocaleString("en")} ${count === 1 ? "match" : "matches"}`;
    this.empty.hidden = count > 0;
  }
}
