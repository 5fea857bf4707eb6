// The search box on the Leaflet map: drawn by dragging while drawing mode is
// on, edited through four corner handles and a centre handle that moves it.

/* global L */

const ROUND = 1e6; // bounds are kept to six decimals (about 0.1 m)
const MIN_DRAG_PX = 6; // a shorter drag is a click, not a box
const LAT_LIMIT = 85.05;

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

const toLatLngBounds = (b) => L.latLngBounds([b.south, b.west], [b.north, b.east]);

// Which corner each handle holds, and so which edges it moves.
const CORNERS = [
  { name: "nw", lat: "north", lng: "west" },
  { name: "ne", lat: "north", lng: "east" },
  { name: "se", lat: "south", lng: "east" },
  { name: "sw", lat: "south", lng: "west" },
];

export class BoxEditor {
  // onChange(bounds, { final }) is called whenever the person changes the
  // box on the map; final is true once a drag has ended.
  constructor(map, { onChange, onDrawingChange }) {
    this.map = map;
    this.onChange = onChange;
    this.onDrawingChange = onDrawingChange || (() => {});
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
        keyboard: false,
        title: "Drag to resize the box",
        icon: L.divIcon({ className: `box-handle corner-${corner.name}`, iconSize: [14, 14] }),
        zIndexOffset: 1000,
      });
      marker.on("drag", () => this._dragCorner(corner, marker.getLatLng(), false));
      marker.on("dragend", () => this._dragCorner(corner, marker.getLatLng(), true));
      return marker;
    });
    this.mover = L.marker([0, 0], {
      draggable: true,
      keyboard: false,
      title: "Drag to move the box",
      icon: L.divIcon({ className: "box-handle move", iconSize: [22, 22], html: "✥" }),
      zIndexOffset: 1000,
    });
    this.mover.on("dragstart", () => {
      this.moveFrom = { center: this.mover.getLatLng(), bounds: { ...this.bounds } };
    });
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
  setBounds(b) {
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

  fit() {
    if (this.bounds) this.map.fitBounds(toLatLngBounds(this.bounds), { padding: [40, 40], maxZoom: 17 });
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
    this.bounds = rounded(fromCorners(start.latlng, this.map.mouseEventToLatLng(e)));
    this.setDrawing(false);
    this._render();
    this.onChange({ ...this.bounds }, { final: true });
  }

  _abortDraw() {
    this.start = null;
    this._render();
  }
}
