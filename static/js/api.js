// The service's JSON API. Every call resolves with the parsed reply or
// rejects with an ApiError carrying the HTTP status and, for the service's
// own refusals, the text of its "error" key.

export class ApiError extends Error {
  constructor({ status = 0, code = null, offline = false } = {}) {
    super(code || (offline ? "offline" : `HTTP ${status}`));
    this.status = status; // 0 when the service could not be reached
    this.code = code; // the service's "error" text, or null
    this.offline = offline;
  }
}

async function call(method, url, { json, form, signal } = {}) {
  const init = { method, signal, headers: { Accept: "application/json" }, cache: "no-store" };
  if (json !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(json);
  } else if (form !== undefined) {
    init.body = form;
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw new ApiError({ offline: true });
  }
  const type = res.headers.get("Content-Type") || "";
  let data = null;
  if (type.includes("json")) {
    try {
      data = await res.json();
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const code = data && typeof data.error === "string" ? data.error : null;
    throw new ApiError({ status: res.status, code });
  }
  if (data === null || typeof data !== "object") throw new ApiError({ status: res.status });
  return data;
}

const seg = (id) => encodeURIComponent(String(id));

export const api = {
  upload(file) {
    const form = new FormData();
    form.append("image", file, file.name);
    return call("POST", "/upload", { form });
  },
  estimate(payload, signal) {
    return call("POST", "/estimate", { json: payload, signal });
  },
  scan(payload) {
    return call("POST", "/scan", { json: payload });
  },
  // The scan's progress with its results from index `since` on (all of them
  // without it), at most `limit` of them when given; the reply's results
  // start there.
  status(id, since = 0, limit = undefined) {
    const query = [since > 0 ? `since=${since}` : "", limit !== undefined ? `limit=${limit}` : ""].filter(Boolean).join("&");
    return call("GET", `/status/${seg(id)}${query ? `?${query}` : ""}`);
  },
  // The candidates the scan scored, in sweep order from index `since`, a
  // page at a time: {seen, next, total, complete}.
  seen(id, since = 0) {
    return call("GET", `/scans/${seg(id)}/seen?since=${since}`);
  },
  cancel(id) {
    return call("POST", `/cancel/${seg(id)}`);
  },
  scans() {
    return call("GET", "/scans");
  },
  // One scan's line of the list, with its state: "running", "done",
  // "cancelled", "failed" or "interrupted".
  scanEntry(id) {
    return call("GET", `/scans/${seg(id)}`);
  },
  deleteScan(id) {
    return call("DELETE", `/scans/${seg(id)}`);
  },
  // The key goes in the body only when the mode needs one.
  resume(id, apiKey) {
    return call("POST", `/resume/${seg(id)}`, { json: apiKey === undefined ? {} : { api_key: apiKey } });
  },
  // Match n (0-based, in the order of the status results): its picture and
  // the correspondences behind its geometry score.
  matchImageUrl(id, n) {
    return `/match-image/${seg(id)}/${seg(n)}`;
  },
  // The scan's photo as uploaded; 404 once the upload folder no longer has it.
  referenceUrl(id) {
    return `/reference/${seg(id)}`;
  },
  matchDetail(id, n) {
    return call("GET", `/match-detail/${seg(id)}/${seg(n)}`);
  },
  // CSV without a query, as the route has always answered it.
  exportUrl(id, format = "csv") {
    return format === "csv" ? `/export/${seg(id)}` : `/export/${seg(id)}?format=${encodeURIComponent(format)}`;
  },
  // Every scored candidate as GeoJSON.
  seenExportUrl(id) {
    return `/export/${seg(id)}?format=geojson&seen=1`;
  },
};
