// The part of the box a running scan has already swept, lightly shaded on
// the map. The page knows the order in which the engines walk their coarse
// pass (grid rows south to north, each west to east; tiles column by column,
// each north to south), so the status counter `scanned` alone tells which
// cells are done: whole rows (or columns) and one partial one, drawn as at
// most two rectangles however large the grid. The fine pass goes round
// near-hits the page cannot see, so it is not drawn.

/* global L */

import { coarseGrid, coarseTiles, t2ll } from "./plan.js";

const STYLE = { stroke: false, fillColor: "#2f5bd3", fillOpacity: 0.16, interactive: false, className: "swept-area", pane: "swept" };

export class SweptArea {
  constructor(map) {
    this.map = map;
    if (!map.getPane("swept")) {
      const pane = map.createPane("swept");
      pane.style.zIndex = "350"; // under the box and the markers
      pane.style.pointerEvents = "none";
    }
    this.layer = L.layerGroup().addTo(map);
    this.shape = null;
    this.drawn = -1;
  }

  clear() {
    this.layer.clearLayers();
    this.shape = null;
    this.drawn = -1;
  }

  // settings: the scan request body as sent.
  begin(mode, settings) {
    this.clear();
    const b = settings && settings.bounds;
    if (!b) return;
    if (mode === "satellite" && Number.isInteger(settings.coarse_zoom)) {
      const t = coarseTiles(b, settings.coarse_zoom);
      this.shape = { kind: "tiles", ...t, perLine: t.y2 - t.y1 + 1 };
    } else if ((mode === "google" || mode === "baidu") && settings.coarse_spacing > 0) {
      const g = coarseGrid(b, settings.coarse_spacing);
      if (g.rows > 0 && g.cols > 0) this.shape = { kind: "grid", b, ...g, perLine: g.cols };
    }
  }

  // Number of coarse items done so far by this status.
  static done(status) {
    if (!status) return 0;
    const total = Number(status.total_points) || 0;
    if (["fine", "done"].includes(status.phase)) return total;
    return Math.min(total, Number(status.scanned) || 0);
  }

  update(status) {
    const s = this.shape;
    if (!s) return;
    const done = SweptArea.done(status);
    if (done === this.drawn) return;
    this.drawn = done;
    this.layer.clearLayers();
    const full = Math.floor(done / s.perLine);
    const rest = done % s.perLine;
    for (const rect of s.kind === "tiles" ? this._tiles(s, full, rest) : this._grid(s, full, rest)) {
      L.rectangle(rect, STYLE).addTo(this.layer);
    }
  }

  _tiles(s, full, rest) {
    const corner = (x, y) => {
      const p = t2ll(x, y, s.z);
      return [p.lat, p.lng];
    };
    const out = [];
    if (full > 0) out.push([corner(s.x1, s.y1), corner(s.x1 + full, s.y2 + 1)]);
    if (rest > 0) out.push([corner(s.x1 + full, s.y1), corner(s.x1 + full + 1, s.y1 + rest)]);
    return out;
  }

  // Each grid point stands for the cell of one step round it, cut to the box.
  _grid(s, full, rest) {
    const { b, latStep, lngStep } = s;
    const clampLat = (v) => Math.min(b.north, Math.max(b.south, v));
    const clampLng = (v) => Math.min(b.east, Math.max(b.west, v));
    const rowLat = (i) => b.south + i * latStep;
    const out = [];
    if (full > 0) out.push([[b.south, b.west], [clampLat(rowLat(full - 1) + latStep / 2), b.east]]);
    if (rest > 0) {
      out.push([
        [clampLat(rowLat(full) - latStep / 2), b.west],
        [clampLat(rowLat(full) + latStep / 2), clampLng(b.west + (rest - 1) * lngStep + lngStep / 2)],
      ]);
    }
    return out;
  }
}
