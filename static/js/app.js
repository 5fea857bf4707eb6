// Wires the page together: photo, box, mode and settings feed the estimate
// and the scan request; the scan's replies feed the progress panel and the
// results.

/* global L */

import { api } from "./api.js";
import { $, $$, h, setMessage } from "./dom.js";
import { EstimatePanel, FREE_IMAGES, PRICE_PER_IMAGE, largeReason, volume } from "./estimate.js";
import { boxSize, count, distance, area, money, plural, isNum } from "./format.js";
import { Graticule } from "./graticule.js";
import { BoxEditor, whenZoomSettled } from "./map_box.js";
import { explain } from "./messages.js";
import { MODES, collectParams, modeInputs, parseBounds } from "./params.js";
import { PastScans, scanState } from "./past.js";
import { PlaceSearch } from "./place.js";
import { fineRange } from "./plan.js";
import { ProgressView } from "./progress.js";
import { RegionPicker } from "./region.js";
import { ResultsView } from "./results.js";
import { CompareView } from "./compare.js";
import { ScanRunner } from "./scan.js";
import { SeenLayer } from "./seen.js";
import { SweptArea } from "./swept.js";
import { PhotoPicker } from "./upload.js";

const BOUND_KEYS = ["south", "west", "north", "east"];
const TILE_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

const state = {
  photo: null,
  bounds: null,
  boundsError: null,
  mode: "mapillary",
  paramErrors: [],
  estimate: null,
  scanning: false,
  lastScanId: null,
};

// ---------- Map ----------

const map = L.map("map", { zoomControl: true, worldCopyJump: false, minZoom: 2 }).setView([30, 10], 3);
map.attributionControl.setPrefix(false);
const tiles = L.tileLayer(TILE_URL, {
  maxZoom: 19,
  noWrap: true,
  attribution: '&copy; <a href="https://www.openstreetmap.org/copyright" target="_blank" rel="noopener noreferrer">OpenStreetMap</a> contributors',
});
const graticule = new Graticule(map);
let tileLoads = 0;
let tileErrors = 0;
tiles.on("tileload", () => {
  tileLoads += 1;
  $("#map-note").hidden = true;
  graticule.show(false);
});
tiles.on("tileerror", () => {
  tileErrors += 1;
  if (tileLoads === 0 && tileErrors >= 2) {
    $("#map-note").hidden = false;
    graticule.show(true);
  }
});
tiles.addTo(map);

// The size of a box being drawn, beside it on the map.
const sizeTip = L.tooltip({ permanent: true, direction: "center", className: "size-tip", interactive: false });

const box = new BoxEditor(map, {
  onChange(bounds, { final }) {
    writeBoundFields(bounds);
    setBounds(bounds);
    if (final) {
      swept.clear();
      refresh();
    }
    setBoxButtons();
  },
  onPreview(bounds) {
    if (!bounds) {
      sizeTip.remove();
      setBounds(state.bounds);
      return;
    }
    const size = boxSize(bounds);
    const text = `${distance(size.width)} × ${distance(size.height)}`;
    sizeTip.setLatLng([(bounds.north + bounds.south) / 2, (bounds.east + bounds.west) / 2]).setContent(h("span", {}, text));
    if (!map.hasLayer(sizeTip)) sizeTip.addTo(map);
    showBoxSize(bounds);
  },
  onDrawingChange(on) {
    $("#draw-toggle").setAttribute("aria-pressed", String(on));
    $("#area-help").classList.toggle("drawing", on);
    if (!on) sizeTip.remove();
  },
});
const swept = new SweptArea(map);
const seen = new SeenLayer(map, { toggle: $("#seen-show"), toggleWrap: $("#seen-toggle"), trend: $("#seen-trend") });

function setBoxButtons() {
  $("#undo-box").disabled = state.scanning || !box.canUndo;
  $("#clear-box").disabled = state.scanning || !state.bounds;
}

// ---------- Find a place ----------

