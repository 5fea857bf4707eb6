// Finding a place: typed coordinates and map links are read in the page;
// anything else is a place name, looked up with the public Nominatim
// geocoder (one request per submitted search, never per keystroke).

import { h, setMessage } from "./dom.js";
import { plural } from "./format.js";

export const GEOCODER_URL = "https://nominatim.openstreetmap.org/search";
const MAX_PLACES = 5;

const NUM = String.raw`[-+−]?\d{1,3}(?:[.,]\d+)?`;

function toNumber(text) {
  return Number(String(text).replace("−", "-").replace(",", "."));
}

function valid(lat, lng) {
  return Number.isFinite(lat) && Number.isFinite(lng) && Math.abs(lat) <= 90 && Math.abs(lng) <= 180;
}

function point(lat, lng, zoom) {
  if (!valid(lat, lng)) return null;
  const z = Number(zoom);
  return { lat, lng, zoom: Number.isFinite(z) && z > 0 ? Math.min(19, Math.round(z)) : null };
}

// "48.857, 2.295", "48.857 2.295", "48.857° N, 2.295° E", "33.9 S 151.2 E".
function parseTyped(text) {
  const t = text.trim().replace(/°/g, " ");
  let m = new RegExp(String.raw`^(\d{1,2}(?:\.\d+)?)\s*([NS])[\s,;]+(\d{1,3}(?:\.\d+)?)\s*([EW])$`, "i").exec(t);
  if (m) {
    const lat = Number(m[1]) * (/s/i.test(m[2]) ? -1 : 1);
    const lng = Number(m[3]) * (/w/i.test(m[4]) ? -1 : 1);
    return point(lat, lng);
  }
  m = new RegExp(String.raw`^([NS])\s*(\d{1,2}(?:\.\d+)?)[\s,;]+([EW])\s*(\d{1,3}(?:\.\d+)?)$`, "i").exec(t);
  if (m) {
    const lat = Number(m[2]) * (/s/i.test(m[1]) ? -1 : 1);
    const lng = Number(m[4]) * (/w/i.test(m[3]) ? -1 : 1);
    return point(lat, lng);
  }
  // Two plain decimals: a comma between them, or blanks. A decimal comma is
  // only read when the numbers are separated by a semicolon or blanks.
  m = /^([-+−]?\d{1,3}(?:\.\d+)?)\s*[,;\s]\s*([-+−]?\d{1,3}(?:\.\d+)?)$/.exec(t);
  if (m) return point(toNumber(m[1]), toNumber(m[2]));
  m = /^([-+−]?\d{1,3}(?:,\d+)?)\s*[;\s]\s*([-+−]?\d{1,3}(?:,\d+)?)$/.exec(t);
  if (m) return point(toNumber(m[1]), toNumber(m[2]));
  return null;
}

