// One scan at a time from this page: start it, poll its status about once a
// second until it has ended, and cancel it on request.

import { api } from "./api.js";

const POLL_MS = 1000;
// After a cancel, a scan that stops in the middle of a pass simply stops
// changing; this many identical replies in a row mean it has ended.
const STILL_POLLS_AFTER_CANCEL = 2;
const MAX_POLL_FAILURES = 30;
// Without a cancel from this page, this many identical replies in a row make
// the runner ask whether the scan still runs.
const STILL_POLLS_TO_ASK = 3;

export class ScanRunner {
  // hooks: onStatus(status), onEnd(status, how) with how "completed",
  // "error", "cancelled", "interrupted" or "lost", onTrouble(err | null)
  // while polls fail, and stopped(id) resolving with how a scan that no
  // longer changes has ended, or null while it still runs.
  constructor(hooks) {
    this.hooks = hooks;
    this.id = null;
    this.running = false;
    this.cancelRequested = false;
    this.timer = 0;
    this.last = null;
    this.stillCount = 0;
    this.failures = 0;
  }

  async start(payload) {
    const reply = await api.scan(payload);
    const id = reply.scan_id;
    if (typeof id !== "string" || !id) throw new Error("The service did not answer a scan id.");
    this.follow(id);
    return id;
  }

  // Polls a scan that is already running (reopened, or resumed).
  follow(id) {
    clearTimeout(this.timer);
    this.id = id;
    this.running = true;
    this.cancelRequested = false;
    this.last = null;
    this.stillCount = 0;
    this.failures = 0;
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

  _schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this._poll(), POLL_MS);
  }

  async _poll() {
    if (!this.running) return;
    const id = this.id;
    let status;
    try {
      status = await api.status(id);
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

    const signature = JSON.stringify(status);
    const unchanged = this.last !== null && signature === this.lastSignature;
    this.last = status;
    this.lastSignature = signature;
    this.hooks.onStatus(status);

    if (status.completed === true) this._end(status, this.cancelRequested ? "cancelled" : "completed");
    else if (status.phase === "error") this._end(status, "error");
    else if (this.cancelRequested && unchanged && ++this.stillCount >= STILL_POLLS_AFTER_CANCEL) this._end(status, "cancelled");
    else if (!this.cancelRequested && unchanged && ++this.stillCount >= STILL_POLLS_TO_ASK && this.hooks.stopped) {
      // A scan that stopped without finishing (cancelled from another
      // page, or the service restarted) only stops changing: ask the list.
      this.stillCount = 0;
      const how = await this.hooks.stopped(id).catch(() => null);
      if (id !== this.id || !this.running) return;
      if (how) this._end(status, how);
      else this._schedule();
    } else {
      if (!unchanged) this.stillCount = 0;
      this._schedule();
    }
  }

  _end(status, how, err) {
    clearTimeout(this.timer);
    this.running = false;
    this.hooks.onEnd(status, how, err);
  }
}