let placeMarker = null;
const placeSearch = new PlaceSearch(
  {
    form: $("#place-search"),
    input: $("#place-q"),
    button: $("#place-go"),
    panel: $("#place-panel"),
    status: $("#place-status"),
    list: $("#place-list"),
    credit: $("#place-credit"),
  },
  (place, label) => {
    whenZoomSettled(map, () => {
      if (place.bounds && place.bounds.north > place.bounds.south) {
        map.fitBounds([[place.bounds.south, place.bounds.west], [place.bounds.north, place.bounds.east]], { maxZoom: 17, animate: false });
      } else {
        map.setView([place.lat, place.lng], place.zoom || 16, { animate: false });
      }
    });
    if (placeMarker) placeMarker.remove();
    // A place the geocoder found keeps its credit on the map while shown.
    const attribution = place.found ? 'Search by <a href="https://nominatim.openstreetmap.org/" target="_blank" rel="noopener noreferrer">Nominatim</a>' : null;
    placeMarker = L.circleMarker([place.lat, place.lng], { radius: 6, color: "#18212f", weight: 2, fillColor: "#ffffff", fillOpacity: 1, className: "place-marker", interactive: true, attribution })
      .bindTooltip(h("span", {}, label), { direction: "top", offset: [0, -6] })
      .addTo(map);
  },
);

// The list of places folds away once the map is used.
map.on("click dragstart", () => placeSearch.close());

// ---------- Photo ----------

const regionPicker = new RegionPicker();
const photoPicker = new PhotoPicker((photo) => {
  state.photo = photo;
  regionPicker.setPhoto(photo, photo ? $("#photo-preview").src : null);
  refresh({ estimate: false });
});

// ---------- Bounds ----------

const boundInputs = Object.fromEntries(BOUND_KEYS.map((k) => [k, $(`#${k}`)]));

function writeBoundFields(b) {
  for (const k of BOUND_KEYS) {
    boundInputs[k].value = b ? String(b[k]) : "";
    boundInputs[k].removeAttribute("aria-invalid");
  }
}

function setBounds(bounds) {
  state.bounds = bounds;
  state.boundsError = null;
  setMessage($("#bounds-error"), "");
  $("#zoom-box").disabled = !bounds;
  showBoxSize(bounds);
}

function showBoxSize(bounds) {
  const sizeEl = $("#box-size");
  if (!bounds) {
    sizeEl.textContent = "No box yet";
    return;
  }
  const size = boxSize(bounds);
  sizeEl.replaceChildren(
    h("strong", {}, distance(size.width)),
    " wide × ",
    h("strong", {}, distance(size.height)),
    " high · ",
    h("strong", { id: "box-area" }, area(size.area)),
  );
}

function readBoundFields({ commit }) {
  const values = Object.fromEntries(BOUND_KEYS.map((k) => [k, boundInputs[k].value]));
  const parsed = parseBounds(values);
  for (const k of BOUND_KEYS) boundInputs[k].removeAttribute("aria-invalid");
  if (parsed.bounds) {
    setBounds(parsed.bounds);
    box.setBounds(parsed.bounds, { remember: commit });
    if (commit) {
      swept.clear();
      box.fit();
    }
  } else {
    state.bounds = null;
    box.setBounds(null);
    $("#zoom-box").disabled = true;
    $("#box-size").textContent = parsed.empty ? "No box yet" : "–";
    state.boundsError = parsed.error;
    if (parsed.error && commit) {
      setMessage($("#bounds-error"), parsed.error);
      for (const k of BOUND_KEYS) {
        const t = boundInputs[k].value.trim();
        if (t === "" || !Number.isFinite(Number(t))) boundInputs[k].setAttribute("aria-invalid", "true");
      }
    } else if (!parsed.error) {
      setMessage($("#bounds-error"), "");
    }
  }
  setBoxButtons();
  refresh();
}

for (const k of BOUND_KEYS) {
  boundInputs[k].addEventListener("input", () => readBoundFields({ commit: false }));
  boundInputs[k].addEventListener("change", () => readBoundFields({ commit: true }));
}

