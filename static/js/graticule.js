// A light grid of latitude and longitude lines with their values, shown
// when the map's tiles cannot be loaded so the map still gives a sense of
// place and scale.

/* global L */

const STEPS = [30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002, 0.0001];
const TARGET_LINES = 6;

function pickStep(span) {
  for (const step of STEPS) if (span / step >= TARGET_LINES - 2) return step;
  return STEPS[STEPS.length - 1];
}

function label(value, step, pos, neg) {
  const digits = Math.max(0, Math.ceil(-Math.log10(step)));
  const text = Math.abs(value).toFixed(digits);
  if (Number(text) === 0) return "0°";
  return `${text}° ${value < 0 ? neg : pos}`;
}

export class Graticule {
  constructor(map) {
    this.map = map;
    this.layer = L.layerGroup();
    this.on = false;
    map.on("moveend zoomend resize", () => this.on && this._draw());
  }

  show(on) {
    if (on === this.on) return;
    this.on = on;
    if (on) {
      this.layer.addTo(this.map);
      this._draw();
    } else {
      this.layer.remove();
    }
  }

  _draw() {
    this.layer.clearLayers();
    const b = this.map.getBounds();
    const south = Math.max(-85, b.getSouth());
    const north = Math.min(85, b.getNorth());
    const west = Math.max(-180, b.getWest());
    const east = Math.min(180, b.getEast());
    if (!(north > south && east > west)) return;
    const latStep = pickStep(north - south);
    const lngStep = pickStep(east - west);
    const style = { color: "#8895a7", weight: 1, opacity: 0.45, interactive: false };
    const labelAt = (latlng, text, cls) =>
      L.marker(latlng, {
        interactive: false,
        keyboard: false,
        icon: L.divIcon({ className: `graticule-label ${cls}`, html: "", iconSize: [0, 0] }),
      }).on("add", (e) => {
        const span = document.createElement("span");
        span.textContent = text;
        e.target.getElement().replaceChildren(span);
      });
    // Latitudes are labelled along the right edge, longitudes along the top,
    // away from the zoom and draw controls.
    const size = this.map.getSize();
    const corner = this.map.containerPointToLatLng([size.x - 4, 4]);
    for (let i = Math.ceil(south / latStep); i * latStep <= north; i += 1) {
      const v = Number((i * latStep).toFixed(6));
      L.polyline([[v, west], [v, east]], style).addTo(this.layer);
      labelAt([v, corner.lng], label(v, latStep, "N", "S"), "lat").addTo(this.layer);
    }
    for (let i = Math.ceil(west / lngStep); i * lngStep <= east; i += 1) {
      const v = Number((i * lngStep).toFixed(6));
      L.polyline([[south, v], [north, v]], style).addTo(this.layer);
      labelAt([corner.lat, v], label(v, lngStep, "E", "W"), "lng").addTo(this.layer);
    }
  }
}