// Positions in the links of the common map sites: Google Maps (@lat,lng,zoom
// and ?q= / ?query= / ?ll=), OpenStreetMap (#map=zoom/lat/lng, ?mlat=&mlon=),
// Bing (cp=lat~lng), Apple (ll=), Mapillary (lat=&lng=), geo: URIs.
function parseLink(text) {
  const t = text.trim();
  let m = /^geo:([-+]?\d+(?:\.\d+)?),([-+]?\d+(?:\.\d+)?)/i.exec(t);
  if (m) return point(Number(m[1]), Number(m[2]));
  let url;
  try {
    url = new URL(t);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  const whole = decodeURIComponent(url.pathname + url.search + url.hash);
  m = new RegExp(String.raw`#map=(\d{1,2}(?:\.\d+)?)/(${NUM})/(${NUM})`).exec(whole);
  if (m) return point(Number(m[2]), Number(m[3]), m[1]);
  m = new RegExp(String.raw`@(${NUM}),(${NUM})(?:,(\d{1,2}(?:\.\d+)?)z)?`).exec(whole);
  if (m) return point(Number(m[1]), Number(m[2]), m[3]);
  const q = url.searchParams;
  const zoom = q.get("zoom") || q.get("z") || q.get("lvl");
  if (q.get("mlat") && q.get("mlon")) return point(Number(q.get("mlat")), Number(q.get("mlon")), zoom);
  if (q.get("lat") && (q.get("lng") || q.get("lon"))) return point(Number(q.get("lat")), Number(q.get("lng") || q.get("lon")), zoom);
  for (const key of ["q", "query", "ll", "sll", "center", "viewpoint", "cp", "destination"]) {
    const v = q.get(key);
    if (!v) continue;
    const p = /^\s*([-+]?\d+(?:\.\d+)?)\s*[,~]\s*([-+]?\d+(?:\.\d+)?)\s*$/.exec(v);
    if (p) return point(Number(p[1]), Number(p[2]), zoom);
  }
  return null;
}

// A position read from the text itself, or null when it is a place name.
export function parsePlace(text) {
  return parseTyped(text) || parseLink(text);
}

export class PlaceSearch {
  // goTo({ lat, lng, zoom?, bounds? }, label) moves the map.
  constructor({ form, input, button, panel, status, list, credit }, goTo, fetchImpl = (...a) => fetch(...a)) {
    Object.assign(this, { form, input, button, panel, status, list, credit, goTo, fetchImpl });
    this.controller = null;
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.search(input.value);
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.close();
    });
  }

  close() {
    this.panel.hidden = true;
    if (this.controller) this.controller.abort();
  }

  _say(text, kind = "") {
    this.panel.hidden = false;
    setMessage(this.status, text, `place-status ${kind}`.trim());
  }

  async search(raw) {
    const text = String(raw || "").trim();
    this.list.replaceChildren();
    this.credit.hidden = true;
    if (!text) {
      this.close();
      return;
    }
    const direct = parsePlace(text);
    if (direct) {
      this._say(`Showing ${direct.lat.toFixed(5)}, ${direct.lng.toFixed(5)}.`);
      this.goTo(direct, "Typed position");
      return;
    }
    if (/^[a-z]+:\/\//i.test(text)) {
      this._say("That link holds no position this page can read. Try the place's name or its coordinates.", "error");
      return;
    }
    if (this.controller) this.controller.abort();
    const controller = new AbortController();
    this.controller = controller;
    const url = `${GEOCODER_URL}?format=jsonv2&limit=${MAX_PLACES}&q=${encodeURIComponent(text)}`;
    this._say("Searching…");
    this.button.disabled = true;
    let places;
    try {
      const res = await this.fetchImpl(url, { signal: controller.signal, headers: { Accept: "application/json" }, referrerPolicy: "strict-origin-when-cross-origin" });
      if (!res.ok) throw Object.assign(new Error("http"), { status: res.status });
      places = await res.json();
      if (!Array.isArray(places)) throw new Error("reply");
    } catch (err) {
      if (controller !== this.controller) return;
      this.button.disabled = false;
      if (err && err.name === "AbortError") return;
      if (err && err.status) {
        this._say(`The place search answered with an error (HTTP ${err.status}). Try again in a moment, or type coordinates such as 48.857, 2.295.`, "error");
      } else if (err && err.message === "reply") {
        this._say("The place search sent an answer this page can't read. Try coordinates such as 48.857, 2.295.", "error");
      } else {
        this._say("The place search can't be reached (are you offline?). Coordinates such as 48.857, 2.295 and map links still work.", "error");
      }
      return;
    }
    if (controller !== this.controller) return;
    this.button.disabled = false;
    const found = places.map(toPlace).filter(Boolean).slice(0, MAX_PLACES);
    this.credit.hidden = false;
    if (!found.length) {
      this._say(`No place called “${text}” was found.`);
      return;
    }
    this._say(found.length === 1 ? "1 place found." : `${plural(found.length, "place")} found; showing the first.`);
    this.list.replaceChildren(
      ...found.map((p, i) =>
        h(
          "li",
          {},
          h("button", { type: "button", class: "place-item", "aria-current": i === 0 ? "true" : null, onclick: (e) => this._pick(p, e.currentTarget) }, p.label),
        ),
      ),
    );
    this.goTo(found[0], found[0].label);
  }

  _pick(place, button) {
    for (const b of this.list.querySelectorAll("button")) b.removeAttribute("aria-current");
    button.setAttribute("aria-current", "true");
    this.goTo(place, place.label);
  }
}

// One Nominatim hit as { lat, lng, bounds?, label }, or null.
function toPlace(hit) {
  if (!hit || typeof hit !== "object") return null;
  const lat = Number(hit.lat);
  const lng = Number(hit.lon);
  if (!valid(lat, lng)) return null;
  const label = typeof hit.display_name === "string" && hit.display_name ? hit.display_name : `${lat}, ${lng}`;
  let bounds = null;
  if (Array.isArray(hit.boundingbox) && hit.boundingbox.length === 4) {
    const [south, north, west, east] = hit.boundingbox.map(Number);
    if ([south, north, west, east].every(Number.isFinite) && south <= north && west <= east) bounds = { south, north, west, east };
  }
  return { lat, lng, bounds, label, found: true };
}