// From the keyboard (a click with no pointer behind it) Draw places a box in
// the middle of the view and hands the arrow keys to its corner; with a
// pointer it turns on drawing by dragging.
$("#draw-toggle").addEventListener("click", (e) => {
  if (e.detail === 0 && !box.drawing) {
    box.placeInView();
    return;
  }
  box.setDrawing(!box.drawing);
  if (box.drawing) {
    const r = $("#map").getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight) $("#map").scrollIntoView({ block: "nearest" });
  }
});
$("#zoom-box").addEventListener("click", () => box.fit());
$("#undo-box").addEventListener("click", () => box.undo());
$("#clear-box").addEventListener("click", () => box.clear());

// ---------- Mode and settings ----------

function applyMode(mode) {
  state.mode = MODES[mode] ? mode : "mapillary";
  const info = MODES[state.mode];
  for (const holder of $$("[data-modes]")) {
    holder.hidden = !holder.dataset.modes.split(" ").includes(state.mode);
  }
  if (info.keyLabel) {
    $("#api-key-label").textContent = info.keyLabel;
    $("#f-api_key").required = true;
  }
  $("#mode-blurb").textContent = info.blurb;
}

for (const radio of $$('input[name="mode"]')) {
  radio.addEventListener("change", () => {
    if (radio.checked) {
      applyMode(radio.value);
      refresh();
    }
  });
}

const threshold = $("#f-threshold");
threshold.addEventListener("input", () => {
  $("#threshold-out").textContent = `${threshold.value} %`;
});

for (const input of $$("[data-key]")) {
  input.addEventListener("input", () => refresh({ showErrors: false }));
  input.addEventListener("change", () => refresh({ showErrors: true }));
}

function readParams(showErrors) {
  const { body, errors } = collectParams(document, state.mode);
  for (const input of modeInputs(document, state.mode)) input.removeAttribute("aria-invalid");
  for (const { input } of errors) if (input) input.setAttribute("aria-invalid", "true");
  state.paramErrors = errors;
  if (showErrors || !errors.length) setMessage($("#params-error"), errors.map((e) => e.message).join(" "));
  return body;
}

// The request body without the photo and the key.
function scanSettings(showErrors = false) {
  const params = readParams(showErrors);
  const { api_key: _key, ...rest } = params;
  return { mode: state.mode, bounds: state.bounds ? { ...state.bounds } : null, ...rest };
}

// The members an estimate depends on; the rest would only ask again for
// the same answer.
const ESTIMATE_KEYS = ["mode", "bounds", "parallel", "coarse_spacing", "fine_spacing", "fine_radius", "coarse_headings", "fine_headings", "coarse_zoom", "fine_zoom"];

function estimateRequest(settings) {
  return Object.fromEntries(ESTIMATE_KEYS.filter((k) => k in settings).map((k) => [k, settings[k]]));
}

// ---------- Estimate ----------

const estimatePanel = new EstimatePanel($("#estimate"), (est) => {
  state.estimate = est;
  updateSummary();
});

// ---------- Scan ----------

const progress = new ProgressView($("#progress"));
let scanRange = null; // the fine pass of the running scan, as bounded before it
const results = new ResultsView({
  map,
  body: $("#results-body"),
  table: $("#results-table"),
  empty: $("#results-empty"),
  count: $("#results-count"),
  compare: new CompareView(),
  // The photo chosen here when the scan is of it; otherwise (a scan reopened
  // from the list or after a reload) the copy the service kept.
  referenceUrl: (id, name) => (name && photoPicker.objectUrl && photoPicker.photo && photoPicker.photo.filename === name ? photoPicker.objectUrl : id ? api.referenceUrl(id) : null),
});

const startBtn = $("#start-btn");
const cancelBtn = $("#cancel-btn");
const exportLinks = $$(".export-group a[data-format]");
const serviceState = $("#service-state");

