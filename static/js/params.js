// The imagery modes, their fields and the request body built from them.
// Numbers go out as JSON numbers: whatever the person typed, parsed, so 55
// stays the integer 55 and 0.5 the double 0.5.

import { $$ } from "./dom.js";

export const MODES = {
  mapillary: {
    keyLabel: "Mapillary access token",
    blurb: "Crowd-sourced street photos found by searching the box. Free; needs a Mapillary access token.",
  },
  google: {
    keyLabel: "Google API key",
    blurb: "Street View panoramas on a grid, coarse first, then densely around near-hits. Billed per image by Google.",
  },
  baidu: {
    keyLabel: "Baidu Maps key (AK)",
    blurb: "Baidu street panoramas for mainland China, coarse first, then densely around near-hits.",
  },
  satellite: {
    keyLabel: null,
    blurb: "Overhead satellite tiles at the coarse zoom, then the fine zoom around near-hits. No key needed.",
  },
};

export const PASSES = {
  mapillary: { first: "Images", fine: null },
  google: { first: "Coarse grid", fine: "Fine grid" },
  baidu: { first: "Coarse grid", fine: "Fine grid" },
  satellite: { first: "Coarse tiles", fine: "Fine tiles" },
};

// Parses one field by its data-kind. Returns { value } or { error }.
export function parseField(kind, raw) {
  const text = String(raw).trim();
  if (kind === "text") return { value: String(raw) };
  if (kind === "headings") {
    const parts = text.split(/[\s,;]+/).filter(Boolean);
    if (parts.length === 0) return { error: "needs at least one heading" };
    const list = parts.map(Number);
    if (list.some((n) => !Number.isFinite(n))) return { error: "must be numbers separated by commas" };
    return { value: list };
  }
  if (text === "") return { error: "is required" };
  const n = Number(text);
  if (!Number.isFinite(n)) return { error: "must be a number" };
  switch (kind) {
    case "percent":
      if (n < 0 || n > 100) return { error: "must be between 0 and 100" };
      break;
    case "positive":
      if (n <= 0) return { error: "must be above 0" };
      break;
    case "weight":
    case "nonnegative":
      if (n < 0) return { error: "can't be negative" };
      break;
    case "count":
      if (!Number.isInteger(n) || n < 1) return { error: "must be a whole number of at least 1" };
      break;
    case "parallel":
      if (!Number.isInteger(n) || n < 1 || n > 16) return { error: "must be a whole number from 1 to 16" };
      break;
    case "zoom":
      if (!Number.isInteger(n) || n < 0 || n > 24) return { error: "must be a whole number from 0 to 24" };
      break;
    default:
      break;
  }
  return { value: n };
}

// The visible name of a field: the first words of its label.
function fieldLabel(input) {
  const label = (input.id && document.querySelector(`label[for="${input.id}"]`)) || input.closest("label");
  let node = label ? label.firstChild : null;
  while (node && node.nodeType === Node.TEXT_NODE && !node.textContent.trim()) node = node.nextSibling;
  if (node && node.nodeType === Node.ELEMENT_NODE) node = node.firstChild;
  const text = node ? node.textContent.trim() : "";
  return text || input.dataset.key;
}

// The inputs that belong to a mode (those whose data-modes list it).
export function modeInputs(root, mode) {
  return $$("[data-key]", root).filter((input) => {
    const holder = input.closest("[data-modes]");
    return holder && holder.dataset.modes.split(" ").includes(mode);
  });
}

// Reads the mode's fields into a request body. Returns { body, errors }
// where errors lists { input, message } for every field that does not parse.
export function collectParams(root, mode) {
  const body = {};
  const errors = [];
  for (const input of modeInputs(root, mode)) {
    const key = input.dataset.key;
    const kind = input.dataset.kind || "text";
    // An opt-in switch sends its weight when on and nothing when off.
    if (kind === "switch") {
      if (input.checked) body[key] = Number(input.dataset.on);
      continue;
    }
    const parsed = parseField(kind, input.value);
    if (parsed.error) {
      errors.push({ input, message: `${fieldLabel(input)} ${parsed.error}.` });
    } else {
      body[key] = parsed.value;
    }
  }
  if (["w_phash", "w_ssim", "w_histogram", "w_template"].every((k) => body[k] === 0) && !(body.w_geometry > 0)) {
    errors.push({ input: null, message: "At least one measure needs a weight above 0." });
  }
  return { body, errors };
}

// Checks four bounds read from text. Returns { bounds } or { error }.
export function parseBounds(values) {
  const out = {};
  for (const key of ["south", "west", "north", "east"]) {
    const text = String(values[key] ?? "").trim();
    if (text === "") return { error: null, empty: true };
    const n = Number(text);
    if (!Number.isFinite(n)) return { error: `The ${key} bound must be a number.` };
    out[key] = n;
  }
  if (out.south < -90 || out.north > 90) return { error: "Latitudes must lie between −90 and 90." };
  if (out.west < -180 || out.east > 180) return { error: "Longitudes must lie between −180 and 180." };
  if (out.south >= out.north) return { error: "South must lie below north." };
  if (out.west >= out.east) return { error: "West must lie west of east." };
  return { bounds: out };
}
