// The search box on the Leaflet map: drawn by dragging while drawing mode is
// on, edited through four corner handles and a centre handle that moves it.
// The handles take the keyboard too: focused, the arrow keys move a corner
// (or, on the centre handle, the whole box) by 10 screen pixels, 50 with
// Shift. Every finished change is kept so it can be undone.

/* global L */

const ROUND = 1e6; // bounds are kept to six decimals (about 0.1 m)
const MIN_DRAG_PX = 6; // a shorter drag is a click, not a box
const LAT_LIMIT = 85.05;
const KEY_STEP_PX = 10;
const KEY_BIG_STEP_PX = 50;
const HISTORY = 50;
const ARROWS = { ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0] };

const round = (x) => Math.round(x * ROUND) / ROUND;
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

function fromCorners(a, b) {
  const lat1 = clamp(a.lat, -LAT_LIMIT, LAT_LIMIT);
  const lat2 = clamp(b.lat, -LAT_LIMIT, LAT_LIMIT);
  const lng1 = clamp(a.lng, -180, 180);
  const lng2 = clamp(b.lng, -180, 180);
  return {
    south: Math.min(lat1, lat2),
    north: Math.max(lat1, lat2),
    west: Math.min(lng1, lng2),
    east: Math.max(lng1, lng2),
  };
}

function rounded(b) {
  return { south: round(b.south), west: round(b.west), north: round(b.north), east: round(b.east) };
}

// Runs fn now, or when the zoom animation under way ends: Leaflet drops a
// view change asked for while a zoom animation runs.
export function whenZoomSettled(map, fn) {
  if (map._animatingZoom) map.once("zoomend", () => whenZoomSettled(map, fn));
  else fn();
}

const toLatLngBounds = (b) => L.latLngBounds([b.south, b.west], [b.north, b.east]);

// Which corner each handle holds, and so which edges it moves.
const CORNERS = [
  { name: "nw", lat: "north", lng: "west", label: "North-west" },
  { name: "ne", lat: "north", lng: "east", label: "North-east" },
  { name: "se", lat: "south", lng: "east", label: "South-east" },
  { name: "sw", lat: "south", lng: "west", label: "South-west" },
];