const runner = new ScanRunner({
  onStatus(status) {
    serviceState.hidden = true;
    progress.update(status, { cancelling: runner.cancelRequested });
    results.update(status.results, status.first);
    swept.update(status);
    estimatePanel.actual(state.mode, status, scanRange);
    updateSummary(status);
  },
  onEnd(status, how, err, entry) {
    seen.ended();
    if (status) {
      results.update(status.results, status.first);
      swept.update(status);
      estimatePanel.actual(state.mode, status, scanRange, { ended: true });
    }
    $("#results-empty").textContent = how === "completed" ? "The scan found no match." : "The scan stopped before it found a match.";
    progress.end(status, how, err ? explain(err, "status") : "", { resumable: !!entry && entry.resumable === true });
    state.scanning = false;
    box.setLocked(false);
    $("#estimate").classList.remove("compact");
    setScanControls();
    updateSummary(status, how);
    showScanOutcome();
    pastScans.load();
  },
  onTrouble(err) {
    serviceState.hidden = !err;
    if (err) serviceState.textContent = explain(err, "status");
  },
});

function setScanControls() {
  startBtn.hidden = state.scanning;
  cancelBtn.hidden = !state.scanning;
  cancelBtn.disabled = runner.cancelRequested;
  startBtn.disabled = !!readinessProblem();
  for (const input of $$("#controls input, #controls select")) {
    if (input.id === "photo-input") continue;
    input.disabled = state.scanning;
  }
  $("#photo-input").disabled = state.scanning;
  regionPicker.setDisabled(state.scanning);
  $("#draw-toggle").disabled = state.scanning;
  setBoxButtons();
  for (const link of exportLinks) {
    const format = link.dataset.format;
    if (state.lastScanId) {
      link.href = api.exportUrl(state.lastScanId, format);
      link.removeAttribute("aria-disabled");
      link.title = `Download the matches of scan ${state.lastScanId} as ${link.textContent}`;
    } else {
      link.removeAttribute("href");
      link.setAttribute("aria-disabled", "true");
    }
  }
  const seenLink = $("#export-seen");
  if (state.lastScanId) {
    seenLink.href = api.seenExportUrl(state.lastScanId);
    seenLink.removeAttribute("aria-disabled");
    seenLink.title = `Download every candidate scan ${state.lastScanId} scored, with its score, as GeoJSON`;
  } else {
    seenLink.removeAttribute("href");
    seenLink.setAttribute("aria-disabled", "true");
  }
  setMessage($("#key-needed"), state.scanning ? "" : keyProblem());
}

// A mode that needs a key or token cannot start without one.
function keyProblem() {
  const info = MODES[state.mode];
  if (!info.keyLabel || $("#f-api_key").value.trim() !== "") return null;
  return `This mode needs your ${info.keyLabel}: type it under Imagery to start.`;
}

function readinessProblem() {
  if (!state.photo) return "Upload a reference photo to begin.";
  if (!state.bounds) return state.boundsError || "Draw a box on the map or type its bounds.";
  if (state.paramErrors.length) return "Check the highlighted settings.";
  return keyProblem();
}

