// The list of past scans the service keeps: newest first, each with its
// mode, place, date, matches and state; a scan opens on the map, an
// interrupted one or one its provider stopped can be resumed, and any can
// be deleted after a confirmation.

import { api } from "./api.js";
import { $, h, setMessage } from "./dom.js";
import { isNum, plural } from "./format.js";
import { MODES } from "./params.js";
import { regionText, validRegion } from "./region.js";

export const MODE_NAMES = { mapillary: "Mapillary", google: "Street View", baidu: "Baidu", satellite: "Satellite" };

// Modes whose provider wants a key or token again to carry a scan on.
export const KEYED_MODES = new Set(["mapillary", "google", "baidu"]);

const STATE_NAMES = { running: "Running", done: "Done", cancelled: "Cancelled", interrupted: "Interrupted", error: "Error" };

// What became of a scan, from one line of the list (its state; a list of an
// earlier service, without one, by its fields): "running", "done", "error", "interrupted" (stopped with
// the service, can be resumed) or "cancelled" (stopped early by its user,
// even when its fine pass then ended it "done").
export function scanState(scan) {
  if (typeof scan.state === "string") return scan.state === "failed" ? "error" : scan.state;
  if (scan.running) return "running";
  if (scan.cancelled === true && scan.phase !== "error") return "cancelled";
  if (scan.completed === true) return "done";
  if (scan.phase === "error") return "error";
  if (typeof scan.error === "string" && scan.error) return "interrupted";
  return "cancelled";
}

export const stateName = (state) => STATE_NAMES[state] || state;

function hemisphere(value, positive, negative) {
  return `${Math.abs(value).toFixed(4)}° ${value < 0 ? negative : positive}`;
}

// The centre of a box in degrees: "48.8600° N, 2.2950° E".
export function placeText(bounds) {
  if (!bounds || ![bounds.south, bounds.west, bounds.north, bounds.east].every(isNum)) return "Unknown place";
  const lat = (bounds.south + bounds.north) / 2;
  const lng = (bounds.west + bounds.east) / 2;
  return `${hemisphere(lat, "N", "S")}, ${hemisphere(lng, "E", "W")}`;
}

// The start time in the reader's own locale, or the text as sent.
export function dateText(iso) {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return typeof iso === "string" ? iso : "";
  return new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// Asks a question in one of the page's dialogs; resolves with the value of
// the button that closed it ("" for Escape).
export function ask(dialog, focus) {
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    if (focus) focus.focus();
  });
}

export class PastScans {
  // hooks: open(summary), resumed(summary), deleted(id).
  constructor({ list, status, error, refresh }, hooks) {
    this.list = list;
    this.status = status;
    this.error = error;
    this.hooks = hooks;
    this.scans = [];
    this.current = null;
    this.loading = null;
    this.pending = null;
    refresh.addEventListener("click", () => this.load());
  }

  // Reads the list again. A call while a read is under way gets one more
  // read after it, shared with any other call meanwhile.
  load() {
    if (this.loading) {
      this.pending ??= this.loading.then(() => {
        this.pending = null;
        return this.load();
      });
      return this.pending;
    }
    this.loading = (async () => {
      try {
        const reply = await api.scans();
        this.scans = Array.isArray(reply.scans) ? reply.scans.filter((s) => s && typeof s.id === "string") : [];
        this.render();
      } catch (err) {
        setMessage(this.status, err.offline ? "The list of past scans can't be read: the service doesn't answer." : "The list of past scans can't be read right now.");
      } finally {
        this.loading = null;
      }
    })();
    return this.loading;
  }

  find(id) {
    return this.scans.find((s) => s.id === id) || null;
  }

  // Marks the scan on screen.
  setCurrent(id) {
    this.current = id;
    for (const li of this.list.children) {
      const open = li.querySelector(".past-open");
      if (li.dataset.id === id) open.setAttribute("aria-current", "true");
      else open.removeAttribute("aria-current");
    }
  }

  showError(text) {
    setMessage(this.error, text);
  }

  render() {
    setMessage(this.status, this.scans.length ? "" : "No scans yet. Scans you start are kept here.");
    this.list.replaceChildren(...this.scans.map((scan) => this._item(scan)));
    this.setCurrent(this.current);
  }

