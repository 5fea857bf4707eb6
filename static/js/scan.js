// One scan at a time from this page: start it, poll its status about once a
// second until it has ended, and cancel it on request. Each poll asks only
// for the results after those already received, so that a poll of a scan
// with many matches costs what changed since the last.

import { api } from "./api.js";

const POLL_MS = 1000;
// How soon to look again at a scan whose status has ended but whose state
// does not say so yet.
const ENDING_POLL_MS = 50;
const MAX_POLL_FAILURES = 30;

// How the page ends a scan, by the state the service gives it.
const HOW_BY_STATE = { done: "completed", cancelled: "cancelled", failed: "error", interrupted: "interrupted" };

export class ScanRunner {
  // hooks: onStatus(status), onEnd(status, how) with how "completed",
  // "error", "cancelled", "interrupted" or "lost", and onTrouble(err | null)
  // while polls fail. Each poll reads the scan's state and its status; a
  // state other than "running" ends the polling, with a status taken after
  // the state, so that it holds everything the scan wrote. A status handed
  // to the hooks holds the results from index status.first of the scan's
  // list on.
  constructor(hooks) {
    this.hooks = hooks;
    this.id = null;
    this.running = false;
    this.cancelRequested = false;
    this.timer = 0;
    this.last = null;
    this.failures = 0;
    this.received = 0; // results received so far
  }

  async start(payload) {
    const reply = await api.scan(payload);
    const id = reply.scan_id;
    if (typeof id !== "string" || !id) throw new Error("The service did not answer a scan id.");
    this.follow(id);
    return id;
  }

  // Polls a scan that is already running (reopened, or resumed), of which
  // the page holds the first `received` results.
  follow(id, received = 0) {
    clearTimeout(this.timer);
    this.id = id;
    this.running = true;
    this.cancelRequested = false;
    this.last = null;
    this.failures = 0;
    this.received = received;
    this._poll();
  }

  // Stops polling; the scan itself runs on.
  stop() {
    clearTimeout(this.timer);
    this.running = false;
    this.id = null;
  }

  async cancel() {
    if (!this.running || this.cancelRequested) return;
    this.cancelRequested = true;
    await api.cancel(this.id);
  }

  _schedule(ms = POLL_MS) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this._poll(), ms);
  }

  async _poll() {
    if (!this.running) return;
    const id = this.id;
    let entry, status, how;
    try {
      [entry, status] = await Promise.all([api.scanEntry(id), api.status(id, this.received)]);
      how = entry && typeof entry.state === "string" ? HOW_BY_STATE[entry.state] : undefined;
      // Ended: the status taken after the state holds all the scan wrote.
      if (how) status = await api.status(id, this.received);
    } catch (err) {
      if (id !== this.id) return;
      this.failures += 1;
      if (err.status === 404 || this.failures >= MAX_POLL_FAILURES) {
        this._end(this.last, "lost", err);
        return;
      }
      this.hooks.onTrouble(err);
      this._schedule();
      return;
    }
    if (id !== this.id || !this.running) return;
    if (this.failures) this.hooks.onTrouble(null);
    this.failures = 0;

    if (!how && (status.completed === true || status.phase === "error")) {
      // The scan is writing its end: its state follows at once.
      this._schedule(ENDING_POLL_MS);
      return;
    }
    this.last = this._received(status);
    this.hooks.onStatus(status);
    if (how) this._end(status, how, undefined, entry);
    else this._schedule();
  }

  // Marks the reply with where its results start and counts them in.
  _received(status) {
    const results = Array.isArray(status.results) ? status.results : [];
    status.first = this.received;
    this.received += results.length;
    // A scan carried on from a checkpoint drops the matches after it.
    if (Number.isInteger(status.matches) && status.matches < this.received) this.received = status.matches;
    return status;
  }

  _end(status, how, err, entry) {
    clearTimeout(this.timer);
    this.running = false;
    this.hooks.onEnd(status, how, err, entry);
  }
}