function updateSummary(status, how) {
  const el = $("#action-summary");
  const bar = $("#action-progress");
  bar.hidden = !(state.scanning && status);
  if (state.scanning && status) {
    const whole = progress.wholeProgress(status);
    const pct = Math.floor(whole.share * 100);
    bar.firstElementChild.style.width = `${pct}%`;
    const left = progress.leftText && !["–", "…"].includes(progress.leftText) ? ` · ${progress.leftText.replace(/ \(.*\)$/, "")} left` : "";
    el.replaceChildren(
      h("strong", {}, runner.cancelRequested ? "Cancelling… " : "Scanning… "),
      h("span", { id: "summary-pct" }, `${pct} %`),
      whole.guess ? " (guessed)" : "",
      left,
      ` · ${plural(status.matches, "match", "matches")}`,
    );
    return;
  }
  if (state.scanning) {
    el.replaceChildren(h("strong", {}, "Starting the scan…"));
    return;
  }
  const problem = readinessProblem();
  if (problem) {
    el.textContent = problem;
    return;
  }
  const est = state.estimate;
  const v = volume(state.mode, est);
  const range = fineRange(state.mode, estimatePanel.payload, est);
  const parts = [h("strong", {}, "Ready")];
  if (range && state.mode === "satellite") parts.push(` · ${count(range.coarse)} to ${plural(range.coarse + range.most, "tile")}`);
  else if (range && isNum(est.coarse_images)) parts.push(` · about ${count(est.coarse_images)} to ${plural(est.coarse_images + range.most * range.views, "image")}`);
  else if (v && isNum(v.n)) parts.push(` · about ${plural(v.n, v.unit.replace(/s$/, ""))}`);
  if (est && state.mode === "google" && isNum(est.total_images)) {
    const pay = Math.max(0, est.total_images - FREE_IMAGES) * PRICE_PER_IMAGE;
    parts.push(pay > 0 ? ` · about ${money(pay)} to pay, as expected` : " · expected to fit the free allowance");
  }
  if (how === "completed" || how === "cancelled" || how === "error") parts.push(" · last scan ", how === "completed" ? "done" : how);
  el.replaceChildren(...parts);
}

// Re-reads everything after any change; asks for a new estimate unless
// told not to.
function refresh({ estimate = true, showErrors = false } = {}) {
  if (state.scanning) return;
  const settings = scanSettings(showErrors);
  if (estimate) {
    if (!state.bounds) estimatePanel.clear(state.boundsError || "Draw a box to see how much work the scan would be.");
    else if (state.paramErrors.length) estimatePanel.clear("Fix the highlighted settings to see an estimate.");
    else estimatePanel.schedule(estimateRequest(settings));
  }
  setScanControls();
  updateSummary();
}

// Scrolls the sidebar (and only the sidebar) so the scan card is at its top.
function showScanCard() {
  const scroller = $(".sidebar-scroll");
  if (scroller.scrollHeight <= scroller.clientHeight) return;
  const card = $("#scan-heading").closest(".card");
  const top = card.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop - 14;
  scroller.scrollTo({ top, behavior: "smooth" });
}

// The outcome of a scan is the last thing in the sidebar: scroll to it.
function showScanOutcome() {
  const scroller = $(".sidebar-scroll");
  if (scroller.scrollHeight > scroller.clientHeight) scroller.scrollTo({ top: scroller.scrollHeight, behavior: "smooth" });
}

function confirmLarge(reason) {
  const dialog = $("#confirm-dialog");
  $("#confirm-text").textContent = `${reason} Start it anyway?`;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "start"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("#confirm-start").focus();
  });
}

startBtn.addEventListener("click", async () => {
  const settings = scanSettings(true);
  const problem = readinessProblem();
  if (problem) {
    setScanControls();
    return;
  }
  startBtn.disabled = true;
  placeSearch.close();
  const est = await estimatePanel.fetch(estimateRequest(settings));
  const reason = largeReason(state.mode, est);
  if (reason && !(await confirmLarge(reason))) {
    setScanControls();
    return;
  }
  const payload = { filename: state.photo.filename, ...settings };
  // Only a part of the photo goes with the request; the whole is the default.
  const region = regionPicker.region();
  if (region) payload.region = region;
  scanRange = fineRange(state.mode, settings, est);
  const key = $("#f-api_key").value;
  if (state.mode !== "satellite") payload.api_key = key;
  const message = $("#scan-message");
  try {
    state.scanning = true;
    box.setLocked(true);
    results.reset(state.mode);
    seen.clear();
    $("#results-empty").textContent = "Matches appear here while the scan runs.";
    progress.begin(state.mode, scanRange);
    swept.begin(state.mode, settings);
    setScanControls();
    updateSummary();
    $("#estimate").classList.add("compact");
    showScanCard();
    state.lastScanId = await runner.start(payload);
    results.setScan(state.lastScanId, payload.filename, payload.region);
    seen.open(state.lastScanId, payload.bounds);
    showScanInAddress(state.lastScanId);
    setScanControls();
    pastScans.load().then(() => pastScans.setCurrent(state.lastScanId));
  } catch (err) {
    state.scanning = false;
    box.setLocked(false);
    $("#estimate").classList.remove("compact");
    progress.end(null, "lost", explain(err, "scan"));
    $("#phase-pill").textContent = "Not started";
    setMessage(message, explain(err, "scan"), "scan-message error");
    setScanControls();
    updateSummary();
  }
});