export class BoxEditor {
  // onChange(bounds, { final }) is called whenever the person changes the
  // box on the map; final is true once a drag has ended.
  // onPreview(bounds) follows a box being drawn, before it is placed.
  constructor(map, { onChange, onDrawingChange, onPreview }) {
    this.map = map;
    this.onChange = onChange;
    this.onDrawingChange = onDrawingChange || (() => {});
    this.onPreview = onPreview || (() => {});
    this.history = [];
    this.pendingFit = false;
    this.bounds = null;
    this.drawing = false;
    this.start = null;
    this.locked = false;

    this.rect = L.rectangle([[0, 0], [0, 0]], {
      color: "#2f5bd3",
      weight: 2,
      fillColor: "#2f5bd3",
      fillOpacity: 0.08,
      dashArray: null,
      interactive: false,
    });
    this.handles = CORNERS.map((corner) => {
      const marker = L.marker([0, 0], {
        draggable: true,
        keyboard: true,
        title: `${corner.label} corner: drag, or use the arrow keys, to resize the box`,
        alt: `${corner.label} corner of the box`,
        icon: L.divIcon({ className: `box-handle corner-${corner.name}`, iconSize: [14, 14] }),
        zIndexOffset: 1000,
      });
      marker.on("dragstart", () => this._remember());
      marker.on("drag", () => this._dragCorner(corner, marker.getLatLng(), false));
      marker.on("dragend", () => this._dragCorner(corner, marker.getLatLng(), true));
      marker.on("add", () => this._keys(marker, (dx, dy) => this._nudgeCorner(corner, dx, dy)));
      return marker;
    });
    this.mover = L.marker([0, 0], {
      draggable: true,
      keyboard: true,
      title: "Centre: drag, or use the arrow keys, to move the box",
      alt: "Centre of the box",
      icon: L.divIcon({ className: "box-handle move", iconSize: [22, 22], html: "✥" }),
      zIndexOffset: 1000,
    });
    this.mover.on("dragstart", () => {
      this._remember();
      this.moveFrom = { center: this.mover.getLatLng(), bounds: { ...this.bounds } };
    });
    this.mover.on("add", () => this._keys(this.mover, (dx, dy) => this._nudgeBox(dx, dy)));
    this.mover.on("drag", () => this._dragMove(false));
    this.mover.on("dragend", () => this._dragMove(true));

    const container = map.getContainer();
    container.addEventListener("pointerdown", (e) => this._pointerDown(e), true);
    container.addEventListener("pointermove", (e) => this._pointerMove(e), true);
    container.addEventListener("pointerup", (e) => this._pointerUp(e), true);
    container.addEventListener("pointercancel", () => this._abortDraw(), true);
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.drawing) this.setDrawing(false);
    });
  }

  getBounds() {
    return this.bounds ? { ...this.bounds } : null;
  }

  // Places the box without reporting it back (the caller already knows).
  // remember: keep the box it replaces for undo.
  setBounds(b, { remember = false } = {}) {
    if (remember) this._remember();
    if (!b) {
      this.bounds = null;
      this._render();
      return;
    }
    this.bounds = { ...b };
    this._render();
  }

  // Stops editing while a scan runs, so the box on the map stays the one
  // being scanned.
  setLocked(locked) {
    this.locked = locked;
    if (locked) this.setDrawing(false);
    this._render();
  }

  setDrawing(on) {
    if (this.locked) on = false;
    if (this.drawing === on) return;
    this.drawing = on;
    this.start = null;
    const container = this.map.getContainer();
    container.classList.toggle("drawing", on);
    if (on) this.map.dragging.disable();
    else this.map.dragging.enable();
    this.onDrawingChange(on);
  }

  // Shows the whole box, once any running zoom has ended; several fits
  // asked for meanwhile make one, of the box as it is then.
  fit() {
    if (!this.bounds || this.pendingFit) return;
    this.pendingFit = true;
    whenZoomSettled(this.map, () => {
      this.pendingFit = false;
      if (this.bounds) this.map.fitBounds(toLatLngBounds(this.bounds), { padding: [40, 40], maxZoom: 17 });
    });
  }

  get canUndo() {
    return this.history.length > 0;
  }

  // Back to the box before the last finished change; reports it.
  undo() {
    if (!this.history.length || this.locked) return;
    const previous = this.history.pop();
    this.bounds = previous ? { ...previous } : null;
    this._render();
    this.onChange(this.getBounds(), { final: true, undo: true });
  }

  clear() {
    if (!this.bounds || this.locked) return;
    this._remember();
    this.bounds = null;
    this._render();
    this.onChange(null, { final: true });
  }

  // Places a box over the middle half of the view and hands the keyboard to
  // its south-east corner: drawing without a pointer.
  placeInView() {
    if (this.locked) return;
    const size = this.map.getSize();
    const a = this.map.containerPointToLatLng([size.x * 0.25, size.y * 0.25]);
    const c = this.map.containerPointToLatLng([size.x * 0.75, size.y * 0.75]);
    this._remember();
    this.setDrawing(false);
    this.bounds = rounded(fromCorners(a, c));
    this._render();
    this.onChange(this.getBounds(), { final: true });
    this.focusHandle("se");
  }

  focusHandle(name) {
    const i = CORNERS.findIndex((c) => c.name === name);
    const marker = i >= 0 ? this.handles[i] : this.mover;
    const el = marker.getElement && marker.getElement();
    if (el) el.focus();
  }

  _remember() {
    const last = this.history[this.history.length - 1];
    const now = this.bounds ? { ...this.bounds } : null;
    if (this.history.length && JSON.stringify(last) === JSON.stringify(now)) return;
    this.history.push(now);
    if (this.history.length > HISTORY) this.history.shift();
  }

  // Arrow keys on a focused handle; the map's own arrow-key panning is kept
  // for the map itself.
  _keys(marker, nudge) {
    const el = marker.getElement();
    if (!el || el.dataset.keys) return;
    el.dataset.keys = "1";
    el.setAttribute("role", "button");
    el.setAttribute("aria-label", marker.options.alt);
    el.addEventListener("keydown", (e) => {
      const dir = ARROWS[e.key];
      if (!dir || this.locked) return;
      e.preventDefault();
      e.stopPropagation();
      const step = e.shiftKey ? KEY_BIG_STEP_PX : KEY_STEP_PX;
      nudge(dir[0] * step, dir[1] * step);
    });
    el.addEventListener("keyup", (e) => {
      if (ARROWS[e.key]) {
        e.stopPropagation();
        this.onChange(this.getBounds(), { final: true });
      }
    });
  }

  // How far dx, dy screen pixels reach in degrees at a point: a move along
  // one axis leaves the other coordinate exactly as it was.
  _delta(lat, lng, dx, dy) {
    const p = this.map.latLngToContainerPoint([lat, lng]);
    const a = this.map.containerPointToLatLng(p);
    const b = this.map.containerPointToLatLng([p.x + dx, p.y + dy]);
    return { lat: dy ? b.lat - a.lat : 0, lng: dx ? b.lng - a.lng : 0 };
  }

  _nudgeCorner(corner, dx, dy) {
    if (!this.bounds) return;
    this._remember();
    const d = this._delta(this.bounds[corner.lat], this.bounds[corner.lng], dx, dy);
    const b = { ...this.bounds, [corner.lat]: this.bounds[corner.lat] + d.lat, [corner.lng]: this.bounds[corner.lng] + d.lng };
    // A corner pushed past the opposite one stops a step short of it.
    if (b.north <= b.south || b.east <= b.west) return;
    this.bounds = rounded(fromCorners({ lat: b.south, lng: b.west }, { lat: b.north, lng: b.east }));
    this._render();
    this.onChange(this.getBounds(), { final: false });
  }

  _nudgeBox(dx, dy) {
    if (!this.bounds) return;
    this._remember();
    const from = this.bounds;
    const d = this._delta((from.north + from.south) / 2, (from.east + from.west) / 2, dx, dy);
    const dLat = clamp(d.lat, -LAT_LIMIT - from.south, LAT_LIMIT - from.north);
    const dLng = clamp(d.lng, -180 - from.west, 180 - from.east);
    this.bounds = rounded({ south: from.south + dLat, north: from.north + dLat, west: from.west + dLng, east: from.east + dLng });
    this._render();
    this.onChange(this.getBounds(), { final: false });
  }

  _render() {
    const b = this.bounds;
    const onMap = (layer, visible) => {
      if (visible && !this.map.hasLayer(layer)) layer.addTo(this.map);
      if (!visible && this.map.hasLayer(layer)) layer.remove();
    };
    onMap(this.rect, !!b);
    const editable = !!b && !this.locked;
    for (const marker of this.handles) onMap(marker, editable);
    onMap(this.mover, editable);
    if (!b) return;
    this.rect.setBounds(toLatLngBounds(b));
    this.rect.setStyle({ dashArray: this.locked ? "6 4" : null });
    CORNERS.forEach((corner, i) => this.handles[i].setLatLng([b[corner.lat], b[corner.lng]]));
    this.mover.setLatLng([(b.north + b.south) / 2, (b.east + b.west) / 2]);
  }

  _dragCorner(corner, latlng, final) {
    const b = { ...this.bounds };
    b[corner.lat] = latlng.lat;
    b[corner.lng] = latlng.lng;
    const next = fromCorners({ lat: b.south, lng: b.west }, { lat: b.north, lng: b.east });
    this.bounds = final ? rounded(next) : next;
    this._render();
    this.onChange(rounded(this.bounds), { final });
  }

  _dragMove(final) {
    if (!this.moveFrom) return;
    const now = this.mover.getLatLng();
    const dLat = now.lat - this.moveFrom.center.lat;
    const dLng = now.lng - this.moveFrom.center.lng;
    const from = this.moveFrom.bounds;
    const dLatOk = clamp(dLat, -LAT_LIMIT - from.south, LAT_LIMIT - from.north);
    const dLngOk = clamp(dLng, -180 - from.west, 180 - from.east);
    const next = {
      south: from.south + dLatOk,
      north: from.north + dLatOk,
      west: from.west + dLngOk,
      east: from.east + dLngOk,
    };
    this.bounds = final ? rounded(next) : next;
    if (final) this.moveFrom = null;
    this._render();
    this.onChange(rounded(this.bounds), { final });
  }

  _pointerDown(e) {
    if (!this.drawing || e.button !== 0) return;
    // Leave clicks on the map's own controls alone.
    if (e.target.closest && e.target.closest(".leaflet-control")) return;
    e.preventDefault();
    e.stopPropagation();
    this.start = { latlng: this.map.mouseEventToLatLng(e), x: e.clientX, y: e.clientY };
    this.map.getContainer().setPointerCapture(e.pointerId);
  }

  _pointerMove(e) {
    if (!this.drawing || !this.start) return;
    e.preventDefault();
    e.stopPropagation();
    const b = fromCorners(this.start.latlng, this.map.mouseEventToLatLng(e));
    if (!this.map.hasLayer(this.rect)) this.rect.addTo(this.map);
    this.rect.setBounds(toLatLngBounds(b));
    this.onPreview(rounded(b));
  }

  _pointerUp(e) {
    if (!this.drawing || !this.start) return;
    e.preventDefault();
    e.stopPropagation();
    const start = this.start;
    this.start = null;
    const moved = Math.hypot(e.clientX - start.x, e.clientY - start.y);
    if (moved < MIN_DRAG_PX) {
      this._render();
      return;
    }
    this._remember();
    this.bounds = rounded(fromCorners(start.latlng, this.map.mouseEventToLatLng(e)));
    this.setDrawing(false);
    this._render();
    this.onChange({ ...this.bounds }, { final: true });
  }

  _abortDraw() {
    this.start = null;
    this._render();
    this.onPreview(null);
  }
}
