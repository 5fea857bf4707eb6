// Matches on the map and in the table, kept in step: hovering or focusing a
// row lifts its marker, selecting a row pans to the marker and opens its
// popup, clicking a marker marks its row. Markers closer than a few pixels
// at the current zoom are grouped (Leaflet.markercluster); a group shows its
// size, opens by zooming in, and spreads out at the deepest zoom. A popup
// shows the match's candidate picture beside the reference photo, and opens
// the larger side-by-side view (compare.js).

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
    this.layer = L.markerClusterGroup({
      maxClusterRadius: 24,
      showCoverageOnHover: false,
      spiderfyOnMaxZoom: true,
      spiderfyDistanceMultiplier: 1.4,
      iconCreateFunction: (cluster) => this._clusterIcon(cluster),
    }).addTo(map);
    this.items = [];
    this.mode = "mapillary";
    this.sortKey = "score";
    this.sortDir = "descending";
    const css = getComputedStyle(document.documentElement);
    this.colours = [1, 2, 3, 4, 5].map((i) => css.getPropertyValue(`--score-${i}`).trim() || "#2f9e5b");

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
  }

  // The scan whose matches these are, once its id is known, and the name of
  // its reference photo: the pictures come from it.
  setScan(id, referenceName) {
    this.scanId = id || null;
    this.referenceName = referenceName || null;
  }

  reset(mode) {
    this.mode = mode;
    this.scanId = null;
    this.referenceName = null;
    this.layer.clearLayers();
    this.items = [];
    this.body.replaceChildren();
    this._updateCount();
  }

  get size() {
    return this.items.length;
  }

  // Takes the full results list of a status reply and shows the entries
  // not yet shown (the list only ever grows).
  update(results) {
    if (!Array.isArray(results) || results.length <= this.items.length) return;
    const fresh = results.slice(this.items.length);
    for (const result of fresh) this._add(result && typeof result === "object" ? result : {});
    this._sort();
    this._updateCount();
  }

  // A group of markers: a disc in the colour of its best score, with its size.
  _clusterIcon(cluster) {
    const children = cluster.getAllChildMarkers();
    const best = Math.max(...children.map((m) => (m.match && isNum(m.match.score) ? m.match.score : -Infinity)));
    const size = children.length;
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

  _add(result) {
    const item = { order: this.items.length + 1, result, marker: null, row: null };
    const score = isNum(result.score) ? result.score : null;

    if (isNum(result.lat) && isNum(result.lng)) {
      const marker = L.circleMarker([result.lat, result.lng], { ...this._markerStyle(score, false), className: "match-marker" });
      marker.bindPopup(() => this._popup(item), { maxWidth: 300, autoPanPadding: [30, 30] });
      marker.on("mouseover", () => this._highlight(item, true));
      marker.on("mouseout", () => this._highlight(item, false));
      marker.on("click", () => this._markRow(item));
      marker.match = result;
      this.layer.addLayer(marker);
      item.marker = marker;
    }

    const measures = h(
      "span",
      { class: "mini-measures", role: "img", "aria-label": this._measureSummary(result) },
      MEASURES.filter(([key]) => key !== "geometry" || measureValue(result, key) !== null).map(([key]) => {
        const v = measureValue(result, key);
        return h("span", {
          style: { height: `${Math.max(2, Math.round(((v ?? 0) / 100) * 18))}px`, opacity: v === null ? "0.2" : "" },
        });
      }),
    );
    measures.title = this._measureSummary(result);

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
    row.classList.add("fresh");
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
        const next = e.key === "ArrowDown" ? row.nextElementSibling : row.previousElementSibling;
        if (next) next.focus();
      }
    });
    item.row = row;
    this.items.push(item);
  }

  _measureSummary(result) {
    const parts = MEASURES.map(([key, label]) => {
      const v = measureValue(result, key);
      return v === null ? null : `${label} ${percent(v)}`;
    }).filter(Boolean);
    return parts.length ? parts.join(", ") : "No measure scores";
  }

  _markerStyle(score, lifted) {
    return {
      radius: lifted ? 12 : 8,
      color: lifted ? "#18212f" : "#ffffff",
      weight: lifted ? 3 : 2,
      fillColor: this._colour(score),
      fillOpacity: 0.95,
    };
  }

  _highlight(item, on) {
    item.row.classList.toggle("active", on);
    if (!item.marker) return;
    item.marker.setStyle(this._markerStyle(item.result.score, on));
    if (on && item.marker._map) item.marker.bringToFront();
  }

  _markRow(item) {
    for (const other of this.items) other.row.classList.remove("active");
    item.row.classList.add("active");
    item.row.scrollIntoView({ block: "nearest" });
  }

  _reveal(item) {
    if (!item.marker) return;
    // A grouped marker is first brought out of its group.
    this.layer.zoomToShowLayer(item.marker, () => {
      this.map.panTo(item.marker.getLatLng());
      item.marker.openPopup();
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
    this.compare.open({ scanId: this.scanId, index: item.order - 1, order: item.order, result: item.result, referenceUrl }, opener, item.row);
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

  _sort() {
    const dir = this.sortDir === "ascending" ? 1 : -1;
    const key = this.sortKey;
    const value = (item) => (key === "order" ? item.order : isNum(item.result.score) ? item.result.score : -Infinity);
    const sorted = [...this.items].sort((a, b) => (value(a) - value(b)) * dir || a.order - b.order);
    for (const th of this.table.querySelectorAll("th[data-sort]")) {
      th.setAttribute("aria-sort", th.dataset.sort === key ? this.sortDir : "none");
    }
    const focused = document.activeElement;
    this.body.append(...sorted.map((item) => item.row));
    if (focused && this.body.contains(focused)) focused.focus({ preventScroll: true });
  }

  _updateCount() {
    this.countEl.textContent = String(this.items.length);
    this.empty.hidden = this.items.length > 0;
  }
}