cancelBtn.addEventListener("click", async () => {
  cancelBtn.disabled = true;
  try {
    await runner.cancel();
    updateSummary(runner.last);
    if (runner.last) progress.update(runner.last, { cancelling: true });
  } catch (err) {
    runner.cancelRequested = false;
    cancelBtn.disabled = false;
    serviceState.hidden = false;
    serviceState.textContent = explain(err, "status");
  }
});

// ---------- Past scans ----------

// How the progress panel ends for each state of a stored scan.
const HOW = { done: "completed", error: "error", cancelled: "cancelled", interrupted: "interrupted", running: "running" };

const pastScans = new PastScans(
  { list: $("#past-list"), status: $("#past-status"), error: $("#past-error"), refresh: $("#past-refresh") },
  {
    open: (summary) => openScan(summary.id),
    resumed: (summary) => openScan(summary.id),
    deleted(id) {
      if (state.lastScanId !== id) return;
      // The scan on screen is gone: so are its matches.
      if (state.scanning) runner.stop();
      state.scanning = false;
      state.lastScanId = null;
      box.setLocked(false);
      results.reset(state.mode);
      seen.clear();
      $("#results-empty").textContent = "Matches appear here while the scan runs.";
      $("#progress").hidden = true;
      showScanInAddress(null);
      setScanControls();
      updateSummary();
    },
  },
);

// The scan on screen is named in the address, so a reload or a link brings
// it back.
function showScanInAddress(id) {
  const url = id ? `#scan=${encodeURIComponent(id)}` : `${location.pathname}${location.search}`;
  history.replaceState(null, "", url);
}