  _item(scan) {
    const state = scanState(scan);
    const mode = MODE_NAMES[scan.mode] || String(scan.mode);
    const date = dateText(scan.started_at);
    const place = placeText(scan.bounds);
    const region = validRegion(scan.region);
    const openId = `past-open-${scan.id}`;
    const open = h(
      "button",
      { type: "button", class: "past-open", id: openId, title: `Show scan ${scan.id} on the map` },
      h("span", { class: "past-line" }, h("strong", { class: "past-mode" }, mode), h("span", { class: `past-state ${state}` }, stateName(state))),
      h("span", { class: "past-place" }, place),
      h("span", { class: "past-meta" }, h("span", { class: "past-date" }, date), " · ", h("span", { class: "past-matches" }, plural(isNum(scan.matches) ? scan.matches : 0, "match", "matches")), region ? [" · ", h("span", { class: "past-region" }, regionText(region))] : null, scan.images_failed > 0 ? [" · ", h("span", { class: "past-failed" }, `${plural(scan.images_failed, "image")} failed to load`)] : null),
    );
    open.addEventListener("click", () => this.hooks.open(scan));
    const actions = [];
    if (state === "interrupted" || scan.resumable === true) {
      const resume = h("button", { type: "button", class: "button secondary small past-resume", "aria-describedby": openId }, "Resume");
      resume.addEventListener("click", () => this._resume(scan));
      actions.push(resume);
    }
    const del = h("button", { type: "button", class: "button danger small past-delete", "aria-describedby": openId }, "Delete");
    del.addEventListener("click", () => this._delete(scan));
    actions.push(del);
    // Why a scan its provider stopped stopped, beside its Resume button.
    const why = state === "error" && scan.resumable === true && typeof scan.error === "string" && scan.error ? h("p", { class: "past-why" }, scan.error) : null;
    return h("li", { class: "past-item", "data-id": scan.id }, open, ...(why ? [why] : []), h("div", { class: "past-actions" }, actions));
  }

  _label(scan) {
    return `the ${MODE_NAMES[scan.mode] || scan.mode} scan of ${placeText(scan.bounds)} started ${dateText(scan.started_at)}`;
  }

  async _delete(scan) {
    this.showError("");
    const dialog = $("#delete-dialog");
    const n = isNum(scan.matches) ? scan.matches : 0;
    $("#delete-text").textContent = `Delete ${this._label(scan)}${n ? ` and its ${plural(n, "match", "matches")}` : ""}? This can't be undone. The reference photo stays.`;
    if ((await ask(dialog, $("#delete-keep"))) !== "delete") return;
    try {
      await api.deleteScan(scan.id);
      this.hooks.deleted(scan.id);
    } catch (err) {
      if (err.status !== 404) this.showError(err.code ? `The scan was not deleted: ${err.code}` : refusal(err, "deleted"));
      else if (await known(scan.id)) this.showError("Deleting scans is not available in this version of Quillmer.");
      else this.hooks.deleted(scan.id); // gone already
    }
    await this.load();
  }

  async _resume(scan) {
    this.showError("");
    let key;
    if (KEYED_MODES.has(scan.mode)) {
      const dialog = $("#resume-dialog");
      const input = $("#resume-key");
      $("#resume-key-label").textContent = keyLabel(scan.mode);
      $("#resume-text").textContent = scan.key_refused === true
        ? `The provider refused the ${keyLabel(scan.mode)} ${this._label(scan)} used. Enter a corrected one to resume it where it stopped. The key is sent with the request only, never stored.`
        : `Resume ${this._label(scan)} where it stopped. The key is sent with the request only, never stored.`;
      input.value = "";
      if ((await ask(dialog, input)) !== "resume") return;
      key = input.value.trim();
      input.value = "";
      if (!key) {
        this.showError(`Resuming needs the ${keyLabel(scan.mode)}.`);
        return;
      }
    }
    try {
      await api.resume(scan.id, key);
    } catch (err) {
      if (err.status === 404) {
        // The scan may be gone, or this service may not resume scans at all.
        this.showError((await known(scan.id)) ? "Resuming scans is not available in this version of Quillmer." : "This scan is no longer kept.");
      } else {
        this.showError(err.code ? `The scan was not resumed: ${err.code}` : refusal(err, "resumed"));
      }
      await this.load();
      return;
    }
    await this.load();
    this.hooks.resumed(this.find(scan.id) || { ...scan, running: true });
  }
}

// Whether the service still has the scan.
async function known(id) {
  try {
    await api.status(id);
    return true;
  } catch {
    return false;
  }
}

function keyLabel(mode) {
  return (MODES[mode] && MODES[mode].keyLabel) || "key";
}

function refusal(err, what) {
  if (err.offline) return `The scan was not ${what}: the service doesn't answer.`;
  return `The scan was not ${what} (HTTP ${err.status}).`;
}