function scanInAddress() {
  const m = /^#scan=([^&]+)$/.exec(location.hash);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

function selectMode(mode) {
  if (!MODES[mode]) return;
  const radio = $(`input[name="mode"][value="${mode}"]`);
  if (radio) radio.checked = true;
  applyMode(mode);
}

// A stored scan's results come a part at a time: a reply of a few thousand
// is read in a few milliseconds, where all of a big scan's at once would
// hold the page for most of a second. The next part is asked for while one
// is on its way, so that the page reads one while the service sends another.
const LOAD_PART = 4000;
const PARTS_ASKED = 2;

// Takes in the rest of a scan's results after the first part, whose reply
// was `status`, until it holds as many as the last reply counted. Answers
// the last reply, or null when the view was reset for another scan meanwhile.
// A part that fails to come is left to the polls of a running scan.
async function loadResults(id, status) {
  const generation = results.generation;
  const last = await loadParts(id, status, generation);
  if (results.generation === generation) results.doneWaiting();
  return last;
}

async function loadParts(id, status, generation) {
  let last = status;
  const asked = []; // parts on their way, in order: {since, reply}
  let next = results.known; // where the next part asked for starts
  while (Number.isInteger(last.matches) && results.known < last.matches) {
    // Every part but the last is whole, so the next starts a part further.
    if (!asked.length) next = results.known;
    while (asked.length < PARTS_ASKED && next < last.matches) {
      const reply = api.status(id, next, LOAD_PART);
      reply.catch(() => {}); // a part left unread when the view moves on
      asked.push({ since: next, reply });
      next += LOAD_PART;
    }
    const { since, reply } = asked.shift();
    let part;
    try {
      part = await reply;
    } catch (err) {
      if (results.generation !== generation) return null;
      pastScans.showError(explain(err, "status"));
      return last;
    }
    if (results.generation !== generation) return null;
    if (!Array.isArray(part.results) || part.results.length === 0) return part;
    results.update(part.results, since, { fresh: false });
    last = part;
  }
  return last;
}

// Shows a stored scan (or follows it while it runs): its box, its matches
// on the map and in the table, and its progress as it ended.
async function openScan(id) {
  pastScans.showError("");
  let status;
  try {
    status = await api.status(id, 0, LOAD_PART);
  } catch (err) {
    if (err.status === 404) {
      const text = `No scan with the id “${id}” is kept here; it may have been deleted.`;
      pastScans.showError(text);
      $("#results-empty").textContent = text;
      if (scanInAddress() === id) showScanInAddress(state.lastScanId !== id ? state.lastScanId : null);
    } else {
      pastScans.showError(explain(err, "status"));
    }
    return;
  }
  if (!pastScans.find(id)) await pastScans.load();
  const summary = pastScans.find(id);
  const mode = typeof status.mode === "string" ? status.mode : summary ? summary.mode : state.mode;
  if (state.scanning) runner.stop();
  state.scanning = false;
  box.setLocked(false);
  selectMode(mode);
  const b = summary && summary.bounds;
  if (b && [b.south, b.west, b.north, b.east].every(Number.isFinite)) {
    const bounds = { south: b.south, west: b.west, north: b.north, east: b.east };
    box.setBounds(bounds, { remember: true });
    writeBoundFields(bounds);
    setBounds(bounds);
    box.fit();
  }
  swept.clear();
  scanRange = null;
  results.reset(mode);
  results.setScan(id, summary ? summary.reference : null, summary ? summary.region : null);
  // Every scored candidate is asked for once the matches are shown: taking
  // in both at once would hold the page up for longer at a time.
  const seenTicket = seen.open(id, b && [b.south, b.west, b.north, b.east].every(Number.isFinite) ? b : null, { wait: true });
  if (summary) {
    regionPicker.show(summary.reference, summary.region);
    photoPicker.adopt(summary.reference, api.referenceUrl(id));
  }
  state.lastScanId = id;
  showScanInAddress(id);
  pastScans.setCurrent(id);
  const running = summary ? summary.running === true : false;
  const startedAt = summary ? Date.parse(summary.started_at) : NaN;
  progress.begin(mode, null, { startedAt: Number.isFinite(startedAt) ? startedAt : undefined });
  if (running) {
    state.scanning = true;
    box.setLocked(true);
    $("#results-empty").textContent = "Matches appear here while the scan runs.";
    setScanControls();
    updateSummary();
    // The results come with it; the polls ask only for those after them.
    results.awaitResults(status.matches);
    results.update(status.results, 0, { fresh: false });
    const loaded = await loadResults(id, status);
    results.whenShown().then(() => seen.go(seenTicket));
    if (!loaded) return;
    runner.follow(id, results.known);
    return;
  }
  results.awaitResults(status.matches);
  results.update(status.results, 0, { fresh: false });
  status = await loadResults(id, status);
  results.whenShown().then(() => seen.go(seenTicket));
  if (!status) return;
  const how = HOW[scanState(summary && typeof summary.state === "string" ? summary : { ...status, running: false })];
  $("#results-empty").textContent = how === "completed" ? "The scan found no match." : "The scan stopped before it found a match.";
  progress.end(status, how, "", { untimed: true, resumable: !!summary && summary.resumable === true });
  refresh();
}

// ---------- Start ----------

applyMode(state.mode);
refresh();
pastScans.load().then(() => {
  const id = scanInAddress();
  if (id) openScan(id);
});
window.addEventListener("hashchange", () => {
  const id = scanInAddress();
  if (id && id !== state.lastScanId) openScan(id);
});
// Tests and curious people can reach the map from the console.
window.quillmer = { map, box, results, seen };
