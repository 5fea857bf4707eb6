// The Quillmer page end to end in Chromium, against the real service.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { GEOCODER_HOST, PHOTOS, TILE_HOST, screenshot, startBrowser, startService } from "./harness.mjs";
import { DEMO } from "./scenario.mjs";

let service;
let browser;

before(async () => {
  service = await startService();
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// A page with its trouble recorded: uncaught errors, console errors other
// than the blocked map tiles, and every request that left for another host.
async function openPage({ width, height } = {}) {
  const page = await browser.context.newPage();
  if (width) await page.setViewportSize({ width, height });
  const trouble = { errors: [], foreign: [], requests: [] };
  page.on("pageerror", (err) => trouble.errors.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    const url = msg.location().url || "";
    if (url.includes(TILE_HOST) || url.includes(GEOCODER_HOST) || /ERR_INTERNET_DISCONNECTED/.test(text)) return;
    // Refusals the page asked for on purpose show up as failed loads.
    if (/status of (400|404|409|500)/.test(text)) return;
    trouble.errors.push(`console: ${text}`);
  });
  page.on("request", (req) => {
    const url = new URL(req.url());
    trouble.requests.push(req);
    if (url.origin !== service.baseUrl && url.host !== TILE_HOST && url.host !== GEOCODER_HOST && url.protocol !== "blob:" && url.protocol !== "data:") {
      trouble.foreign.push(req.url());
    }
  });
  await page.goto(`${service.baseUrl}/`);
  await page.waitForFunction(() => window.quillmer && window.quillmer.map);
  page.trouble = trouble;
  return page;
}

function assertNoTrouble(page) {
  assert.deepEqual(page.trouble.errors, [], "the page logged errors");
  assert.deepEqual(page.trouble.foreign, [], "the page loaded something from another host");
}

async function uploadPhoto(page, file) {
  await page.getByLabel("Choose a photo").setInputFiles(file);
}

async function typeBox(page, box) {
  for (const key of ["north", "south", "west", "east"]) {
    await page.getByLabel(key[0].toUpperCase() + key.slice(1), { exact: true }).fill(String(box[key]));
  }
  await page.getByLabel("East", { exact: true }).press("Tab");
}

async function chooseMode(page, name) {
  await page.getByRole("radio", { name }).check();
}

// Presses Start (confirming a large scan when asked) and answers the scan
// request body as sent and the scan id.
async function startScan(page, { confirm = false } = {}) {
  const sent = page.waitForRequest((r) => r.url().endsWith("/scan") && r.method() === "POST");
  const reply = page.waitForResponse((r) => r.url().endsWith("/scan") && r.request().method() === "POST");
  await page.getByRole("button", { name: "Start scan" }).click();
  if (confirm) {
    const dialog = page.getByRole("dialog", { name: "Start a large scan?" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Start anyway" }).click();
  }
  const request = await sent;
  const body = request.postData();
  const id = (await (await reply).json()).scan_id;
  return { raw: body, body: JSON.parse(body), id };
}

const pill = (page) => page.locator("#phase-pill");
const rows = (page) => page.locator("#results-body tr");

// Matches shown on the map: single markers plus the sizes of the groups
// that hold the others.
async function shownMatches(page) {
  const single = await page.locator("path.match-marker").count();
  const grouped = (await page.locator(".match-cluster span").allTextContents()).reduce((a, t) => a + Number(t), 0);
  return single + grouped;
}

// The page's own modules, for checks of pure functions over a table.
async function pageModule(page, name) {
  return page.evaluateHandle((n) => import(`/static/js/${n}.js`), name);
}

// A stand-in for the Nominatim geocoder: answers every search with `places`
// (or fails as offline) and records the searches.
async function standInGeocoder(page, places) {
  const asked = [];
  let offline = false;
  await page.route(`https://${GEOCODER_HOST}/**`, (route) => {
    asked.push(new URL(route.request().url()));
    if (offline) return route.abort("internetdisconnected");
    return route.fulfill({ status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify(places) });
  });
  return { asked, goOffline: () => (offline = true) };
}

const EIFFEL = {
  lat: "48.8582599",
  lon: "2.2945006",
  display_name: "Tour Eiffel, Avenue Anatole France, Paris, France",
  boundingbox: ["48.8574753", "48.8590453", "2.2933119", "2.2956897"],
};

async function mapCentre(page) {
  return page.evaluate(() => {
    const c = window.quillmer.map.getCenter();
    return { lat: c.lat, lng: c.lng, zoom: window.quillmer.map.getZoom() };
  });
}

// A request of the test's own to the service, on a connection of its own:
// a pooled connection left idle could be closed by the service's deadline
// just as the request goes out on it.
function serviceRequest(method, route) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${service.baseUrl}${route}`, { method, agent: false }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"] || "", json: () => JSON.parse(body) }));
    });
    req.on("error", reject);
    req.end();
  });
}

// Whether this build deletes scans: the route answers an unknown id with
// the service's JSON refusal, a missing route with the plain error page.
async function canDelete() {
  const res = await serviceRequest("DELETE", "/scans/00000000");
  return res.status === 404 && res.type.includes("json");
}

// The reference photo and the candidate picture of match n shown in `where`
// (a popup or the side-by-side view), each loaded; the candidate from the
// service's route, as a JPEG no larger than 320 px.
async function assertPicturesLoaded(where, scanId, n) {
  const ref = where.getByRole("img", { name: "Your reference photo" });
  const cand = where.getByRole("img", { name: /candidate image/i });
  for (const img of [ref, cand]) {
    await img.waitFor();
    await img.evaluate((el) => (el.complete && el.naturalWidth > 0 ? null : new Promise((ok) => el.addEventListener("load", ok, { once: true }))));
    assert.ok(await img.evaluate((el) => el.naturalWidth > 0), "picture loaded");
  }
  assert.match(await ref.getAttribute("src"), /^blob:/);
  assert.equal(new URL(await cand.evaluate((el) => el.src)).pathname, `/match-image/${scanId}/${n}`);
  const [w, h] = await cand.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
  assert.ok(Math.max(w, h) <= 320, `${w} × ${h}`);
}

// The open popup's box on the page, for a screenshot of it alone.
async function popupClip(page) {
  const box = await page.locator(".leaflet-popup").boundingBox();
  return { x: Math.max(0, box.x - 8), y: Math.max(0, box.y - 8), width: box.width + 16, height: box.height + 16 };
}

async function statusOf(id) {
  return (await serviceRequest("GET", `/status/${id}`)).json();
}

describe("page", () => {
  test("loads from the service alone, works without map tiles, labels its controls", async () => {
    const page = await openPage();
    await page.locator("#map-note").waitFor({ state: "visible" });
    for (const label of ["North", "South", "West", "East", "Match threshold", "Mapillary access token"]) {
      assert.equal(await page.getByLabel(label, { exact: true }).count(), 1, `one control labelled ${label}`);
    }
    assert.equal(await page.getByRole("button", { name: "Start scan" }).isDisabled(), true);
    // The whole page is reachable from the keyboard: the skip link comes first.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.className), "skip-link");
    assertNoTrouble(page);
    await page.close();
  });

  test("refused uploads are explained in plain words", async () => {
    const page = await openPage();
    const uploads = () => page.trouble.requests.filter((r) => r.url().endsWith("/upload")).length;
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const cases = [
      // Not an image by its first bytes, whatever its name: refused here.
      { name: "notes.txt", content: Buffer.from("hello"), says: "isn't a JPEG, PNG, WebP or BMP image", sent: false },
      { name: "photo.jpg", content: Buffer.from("GIF89a\x01\x00"), says: "isn't a JPEG, PNG, WebP or BMP image", sent: false },
      { name: "empty.png", content: Buffer.alloc(0), says: "isn't a JPEG, PNG, WebP or BMP image", sent: false },
      // Looks like a PNG but is not one: only the service can tell.
      { name: "broken.png", content: Buffer.concat([png, Buffer.from("not really")]), says: "couldn't read this file as an image", sent: true },
    ];
    for (const c of cases) {
      const before = uploads();
      await uploadPhoto(page, { name: c.name, mimeType: "application/octet-stream", buffer: c.content });
      const alert = page.locator("#photo-error");
      await alert.waitFor({ state: "visible" });
      await page.waitForFunction(() => !document.querySelector("#photo-info").textContent.startsWith("Uploading"));
      assert.match(await alert.textContent(), new RegExp(c.says), c.name);
      assert.equal(uploads() - before, c.sent ? 1 : 0, `${c.name} uploaded?`);
      assert.equal(await page.locator("#photo-name").count(), 0);
    }
    // The first bytes the page goes by, as a table.
    const upload = await pageModule(page, "upload");
    const kinds = await page.evaluate((m) => [
      [0xff, 0xd8, 0xff, 0xe0], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50],
      [0x42, 0x4d, 0x36], [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45], [0x47, 0x49, 0x46, 0x38], [0xff, 0xd8], [],
    ].map((b) => m.sniffImage(new Uint8Array(b))), upload);
    assert.deepEqual(kinds, ["jpeg", "png", "webp", "bmp", null, null, null, null]);

    // A good photo afterwards clears the refusal and reports its size.
    await uploadPhoto(page, path.join(PHOTOS, "match_256.jpg"));
    await page.locator("#photo-name").waitFor();
    assert.match(await page.locator("#photo-name").textContent(), /^[0-9a-f]{8}\.jpg$/);
    assert.match(await page.locator("#photo-size").textContent(), /^\d+ × \d+ px$/);
    assert.equal(await page.locator("#photo-error").isHidden(), true);
    await page.close();
  });

  test("the box drawn on the map, its handles and the bound fields stay in step", async () => {
    const page = await openPage();
    assert.equal(await page.getByRole("button", { name: "Draw box" }).count(), 1, "one Draw button");
    await page.getByRole("button", { name: "Draw box" }).click();
    const map = await page.locator("#map").boundingBox();
    const x0 = map.x + map.width * 0.4;
    const y0 = map.y + map.height * 0.35;
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x0 + 120, y0 + 90, { steps: 6 });
    // The size shows while the pointer is still down.
    assert.match(await page.locator(".size-tip").textContent(), / × /);
    assert.match(await page.locator("#box-size").textContent(), /wide × .* high/);
    await page.mouse.up();
    await page.locator(".size-tip").waitFor({ state: "detached" });
    const fields = async () => {
      const out = {};
      for (const k of ["south", "west", "north", "east"]) out[k] = Number(await page.locator(`#${k}`).inputValue());
      return out;
    };
    const drawn = await fields();
    assert.ok(drawn.south < drawn.north && drawn.west < drawn.east, JSON.stringify(drawn));
    assert.deepEqual(await page.evaluate(() => window.quillmer.box.getBounds()), drawn);
    assert.match(await page.locator("#box-size").textContent(), /wide × .* high · .*(km²|m²)/);
    assert.equal(await page.getByRole("button", { name: "Draw box" }).first().getAttribute("aria-pressed"), "false");

    // Dragging the north-east corner moves north and east only.
    const handle = await page.locator(".box-handle.corner-ne").boundingBox();
    await page.mouse.move(handle.x + 7, handle.y + 7);
    await page.mouse.down();
    await page.mouse.move(handle.x + 47, handle.y - 33, { steps: 5 });
    await page.mouse.up();
    const resized = await fields();
    assert.equal(resized.south, drawn.south);
    assert.equal(resized.west, drawn.west);
    assert.ok(resized.north > drawn.north && resized.east > drawn.east);

    // Undo takes the resize back; Clear empties, and Undo brings it back.
    await page.getByRole("button", { name: "Undo" }).click();
    assert.deepEqual(await fields(), drawn);
    await page.getByRole("button", { name: "Clear" }).click();
    assert.equal(await page.evaluate(() => window.quillmer.box.getBounds()), null);
    assert.equal(await page.locator("#north").inputValue(), "");
    await page.getByRole("button", { name: "Undo" }).click();
    assert.deepEqual(await fields(), drawn);

    // Typed bounds move the box; typed quickly twice over, the map still
    // ends up showing the last box (no fit lost to a running zoom).
    await typeBox(page, { south: -33.87, west: 151.2, north: -33.85, east: 151.22 });
    await typeBox(page, { south: 48.85, west: 2.28, north: 48.87, east: 2.31 });
    assert.deepEqual(await page.evaluate(() => window.quillmer.box.getBounds()), { south: 48.85, west: 2.28, north: 48.87, east: 2.31 });
    await page.waitForFunction(() => {
      const m = window.quillmer.map;
      return !m._animatingZoom && m.getBounds().contains([[48.85, 2.28], [48.87, 2.31]]) && m.getZoom() >= 12;
    }, null, { timeout: 5000 });
    await page.getByLabel("South", { exact: true }).fill("49");
    await page.getByLabel("South", { exact: true }).press("Tab");
    assert.match(await page.locator("#bounds-error").textContent(), /South must lie below north/);
    assert.equal(await page.evaluate(() => window.quillmer.box.getBounds()), null);
    assertNoTrouble(page);
    await page.close();
  });

  test("the box can be drawn and moved from the keyboard", async () => {
    const page = await openPage();
    await page.getByRole("button", { name: "Draw box" }).focus();
    await page.keyboard.press("Enter");
    // A box over the middle of the view, its south-east corner in hand.
    const placed = await page.evaluate(() => window.quillmer.box.getBounds());
    assert.ok(placed && placed.south < placed.north && placed.west < placed.east);
    assert.match(await page.evaluate(() => document.activeElement.className), /corner-se/);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, "none", "the focused corner shows its focus");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+ArrowDown");
    const resized = await page.evaluate(() => window.quillmer.box.getBounds());
    assert.ok(resized.east > placed.east && resized.south < placed.south, JSON.stringify(resized));
    assert.equal(resized.north, placed.north);
    assert.equal(resized.west, placed.west);
    assert.equal(Number(await page.locator("#east").inputValue()), resized.east, "the fields follow");
    // The centre handle moves the whole box.
    await page.getByRole("button", { name: "Centre of the box" }).focus();
    await page.keyboard.press("ArrowUp");
    const moved = await page.evaluate(() => window.quillmer.box.getBounds());
    assert.ok(moved.north > resized.north && moved.south > resized.south);
    assert.ok(Math.abs(moved.west - resized.west) < 1e-6 && Math.abs(moved.east - resized.east) < 1e-6);
    await page.getByRole("button", { name: "Undo" }).click();
    assert.deepEqual(await page.evaluate(() => window.quillmer.box.getBounds()), resized);
    assertNoTrouble(page);
    await page.close();
  });

  test("finds places by name through the geocoder, by coordinates and by map links", async () => {
    const page = await openPage();
    const geocoder = await standInGeocoder(page, [EIFFEL, { lat: "45.0", lon: "4.0", display_name: "Eiffel, elsewhere" }]);
    const input = page.getByLabel("Find a place");
    // Typing asks nothing; one submitted search is one request.
    await input.pressSequentially("Eiffel Tower", { delay: 15 });
    assert.equal(geocoder.asked.length, 0);
    await input.press("Enter");
    await page.locator("#place-list button").first().waitFor();
    assert.equal(geocoder.asked.length, 1);
    assert.equal(geocoder.asked[0].searchParams.get("q"), "Eiffel Tower");
    assert.equal(geocoder.asked[0].searchParams.get("format"), "jsonv2");
    assert.equal(await page.locator("#place-list button").count(), 2);
    const there = await mapCentre(page);
    assert.ok(Math.abs(there.lat - 48.8583) < 0.002 && Math.abs(there.lng - 2.2945) < 0.002 && there.zoom >= 15, JSON.stringify(there));
    assert.match(await page.locator("#place-credit").textContent(), /Nominatim.*OpenStreetMap/);
    assert.equal(await page.locator("#place-credit").isVisible(), true);
    // Another result goes to its own place.
    await page.getByRole("button", { name: "Eiffel, elsewhere" }).click();
    assert.ok(Math.abs((await mapCentre(page)).lat - 45) < 0.001);

    // Positions in the text itself never reach the geocoder.
    const direct = [
      ["48.857, 2.295", 48.857, 2.295, null],
      ["https://www.google.com/maps/@-33.8568,151.2153,15z", -33.8568, 151.2153, 15],
      ["https://www.openstreetmap.org/#map=17/51.5007/-0.1246", 51.5007, -0.1246, 17],
    ];
    for (const [text, lat, lng, zoom] of direct) {
      await input.fill(text);
      await input.press("Enter");
      const c = await mapCentre(page);
      assert.ok(Math.abs(c.lat - lat) < 1e-4 && Math.abs(c.lng - lng) < 1e-4, `${text}: ${JSON.stringify(c)}`);
      if (zoom) assert.equal(c.zoom, zoom, text);
    }
    assert.equal(geocoder.asked.length, 1);
    const place = await pageModule(page, "place");
    const parsed = await page.evaluate((m) => [
      "48.857 2.295", "48.857° N, 2.295° E", "33.9 S 151.2 E", "-33.9;151.2", "48,857 2,295",
      "https://www.google.com/maps/search/?api=1&query=47.5951518,-122.3316393",
      "https://www.openstreetmap.org/?mlat=51.5&mlon=-0.12#map=15/51.5/-0.12",
      "https://www.bing.com/maps?cp=47.6~-122.3&lvl=11", "geo:37.786971,-122.399677",
      "Paris", "10 Downing Street", "91, 10", "https://example.com/nothing",
    ].map((t) => { const p = m.parsePlace(t); return p && [p.lat, p.lng]; }), place);
    assert.deepEqual(parsed, [
      [48.857, 2.295], [48.857, 2.295], [-33.9, 151.2], [-33.9, 151.2], [48.857, 2.295],
      [47.5951518, -122.3316393], [51.5, -0.12], [47.6, -122.3], [37.786971, -122.399677],
      null, null, null, null,
    ]);

    // Offline: said plainly, with what still works.
    geocoder.goOffline();
    await input.fill("Louvre");
    await input.press("Enter");
    await page.locator("#place-status.error").waitFor();
    assert.match(await page.locator("#place-status").textContent(), /can't be reached.*48\.857, 2\.295/);
    assert.equal(geocoder.asked.length, 2);
    assertNoTrouble(page);
    await page.close();
  });

  test("each mode shows its own fields and a live estimate sent with JSON numbers", async () => {
    const page = await openPage();
    await typeBox(page, DEMO.box);
    const modes = [
      { name: "Mapillary", mode: "mapillary", shows: ["Mapillary access token"], hides: ["Coarse spacing", "Tile source"], says: /images, roughly/, key: "Mapillary access token" },
      // 132 grid points, at most 49 fine points of 8 views round each one.
      { name: "Street View", mode: "google", shows: ["Google API key", "Coarse spacing", "Fine spacing", "Fine radius", "Coarse headings", "Fine headings"], hides: ["Tile source"], says: /to pay for the expected .*Fine images0 – 51,744, about/, key: "Google API key" },
      { name: "Baidu", mode: "baidu", shows: ["Baidu Maps key (AK)", "Coarse spacing"], hides: ["Coarse headings", "Tile source"], says: /coarse images to fetch \(expected\).*Fine images0 – 51,744/, key: "Baidu Maps key (AK)" },
      // 9 coarse tiles, 256 fine tiles below each: 0 to 2,304 fine tiles.
      { name: "Satellite", mode: "satellite", shows: ["Tile source", "Coarse zoom", "Fine zoom"], hides: ["Coarse spacing", "Google API key"], says: /coarse tiles to fetch.*Fine tiles0 – 2,304In all9 – 2,313.*0 to 2,304 tiles: 256 tiles for each coarse candidate/, key: null },
    ];
    for (const m of modes) {
      const sent = page.waitForRequest((r) => r.url().endsWith("/estimate") && JSON.parse(r.postData()).mode === m.mode);
      await chooseMode(page, m.name);
      const body = JSON.parse((await sent).postData());
      assert.deepEqual(body.bounds, DEMO.box);
      assert.equal("api_key" in body, false, "the key never goes to the estimate");
      assert.equal("threshold" in body, false, "nor what the estimate does not use");
      for (const label of m.shows) assert.equal(await page.getByLabel(label).isVisible(), true, `${m.name} shows ${label}`);
      for (const label of m.hides) assert.equal(await page.getByLabel(label).isVisible(), false, `${m.name} hides ${label}`);
      await page.locator("#estimate:not(.stale)").waitFor();
      assert.match(await page.locator("#estimate").textContent(), m.says);
      // A mode that needs a key says so by Start until one is typed.
      const note = page.locator("#key-needed");
      if (m.key) {
        assert.match(await note.textContent(), new RegExp(`needs your ${m.key.replace(/[()]/g, "\\$&")}`));
        assert.equal(await note.isVisible(), true);
      } else {
        assert.equal(await note.isHidden(), true);
      }
    }
    // Street View: cost and free share up front; a change re-estimates.
    await chooseMode(page, "Street View");
    await page.locator("#est-cost").waitFor();
    // What is paid, and what the allowance covers, in so many words.
    assert.equal(await page.locator("#est-cost").textContent(), "$0.00");
    assert.match(await page.locator("#est-cost-words").textContent(), /All of them fit in Google's free monthly allowance of 28,571 images \(list price \$[\d,]+\.\d\d\)/);
    assert.match(await page.locator("#est-free").textContent(), /^[\d.]+ %$/);
    await page.getByLabel("Google API key").fill("k");
    assert.equal(await page.locator("#key-needed").isHidden(), true);
    const again = page.waitForRequest((r) => r.url().endsWith("/estimate") && JSON.parse(r.postData()).coarse_spacing === 150);
    await page.getByLabel("Coarse spacing").fill("150");
    const raw = (await again).postData();
    assert.match(raw, /"coarse_spacing":150[,}]/);
    assert.match(raw, /"coarse_headings":\[0,90,180,270\]/);
    // A value the scan would refuse is caught before it is sent.
    await page.getByLabel("Coarse spacing").fill("0");
    await page.getByLabel("Coarse spacing").press("Tab");
    assert.match(await page.locator("#params-error").textContent(), /Coarse spacing must be above 0/);
    assert.equal(await page.getByRole("button", { name: "Start scan" }).isDisabled(), true);
    assertNoTrouble(page);
    await page.close();
  });
});

describe("where scores rise", () => {
  test("the line names a direction only for a clear shift of the best scores", async () => {
    const page = await openPage();
    const seen = await pageModule(page, "seen");
    const said = await page.evaluate((m) => {
      const box = { south: 48.85, west: 2.28, north: 48.87, east: 2.31 };
      let state = 12345;
      const noise = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5) * 2;
      // A grid of points over the box, scored by `score(u, v)` (u west to
      // east, v south to north, each 0 to 1).
      const grid = (side, score) => {
        const items = [];
        for (let i = 0; i < side; i += 1)
          for (let j = 0; j < side; j += 1) {
            const u = (i + 0.5) / side;
            const v = (j + 0.5) / side;
            items.push([box.south + v * (box.north - box.south), box.west + u * (box.east - box.west), Math.round(score(u, v) * 10) / 10]);
          }
        return items;
      };
      return {
        gradient: m.scoreTrend(grid(20, (u, v) => 40 + 15 * (u + v) + 8 * noise()), box),
        spot: m.scoreTrend(grid(20, (u, v) => 45 + 40 * Math.exp(-((u - 0.1) ** 2 + (v - 0.5) ** 2) / 0.02) + 5 * noise()), box),
        noise: m.scoreTrend(grid(20, () => 50 + 20 * noise()), box),
        faint: m.scoreTrend(grid(20, (u) => 50 + 2 * u + 20 * noise()), box),
        few: m.scoreTrend(grid(7, (u, v) => 40 + 15 * (u + v)), box),
        level: m.scoreTrend(grid(20, () => 50), box),
      };
    }, seen);
    assert.deepEqual(said, { gradient: "north-east", spot: "west", noise: null, faint: null, few: null, level: null });
    await page.close();
  });
});

describe("a big scan", () => {
  test("opens in parts: the table shows a window, the map every match, the scored candidates once the matches are shown", async () => {
    const page = await openPage();
    // A stored scan of the service's answers, made up here: more matches
    // than two parts, on a grid round the map's centre.
    const id = "b16b16b1";
    const n = 6000;
    const centre = await mapCentre(page);
    const results = Array.from({ length: n }, (_, i) => ({
      lat: centre.lat + ((i % 100) - 50) * 2e-4,
      lng: centre.lng + (Math.floor(i / 100) - 30) * 2e-4,
      score: 50 + ((i * 37) % 50),
      scores: { phash: 60, ssim: 55 },
      phase: "fine",
    }));
    const asked = [];
    let mappedWhenSeenAsked = null;
    await page.route(
      (url) => url.pathname === `/status/${id}`,
      (route) => {
        const q = new URL(route.request().url()).searchParams;
        const since = Number(q.get("since") || 0);
        const limit = Number(q.get("limit") || n);
        asked.push(`status ${since} ${limit}`);
        const status = { scan_id: id, mode: "satellite", phase: "done", running: false, completed: true, scanned: 9, total_points: 9, total_fine_points: 0 };
        return route.fulfill({ json: { ...status, matches: n, first: since, results: results.slice(since, since + limit) } });
      },
    );
    await page.route(
      (url) => url.pathname === `/scans/${id}/seen`,
      async (route) => {
        const since = Number(new URL(route.request().url()).searchParams.get("since") || 0);
        asked.push(`seen ${since}`);
        if (mappedWhenSeenAsked === null) mappedWhenSeenAsked = await page.evaluate(() => window.quillmer.results.layer.getLayers().length);
        const seen = results.slice(since, since + 5000).map((r) => [r.lat, r.lng, r.score]);
        return route.fulfill({ json: { seen, next: since + seen.length, total: n, complete: true } });
      },
    );
    await page.evaluate((scan) => (location.hash = `#scan=${scan}`), id);
    await page.waitForFunction((count) => window.quillmer.seen.count === count && window.quillmer.seen.drawn > 0, n);

    assert.deepEqual(asked, ["status 0 4000", "status 4000 4000", "seen 0", "seen 5000"]);
    assert.equal(mappedWhenSeenAsked, n, "every match on the map before the scored candidates are asked for");
    assert.equal(await page.locator("#results-count").textContent(), "6,000");
    const shown = await rows(page).count();
    assert.ok(shown > 20 && shown < 200, `${shown} rows in the table`);
    // Highest score first; the window follows the scroll to the end.
    assert.match(await rows(page).nth(0).textContent(), /99\.0 %/);
    await page.locator("#table-wrap").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction(() => [...document.querySelectorAll("#results-body tr:not(.spacer)")].some((tr) => /50\.0 %/.test(tr.textContent)));
    // The grid lies well inside the view: its groups hold every match.
    assert.equal(await shownMatches(page), n);
    assertNoTrouble(page);
    await page.close();
  });
});

describe("scans", () => {
  test("a satellite scan runs to the end with markers, rows, popups and exports", async () => {
    const page = await openPage();
    await standInGeocoder(page, [{ lat: "48.8615", lon: "2.2893", display_name: "Trocadéro, Paris", boundingbox: ["48.85", "48.87", "2.28", "2.31"] }]);
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    // The user finds the place by name first, then gives the box.
    await page.getByLabel("Find a place").fill("Trocadéro");
    await page.getByLabel("Find a place").press("Enter");
    await page.locator("#place-list button").first().waitFor();
    assert.ok(await page.evaluate(() => window.quillmer.map.getBounds().contains([48.86, 2.29])));
    await typeBox(page, DEMO.box);
    await chooseMode(page, "Satellite");
    await page.getByLabel("Fine zoom").fill("16");
    await page.locator("#estimate:not(.stale) .est-big").waitFor();
    // 9 coarse tiles and up to 16 fine tiles below each.
    assert.match(await page.locator("#action-summary").textContent(), /^Ready · 9 to 153 tiles/);
    // Downloads in flight at the match limit are told of.
    assert.match(await page.locator("#est-parallel").textContent(), /^4 downloads at once: .* up to 3 downloads already under way/);
    // Four at a time by default; one here, so that the scan is slow enough
    // to be watched on its way.
    assert.equal(await page.getByLabel("Parallel downloads").inputValue(), "4");
    await page.locator("summary", { hasText: "Advanced" }).click();
    await page.getByLabel("Parallel downloads").fill("1");
    await page.locator("#estimate:not(.stale) .est-big").waitFor();
    assert.equal(await page.locator("#est-parallel").count(), 0);
    const scan = await startScan(page);
    // The list of places folds away; the geocoder's credit stays on the map.
    assert.equal(await page.locator("#place-panel").isHidden(), true);
    assert.match(await page.locator(".leaflet-control-attribution").textContent(), /Nominatim/);

    // Every setting goes out as a JSON number, integers as integers.
    assert.equal(scan.body.mode, "satellite");
    assert.equal(scan.body.source, "esri");
    // The geometry check is on by default.
    for (const [key, value] of Object.entries({ threshold: 55, w_phash: 30, w_ssim: 30, w_histogram: 20, w_template: 20, w_geometry: 50, rate_limit: 50, max_results: 200, parallel: 1, coarse_zoom: 14, fine_zoom: 16 })) {
      assert.match(scan.raw, new RegExp(`"${key}":${value}[,}]`), key);
    }
    assert.equal("api_key" in scan.body, false);
    assert.equal("coarse_spacing" in scan.body, false);
    assert.match(scan.id, /^[0-9a-f]{8}$/);

    await page.locator("#bar-first .num").filter({ hasText: /^[1-9]/ }).waitFor();
    // The swept part of the box is shaded as the scan moves; the whole scan
    // has one bar, and the bottom bar counts the whole scan too.
    await page.locator("path.swept-area").first().waitFor();
    await screenshot(page, "satellite-mid-scan");
    assert.match(await page.locator("#bar-whole .num").textContent(), /^\d+ %/);
    assert.match(await page.locator("#action-summary").textContent(), /Scanning… \d+ %/);
    // In the fine pass the whole-scan bar carries on from the coarse share
    // instead of starting again at 0.
    const until = Date.now() + 90000;
    while (!(await pill(page).textContent()).startsWith("Done") && Date.now() < until) {
      const [phase, whole] = await page.evaluate(() => [document.querySelector("#phase-pill").textContent, document.querySelector("#bar-whole .num").textContent]);
      if (phase === "Fine pass") {
        const s = await statusOf(scan.id);
        if (s.phase === "fine" && s.total_fine_points > 0) {
          assert.ok(parseInt(whole, 10) >= Math.floor((100 * s.total_points) / (s.total_points + s.total_fine_points)), whole);
        }
      }
      await page.waitForTimeout(200);
    }
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 90000 });
    await screenshot(page, "satellite-done");
    await screenshot(page, "swept-area");

    // Every tile the scan scored is drawn under the matches, and the
    // checkbox beside the legend hides and shows it.
    const seen = await (await serviceRequest("GET", `/scans/${scan.id}/seen`)).json();
    assert.equal(seen.complete, true);
    assert.ok(seen.total >= 9 && seen.total === seen.seen.length, `${seen.total} scored`);
    const layer = page.getByLabel("Scores of every candidate");
    await layer.waitFor();
    assert.equal(await layer.isChecked(), true);
    await page.waitForFunction((n) => window.quillmer.seen.count === n, seen.total);
    const painted = () =>
      page.evaluate(() => {
        const canvas = document.querySelector("canvas.seen-canvas");
        if (!canvas) return 0;
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 4) n += data[i] > 0 ? 1 : 0;
        return n;
      });
    assert.ok((await page.evaluate(() => window.quillmer.seen.drawn)) > 0);
    assert.ok((await painted()) > 1000, "the scored tiles are painted");
    await screenshot(page, "seen-layer");
    await layer.uncheck();
    assert.equal(await page.locator("canvas.seen-canvas").count(), 0);
    await layer.check();
    assert.ok((await painted()) > 1000, "painted again");
    // Nine coarse tiles and their children say nothing of a direction.
    assert.equal(await page.locator("#seen-trend").isHidden(), true);
    // On a wide window the panes scroll, never the page: the header stays.
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    const status = await statusOf(scan.id);
    assert.equal(status.completed, true);
    assert.equal(await page.locator("#bar-first .num").textContent(), `${status.scanned} / ${status.total_points}`);
    assert.equal(await page.locator("#results-count").textContent(), String(status.results.length));
    assert.equal(await rows(page).count(), status.results.length);
    assert.equal(await shownMatches(page), status.results.length);
    assert.ok(status.results.length >= 1, "the demo scene holds a satellite match");
    // The estimate has given way to the scan's own totals.
    const tiles = status.total_points + status.total_fine_points;
    assert.equal(await page.locator("#est-actual").textContent(), `${tiles.toLocaleString("en")} ${tiles === 1 ? "tile" : "tiles"} in this scan`);
    assert.match(await page.locator("#estimate").textContent(), new RegExp(`Coarse tiles${status.total_points}Fine tiles${status.total_fine_points || "none"}`));
    assert.equal(await page.locator("#bar-whole .num").textContent(), "100 %");
    const plan = await pageModule(page, "plan");
    const t = await page.evaluate(([m, b]) => m.coarseTiles(b, 14), [plan, DEMO.box]);
    assert.equal((t.x2 - t.x1 + 1) * (t.y2 - t.y1 + 1), status.total_points);
    assert.deepEqual([t.x1, t.y1, t.x2, t.y2], [8295, 5635, 8297, 5637]);
    // The coarse tiles, all swept, in at most two shapes.
    const swept = await page.locator("path.swept-area").count();
    assert.ok(swept >= 1 && swept <= 2, `${swept} swept shapes`);
    // Zoomed out, neighbouring matches are grouped with their number.
    await page.evaluate(() => window.quillmer.map.setView([48.86, 2.295], 11, { animate: false }));
    await page.waitForTimeout(300);
    assert.equal(await shownMatches(page), status.results.length);
    if (status.results.length > 1) assert.ok((await page.locator(".match-cluster").count()) >= 1, "grouped");
    await page.getByRole("button", { name: "Show box" }).click();
    await page.waitForTimeout(400);

    // Rows come sorted by score, highest first; the header flips the order.
    const scores = async () => (await page.locator("#results-body .score-cell").allTextContents()).map((t) => parseFloat(t));
    const desc = await scores();
    assert.deepEqual(desc, [...desc].sort((a, b) => b - a));
    await page.getByRole("button", { name: "Score" }).click();
    assert.deepEqual(await scores(), [...desc].sort((a, b) => a - b));
    await page.getByRole("button", { name: "Score" }).click();

    // Keyboard: focus the best row, Enter opens its popup on the map.
    const best = status.results.reduce((a, b) => (b.score > a.score ? b : a));
    await rows(page).first().focus();
    await page.keyboard.press("Enter");
    const popup = page.locator(".leaflet-popup-content");
    await popup.waitFor();
    await page.waitForTimeout(400); // let the popup finish fading in
    assert.match(await popup.textContent(), new RegExp(`${best.score.toFixed(1)} %`));
    const link = popup.getByRole("link", { name: "Google Maps" });
    assert.equal(await link.getAttribute("href"), best.gmaps);
    assert.match(await link.getAttribute("rel"), /noopener/);
    // The candidate's picture beside the reference photo, both loaded.
    const bestIndex = status.results.indexOf(best);
    await assertPicturesLoaded(popup, scan.id, bestIndex);
    await screenshot(page, "satellite-popup");
    await screenshot(page, "popup-with-picture", { clip: await popupClip(page) });

    // The larger side-by-side view: opened from the popup, the measures in
    // words, Escape closes it and the focus goes back to its button.
    await popup.getByRole("button", { name: "Compare side by side" }).focus();
    await page.keyboard.press("Enter");
    const view = page.getByRole("dialog", { name: /^Match \d+ · / });
    await view.waitFor();
    await assertPicturesLoaded(view, scan.id, bestIndex);
    const words = await view.locator("#compare-measures dt").allTextContents();
    assert.deepEqual(words, ["Overall outline (perceptual hash)", "Structure (SSIM)", "Colours (histogram)", "Details in place (template)", "Geometry: points that agree (local features)"]);
    await screenshot(page, "side-by-side");
    await page.keyboard.press("Escape");
    await view.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Compare side by side");
    // The same view from a row of the table, by the keyboard alone.
    await rows(page).first().focus();
    await page.keyboard.press("Tab"); // the row's map link
    await page.keyboard.press("Tab");
    const rowButton = await page.evaluate(() => document.activeElement.getAttribute("aria-label"));
    assert.match(rowButton, /^Compare match \d+ side by side$/);
    await page.keyboard.press("Enter");
    await view.waitFor();
    await assertPicturesLoaded(view, scan.id, bestIndex);
    await page.keyboard.press("Escape");
    await view.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), rowButton);

    // Export: the service's files under their own names, in three formats,
    // and every candidate the scan scored.
    const save = async (name) => {
      const downloading = page.waitForEvent("download");
      await page.getByRole("button", { name }).click();
      const download = await downloading;
      return { file: download.suggestedFilename(), text: fs.readFileSync(await download.path(), "utf8") };
    };
    const csv = await save("Export CSV");
    assert.equal(csv.file, `quillmer_${scan.id}.csv`);
    const lines = csv.text.split("\r\n");
    assert.equal(lines[0], "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Geometry,Link");
    assert.equal(lines.length, status.results.length + 2, "one row per match and a final CR LF");
    const geojson = await save("Export GeoJSON");
    assert.equal(geojson.file, `quillmer_${scan.id}.geojson`);
    const features = JSON.parse(geojson.text).features;
    assert.equal(features.length, status.results.length);
    assert.deepEqual(features[0].geometry.coordinates, [status.results[0].lng, status.results[0].lat]);
    assert.equal(features[0].properties.score, status.results[0].score);
    const kml = await save("Export KML");
    assert.equal(kml.file, `quillmer_${scan.id}.kml`);
    assert.equal(kml.text.split("<Placemark>").length - 1, status.results.length);
    const scored = await save("Export all candidates as GeoJSON");
    assert.equal(scored.file, `quillmer_${scan.id}_seen.geojson`);
    const candidates = JSON.parse(scored.text).features;
    assert.equal(candidates.length, seen.total);
    assert.equal(candidates[0].geometry.type, "Polygon");
    assert.equal(candidates[0].properties.score, seen.seen[0][4]);

    // A changed box clears the swept area.
    await page.getByLabel("North", { exact: true }).fill("48.871");
    await page.getByLabel("North", { exact: true }).press("Tab");
    assert.equal(await page.locator("path.swept-area").count(), 0);

    // Polling stopped with the scan.
    const polls = page.trouble.requests.filter((r) => r.url().includes("/status/")).length;
    await page.waitForTimeout(2200);
    assert.equal(page.trouble.requests.filter((r) => r.url().includes("/status/")).length, polls);
    assertNoTrouble(page);
    await page.close();
  });

  test("the geometry check sends its weight and the side-by-side view draws the points that agree", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.box);
    await chooseMode(page, "Satellite");
    await page.getByLabel("Fine zoom").fill("15");
    await page.locator("summary", { hasText: "Advanced" }).click();
    assert.equal(await page.getByLabel(/Geometry check/).isChecked(), true, "on by default");
    await page.locator("#estimate:not(.stale) .est-big").waitFor();
    const scan = await startScan(page);
    assert.equal(scan.body.w_geometry, 50);
    assert.match(scan.raw, /"w_geometry":50[,}]/);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 120000 });
    const status = await statusOf(scan.id);
    assert.ok(status.results.length >= 1, "the demo scene holds a satellite match");
    for (const r of status.results) assert.equal(typeof r.scores.geometry, "number");
    const best = status.results.reduce((a, b) => (b.scores.geometry > a.scores.geometry ? b : a));
    assert.ok(best.scores.geometry > 0, "the geometry measure found the place");

    // The match whose geometry scored best, from its row, then its popup.
    await page.getByRole("button", { name: "#" }).click(); // in the order found
    await rows(page).nth(status.results.indexOf(best)).focus();
    await page.keyboard.press("Enter");
    const popup = page.locator(".leaflet-popup-content");
    await popup.waitFor();
    assert.match(await popup.textContent(), /Geometry: points that agree/);
    await popup.getByRole("button", { name: "Compare side by side" }).click();
    const view = page.getByRole("dialog", { name: /^Match \d+ · / });
    await view.waitFor();
    const detail = (await serviceRequest("GET", `/match-detail/${scan.id}/${status.results.indexOf(best)}`)).json();
    assert.ok(detail.correspondences.length > 0);
    await page.waitForFunction((n) => document.querySelectorAll("#compare-lines line").length === n, detail.correspondences.length);
    assert.match(await view.locator("#compare-note").textContent(), new RegExp(`Lines join ${detail.correspondences.length} points`));
    assert.deepEqual((await view.locator("#compare-measures dt").allTextContents()).at(-1), "Geometry: points that agree (local features)");
    // Each line runs from the reference photo (left) to the candidate (right).
    const inside = await page.evaluate(() => {
      const stage = document.querySelector("#compare-stage").getBoundingClientRect();
      const ref = document.querySelector("#compare-ref").getBoundingClientRect();
      const cand = document.querySelector("#compare-cand").getBoundingClientRect();
      return [...document.querySelectorAll("#compare-lines line")].every((l) => {
        const x1 = stage.left + Number(l.getAttribute("x1")), x2 = stage.left + Number(l.getAttribute("x2"));
        return x1 >= ref.left - 1 && x1 <= ref.right + 1 && x2 >= cand.left - 1 && x2 <= cand.right + 1;
      });
    });
    assert.ok(inside, "lines join the two pictures");
    await screenshot(page, "side-by-side-geometry");
    await view.getByRole("button", { name: "Close" }).click();
    await view.waitFor({ state: "hidden" });
    assertNoTrouble(page);
    await page.close();
  });

  test("a part of the photo is framed by mouse and keys, sent with the scan and kept with it", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    const frame = page.getByRole("group", { name: "Part of the photo to match" });
    await frame.waitFor();
    const size = page.locator("#region-size");
    const whole = page.getByRole("button", { name: "Use the whole photo" });
    assert.equal(await size.textContent(), "Whole photo · 1024 × 768 px");
    assert.equal(await whole.isDisabled(), true);
    const pixels = async () => (/^(\d+) × (\d+) px$/.exec(await size.textContent()) || []).slice(1).map(Number);

    // A new frame dragged across the photo, then resized by a handle.
    await page.locator("#region-photo").evaluate((img) => (img.complete && img.naturalWidth > 0 ? null : new Promise((ok) => img.addEventListener("load", ok, { once: true }))));
    const photo = await page.locator("#region-photo").boundingBox();
    const at = (fx, fy) => [photo.x + photo.width * fx, photo.y + photo.height * fy];
    await page.mouse.move(...at(0.1, 0.1));
    await page.mouse.down();
    await page.mouse.move(...at(0.5, 0.4), { steps: 4 });
    await page.mouse.move(...at(0.9, 0.9), { steps: 4 });
    await page.mouse.up();
    let [w, h] = await pixels();
    assert.ok(Math.abs(w - 819) <= 8 && Math.abs(h - 614) <= 8, `${w} × ${h}`);
    assert.equal(await whole.isDisabled(), false);
    const handle = await page.locator(".region-handle.e").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(...at(0.7, 0.5), { steps: 4 });
    await page.mouse.up();
    const [w2, h2] = await pixels();
    assert.ok(Math.abs(w2 - 614) <= 8 && h2 === h, `${w2} × ${h2}`);
    await screenshot(page, "region-framed", { clip: await page.locator("#region").boundingBox() });

    // Back to the whole photo; then the frame set from the keyboard alone:
    // Shift + arrows resize it by a hundredth of the photo, arrows move it.
    await whole.click();
    assert.equal(await size.textContent(), "Whole photo · 1024 × 768 px");
    await frame.focus();
    for (let i = 0; i < 20; i++) await page.keyboard.press("Shift+ArrowLeft");
    for (let i = 0; i < 20; i++) await page.keyboard.press("Shift+ArrowUp");
    for (let i = 0; i < 10; i++) await page.keyboard.press("ArrowRight");
    for (let i = 0; i < 10; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await size.textContent(), "824 × 608 px");

    await typeBox(page, DEMO.box);
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    const scan = await startScan(page);
    const region = { x: 100 / 1024, y: 80 / 768, w: 824 / 1024, h: 608 / 768 };
    assert.deepEqual(scan.body.region, region);
    assert.equal(await frame.getAttribute("tabindex"), "-1", "the frame stays put while the scan runs");
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 60000 });
    const entry = (await serviceRequest("GET", `/scans/${scan.id}`)).json();
    assert.deepEqual(entry.region, region);
    const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
    await item.locator(".past-region").waitFor();
    assert.equal(await item.locator(".past-region").textContent(), "80 × 79 % of the photo");

    // The side-by-side view frames that part of the photo.
    const status = await statusOf(scan.id);
    assert.ok(status.results.length >= 1, "the framed part still finds the demo's place");
    await page.getByRole("button", { name: "Compare match 1 side by side" }).click();
    const view = page.getByRole("dialog", { name: /^Match 1 · / });
    await view.waitFor();
    await page.locator("#compare-lines rect.region-outline").waitFor();
    const [outline, ref] = await page.evaluate(() => [document.querySelector("#compare-lines rect.region-outline").getBoundingClientRect().toJSON(), document.querySelector("#compare-ref").getBoundingClientRect().toJSON()]);
    assert.ok(outline.left > ref.left && outline.right < ref.right && outline.width > ref.width / 2, JSON.stringify([outline, ref]));
    assert.equal(await view.locator("#compare-ref-caption").textContent(), "Your photo · the part matched, framed");
    await screenshot(page, "side-by-side-region");
    await view.getByRole("button", { name: "Close" }).click();
    assertNoTrouble(page);
    await page.close();

    // Opened by its address in a fresh page, the scan shows its photo framed the same way.
    const again = await openPage();
    await again.goto(`${service.baseUrl}/#scan=${scan.id}`);
    await again.locator("#photo-name").waitFor();
    assert.equal(await again.locator("#region-size").textContent(), "824 × 608 px");
    assertNoTrouble(again);
    await again.close();
  });

  test("a scan whose key the provider refuses stops at once, says so, and resumes with the right key", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.streetBox);
    await chooseMode(page, "Street View");
    await page.getByLabel("Google API key").fill("wrong-key");
    await page.locator("#est-cost").waitFor();
    const scan = await startScan(page);
    await pill(page).filter({ hasText: /^Stopped by an error$/ }).waitFor({ timeout: 30000 });
    assert.match(await page.locator("#scan-message").textContent(), /^The scan stopped: Google refused the API key: The provided API key is invalid\. Its matches are kept; Resume in Past scans/);
    // The list shows why beside Resume, and the dialog asks for a corrected key.
    const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
    await item.locator(".past-why").waitFor();
    assert.match(await item.locator(".past-why").textContent(), /^Google refused the API key/);
    await item.getByRole("button", { name: "Resume" }).click();
    const ask = page.getByRole("dialog", { name: "Resume this scan?" });
    await ask.waitFor();
    assert.match(await page.locator("#resume-text").textContent(), /^The provider refused the Google API key/);
    await ask.getByLabel("Google API key").fill(DEMO.key);
    await ask.getByRole("button", { name: "Resume" }).click();
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 90000 });
    const status = await statusOf(scan.id);
    assert.equal(status.completed, true);
    assert.equal(status.error, null);
    assert.ok(status.matches > 0, "the right key finds the place");
    await screenshot(page, "refused-key-resumed");
    assertNoTrouble(page);
    await page.close();
  });

  test("a Street View scan shows progress per pass and links that open safely", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.streetBox);
    await chooseMode(page, "Street View");
    assert.equal(await page.getByRole("button", { name: "Start scan" }).isDisabled(), true, "no key yet");
    await page.getByLabel("Google API key").fill(DEMO.key);
    // Fewer fine views keep the fine pass short.
    await page.getByLabel("Fine headings").fill("0, 90, 180, 270");
    await page.getByLabel("Fine radius").fill("60");
    await page.locator("#est-cost").waitFor();
    const scan = await startScan(page);
    assert.equal(scan.body.api_key, DEMO.key);
    assert.deepEqual(scan.body.coarse_headings, [0, 90, 180, 270]);
    assert.deepEqual(scan.body.fine_headings, [0, 90, 180, 270]);
    for (const [key, value] of Object.entries({ coarse_spacing: 200, fine_spacing: 30, fine_radius: 60, threshold: 55, rate_limit: 50 })) {
      assert.match(scan.raw, new RegExp(`"${key}":${value}[,}]`), key);
    }
    await page.locator("#bar-first .num").filter({ hasText: /^[1-9]/ }).waitFor();
    await screenshot(page, "streetview-mid-scan");
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 90000 });
    const status = await statusOf(scan.id);
    await screenshot(page, "streetview-done");
    assert.equal(await page.locator("#stat-nocov dd").textContent(), String(status.no_coverage));
    // The page lays the coarse grid out as the service does (the swept area
    // depends on it).
    const plan = await pageModule(page, "plan");
    const grid = await page.evaluate(([m, b]) => m.coarseGrid(b, 200), [plan, DEMO.streetBox]);
    assert.equal(grid.rows * grid.cols, status.total_points);
    assert.equal(await page.locator("#bar-fine .num").textContent(), status.total_fine_points ? `${status.fine_scanned} / ${status.total_fine_points}` : "not needed");
    assert.equal(await rows(page).count(), status.results.length);
    assert.ok(status.results.length >= 1, "the demo scene holds a Street View match");
    for (const a of await page.locator("#results-body a").all()) {
      assert.match(await a.getAttribute("href"), /^https:\/\//);
      assert.equal(await a.getAttribute("target"), "_blank");
      assert.match(await a.getAttribute("rel"), /noopener/);
    }
    // Hovering a row lifts its marker.
    await rows(page).first().hover();
    assert.equal(await page.locator('path.match-marker[stroke-width="3"]').count(), 1);

    // The same page on a phone: map, then matches, then the controls; the
    // action bar stays at the bottom; no text field makes the phone zoom;
    // labels do not collide; nothing lies over the map.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    await screenshot(page, "phone-layout");
    await screenshot(page, "streetview-narrow", { fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    const layout = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const small = [...document.querySelectorAll("input, select")]
        .filter((el) => el.offsetParent !== null && !["radio", "checkbox", "range", "file"].includes(el.type))
        .filter((el) => parseFloat(getComputedStyle(el).fontSize) < 16)
        .map((el) => el.id);
      const labels = [...document.querySelectorAll(".bounds-grid label, .field")].filter((el) => el.offsetParent !== null).map((el) => el.getBoundingClientRect());
      let collisions = 0;
      for (let i = 0; i < labels.length; i++) for (let j = i + 1; j < labels.length; j++) if (overlap(labels[i], labels[j])) collisions++;
      const map = box("#map");
      const over = ["#map-note", ".place-search", ".actionbar"].filter((sel) => {
        const el = document.querySelector(sel);
        return el.offsetParent !== null && getComputedStyle(el).position !== "fixed" && overlap(el.getBoundingClientRect(), map);
      });
      return { map: map.top, results: box(".results").top, controls: box("#controls").top, small, collisions, over };
    });
    assert.ok(layout.map < layout.results && layout.results < layout.controls, JSON.stringify(layout));
    // The side-by-side view of the best view fits the phone, its pictures
    // one above the other.
    await page.getByRole("button", { name: "Compare match 1 side by side" }).click();
    const phoneView = page.getByRole("dialog", { name: /^Match 1 · / });
    await phoneView.waitFor();
    await assertPicturesLoaded(phoneView, scan.id, 0);
    const fits = await page.evaluate(() => {
      const d = document.querySelector("#compare-dialog").getBoundingClientRect();
      const ref = document.querySelector("#compare-ref").getBoundingClientRect();
      const cand = document.querySelector("#compare-cand").getBoundingClientRect();
      return d.left >= 0 && d.right <= window.innerWidth && ref.bottom <= cand.top;
    });
    assert.ok(fits, "the view fits the phone");
    await screenshot(page, "side-by-side-phone");
    await page.keyboard.press("Escape");
    await phoneView.waitFor({ state: "hidden" });
    assert.deepEqual(layout.small, [], "inputs under 16 px");
    assert.equal(layout.collisions, 0);
    assert.deepEqual(layout.over, []);
    for (const y of [0, 1200]) {
      await page.evaluate((top) => window.scrollTo(0, top), y);
      const bar = await page.locator(".actionbar").boundingBox();
      assert.ok(Math.abs(bar.y + bar.height - 844) <= 1, `action bar at the bottom when scrolled to ${y}`);
    }
    assertNoTrouble(page);
    await page.close();
  });

  test("a Mapillary scan of a box without images ends with the service's notice", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.emptyBox);
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    // The geometry check switched off sends no weight for it.
    await page.locator("summary", { hasText: "Advanced" }).click();
    await page.getByLabel(/Geometry check/).uncheck();
    const scan = await startScan(page);
    assert.equal(scan.body.mode, "mapillary");
    assert.equal(scan.body.api_key, DEMO.key);
    assert.equal("w_geometry" in scan.body, false);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 30000 });
    const status = await statusOf(scan.id);
    assert.equal(await page.locator("#scan-message").textContent(), status.error);
    assert.match(status.error, /No Mapillary images found/);
    assert.equal(await page.locator("#scan-message").getAttribute("class"), "scan-message notice");
    assert.equal(await page.locator("#results-empty").textContent(), "The scan found no match.");
    assertNoTrouble(page);
    await page.close();
  });

  test("past scans are listed, come back by their address and from the list, resume only when interrupted", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.box);
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    const scan = await startScan(page);
    // The scan on screen is named in the address as soon as it starts.
    assert.equal(new URL(page.url()).hash, `#scan=${scan.id}`);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 60000 });
    const status = await statusOf(scan.id);
    assert.ok(status.results.length >= 1, "the demo scene holds a Mapillary match");

    // Newest first, with mode, place (the box's centre), date, matches and state.
    const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
    await item.locator(".past-state.done").waitFor();
    assert.equal(await page.locator("#past-list li").first().getAttribute("data-id"), scan.id);
    const n = status.results.length;
    assert.equal(await item.locator(".past-mode").textContent(), "Mapillary");
    assert.equal(await item.locator(".past-place").textContent(), "48.8600° N, 2.2950° E");
    assert.equal(await item.locator(".past-matches").textContent(), `${n} ${n === 1 ? "match" : "matches"}`);
    const listed = (await serviceRequest("GET", "/scans")).json().scans.find((s) => s.id === scan.id);
    assert.equal(await item.locator(".past-date").textContent(), await page.evaluate((t) => new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), listed.started_at));
    assert.equal(await item.locator(".past-open").getAttribute("aria-current"), "true");
    assert.equal(await item.getByRole("button", { name: "Resume" }).count(), 0, "a finished scan is not resumed");

    // What the page makes of each line of the list, as a table.
    const past = await pageModule(page, "past");
    const states = await page.evaluate((m) => [
      { running: true, completed: false, phase: "coarse", error: null },
      { running: false, completed: true, phase: "done", error: null },
      { running: false, completed: true, phase: "done", error: "No Mapillary images found in the box" },
      { running: false, completed: false, phase: "error", error: "HTTP 403" },
      { running: false, completed: false, phase: "fine", error: "The scan was interrupted when Quillmer stopped; its matches so far are kept." },
      { running: false, completed: false, phase: "coarse", error: null },
      { running: false, completed: true, phase: "done", error: null, cancelled: true },
      { running: false, completed: false, phase: "coarse", error: null, cancelled: true },
      { running: true, completed: false, phase: "fine", error: null, cancelled: true },
      // The service's own word wins over the fields.
      { running: false, completed: true, phase: "done", error: null, state: "cancelled" },
      { running: false, completed: false, phase: "error", error: "HTTP 403", state: "failed" },
      { running: false, completed: false, phase: "fine", error: null, state: "interrupted" },
      { running: true, completed: false, phase: "coarse", error: null, state: "running" },
    ].map((s) => m.scanState(s)), past);
    assert.deepEqual(states, ["running", "done", "done", "error", "interrupted", "cancelled", "cancelled", "cancelled", "running", "cancelled", "error", "interrupted", "running"]);
    assert.equal(listed.state, "done");
    assert.deepEqual(
      await page.evaluate((m) => [m.placeText({ south: -33.9, west: -70.7, north: -33.4, east: -70.5 }), m.placeText(null)], past),
      ["33.6500° S, 70.6000° W", "Unknown place"],
    );

    // A reload brings the scan back: matches on the map and in the table,
    // its box in view, its progress as it ended.
    await page.reload();
    await page.waitForFunction(() => window.quillmer && window.quillmer.map);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor();
    await page.waitForFunction((count) => document.querySelectorAll("#results-body tr").length === count, n);
    assert.equal(await shownMatches(page), n);
    assert.deepEqual(await page.evaluate(() => window.quillmer.box.getBounds()), DEMO.box);
    await page.waitForFunction(() => !window.quillmer.map._animatingZoom && window.quillmer.map.getBounds().contains([[48.85, 2.28], [48.87, 2.31]]) && window.quillmer.map.getZoom() >= 12);
    assert.equal(await page.locator("#export-csv").getAttribute("href"), `/export/${scan.id}`);
    assert.equal(await page.locator(`#past-list li[data-id="${scan.id}"] .past-open`).getAttribute("aria-current"), "true");
    // The candidates it scored are drawn again under its matches.
    const scored = (await (await serviceRequest("GET", `/scans/${scan.id}/seen`)).json()).total;
    assert.ok(scored >= n && scored > 0, `${scored} scored`);
    await page.waitForFunction((count) => window.quillmer.seen.count === count && window.quillmer.seen.drawn > 0, scored);
    assert.equal(await page.getByLabel("Scores of every candidate").isChecked(), true);
    // The page no longer holds the chosen file: the photo comes from the service.
    await rows(page).first().getByRole("button", { name: /^Compare match/ }).click();
    const reopened = page.getByRole("dialog", { name: /^Match \d+ · / });
    await reopened.waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector("#compare-ref");
      return !img.hidden && img.complete && img.naturalWidth > 0;
    });
    assert.equal(new URL(await page.locator("#compare-ref").evaluate((img) => img.src)).pathname, `/reference/${scan.id}`);
    assert.equal(await page.locator("#compare-ref-missing").isHidden(), true);
    await screenshot(page, "side-by-side-reopened");
    await page.keyboard.press("Escape");
    await reopened.waitFor({ state: "hidden" });
    // Another site cannot show it in a page of its own, not even one served
    // from this computer (which the browser lets reach the loopback address).
    const site = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<img id="stolen" src="${service.baseUrl}/reference/${scan.id}">`);
    });
    await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
    const elsewhere = await browser.context.newPage();
    const blocked = elsewhere.waitForEvent("requestfailed", (r) => r.url().endsWith(`/reference/${scan.id}`));
    await elsewhere.goto(`http://127.0.0.1:${site.address().port}/`);
    assert.match((await blocked).failure().errorText, /ERR_BLOCKED_BY_RESPONSE/);
    assert.equal(await elsewhere.locator("#stolen").evaluate((img) => img.naturalWidth), 0);
    await elsewhere.close();
    // The browser keeps its idle connection to the site open: end it too.
    const closed = new Promise((resolve) => site.close(resolve));
    site.closeAllConnections();
    await closed;
    // It is the chosen photo again, ready for a scan of another box.
    await page.locator("#photo-name").waitFor();
    assert.equal(await page.locator("#photo-name").textContent(), listed.reference);
    assert.equal(await page.locator("#photo-preview").isVisible(), true);

    // A link to a scan that is not kept says so.
    const lost = await browser.context.newPage();
    await lost.goto(`${service.baseUrl}/#scan=ffffffff`);
    await lost.locator("#past-error").waitFor();
    assert.match(await lost.locator("#past-error").textContent(), /No scan with the id “ffffffff” is kept here/);
    assert.equal(await lost.locator("#results-body tr").count(), 0);
    await lost.close();

    // From the list, on a page that started empty.
    const fresh = await openPage();
    await fresh.locator(`#past-list li[data-id="${scan.id}"] .past-open`).click();
    await fresh.waitForFunction((count) => document.querySelectorAll("#results-body tr").length === count, n);
    assert.equal(new URL(fresh.url()).hash, `#scan=${scan.id}`);
    assert.equal(await fresh.locator("#phase-pill").textContent(), "Done");
    assert.equal(await fresh.locator('input[name="mode"][value="mapillary"]').isChecked(), true);

    // An interrupted scan offers Resume, which asks for the token first.
    await fresh.route(`${service.baseUrl}/scans`, async (route) => {
      if (route.request().method() !== "GET") return route.fallback();
      const reply = await route.fetch();
      const body = await reply.json();
      for (const s of body.scans) {
        if (s.id === scan.id) Object.assign(s, { completed: false, running: false, state: "interrupted", phase: "fine", error: "The scan was interrupted when Quillmer stopped; its matches so far are kept." });
      }
      return route.fulfill({ response: reply, json: body });
    });
    await fresh.getByRole("button", { name: "Refresh" }).click();
    const again = fresh.locator(`#past-list li[data-id="${scan.id}"]`);
    await again.locator(".past-state.interrupted").waitFor();
    const resumed = fresh.waitForRequest((r) => r.url().endsWith(`/resume/${scan.id}`));
    await again.getByRole("button", { name: "Resume" }).click();
    const ask = fresh.getByRole("dialog", { name: "Resume this scan?" });
    await ask.waitFor();
    await ask.getByLabel("Mapillary access token").fill(DEMO.key);
    await ask.getByRole("button", { name: "Resume" }).click();
    assert.deepEqual(JSON.parse((await resumed).postData()), { api_key: DEMO.key });
    // The scan really ended, so the service refuses; without a resume route
    // at all, the page says resuming is not available.
    await fresh.locator("#past-error").waitFor();
    assert.match(await fresh.locator("#past-error").textContent(), /^(The scan was not resumed: .+|Resuming scans is not available in this version of Quillmer\.)$/);
    await screenshot(fresh, "past-scans");

    // At phone width the list stays usable: no sideways scrolling, its
    // buttons inside the screen.
    await fresh.setViewportSize({ width: 390, height: 844 });
    await again.scrollIntoViewIfNeeded();
    assert.ok(await fresh.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    for (const name of ["Resume", "Delete"]) {
      const b = await again.getByRole("button", { name }).boundingBox();
      assert.ok(b.x >= 0 && b.x + b.width <= 390, `${name} inside the screen`);
    }
    await screenshot(fresh, "past-scans-phone");
    assertNoTrouble(page);
    assertNoTrouble(fresh);
    await page.close();
    await fresh.close();
  });

  test("a scan cut off by a crash of the service is resumed from the list and ends", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.box);
    await page.getByText("Advanced: measure weights, pace, limit").click();
    await page.getByLabel("Pause between downloads").fill("60");
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    const scan = await startScan(page);
    await page.waitForFunction(async (id) => (await (await fetch(`/status/${id}`)).json()).scanned >= 5, scan.id);
    await service.restart();

    // Back after the crash: the page reloaded on the scan's address shows it
    // interrupted, and the list offers Resume, which asks for the token.
    await page.reload();
    const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
    await item.locator(".past-state.interrupted").waitFor();
    const before = await statusOf(scan.id);
    assert.equal(before.error, "The scan was interrupted when Quillmer stopped; its matches so far are kept.");
    await item.getByRole("button", { name: "Resume" }).click();
    const ask = page.getByRole("dialog", { name: "Resume this scan?" });
    await ask.getByLabel("Mapillary access token").fill(DEMO.key);
    const resumed = page.waitForResponse((r) => r.url().endsWith(`/resume/${scan.id}`));
    await ask.getByRole("button", { name: "Resume" }).click();
    assert.equal((await resumed).status(), 200);
    assert.equal(new URL(page.url()).hash, `#scan=${scan.id}`);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 90000 });
    const after = await statusOf(scan.id);
    assert.equal(after.completed, true);
    assert.equal(after.error, null);
    assert.equal(after.scanned, after.total_points);
    assert.ok(after.matches >= 1, "the demo scene holds a Mapillary match");
    await page.waitForFunction((count) => document.querySelectorAll("#results-body tr").length === count, after.matches);
    await page.getByRole("button", { name: "Refresh" }).click();
    await item.locator(".past-state.done").waitFor();
    assertNoTrouble(page);
    await page.close();
  });

  test("a past scan is deleted after a confirmation", async (t) => {
    const page = await openPage();
    if (!(await canDelete())) {
      await page.close();
      return t.skip("this build has no DELETE /scans/<sid>");
    }
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.emptyBox);
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    const scan = await startScan(page);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 30000 });
    const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
    await item.locator(".past-state.done").waitFor();

    // Escape keeps the scan.
    const dialog = page.getByRole("dialog", { name: "Delete this scan?" });
    await item.getByRole("button", { name: "Delete" }).click();
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete the Mapillary scan of 10\.0050° S, 20\.0050° E started .*can't be undone/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "delete-keep", "the safe answer has the focus");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.equal((await serviceRequest("GET", `/status/${scan.id}`)).status, 200);
    assert.equal(await item.count(), 1);

    // From the keyboard: Delete, then Tab to the dialog's Delete and Enter.
    await item.getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    const deleting = page.waitForResponse((r) => r.url().endsWith(`/scans/${scan.id}`) && r.request().method() === "DELETE");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "delete-confirm");
    await page.keyboard.press("Enter");
    assert.equal((await deleting).status(), 200);
    await item.waitFor({ state: "detached" });
    assert.equal((await serviceRequest("GET", `/status/${scan.id}`)).status, 404);
    // The scan on screen went with it.
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.locator("#progress").isHidden(), true);
    assertNoTrouble(page);
    await page.close();
  });

  test("cancelling a running scan stops it and keeps what it found", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.box);
    await chooseMode(page, "Street View");
    await page.getByText("Advanced: measure weights, pace, limit").click();
    await page.getByLabel("Pause between downloads").fill("400");
    await page.getByLabel("Google API key").fill(DEMO.key);
    await page.locator("#est-cost").waitFor();
    const scan = await startScan(page);
    assert.match(scan.raw, /"rate_limit":400[,}]/);
    await page.locator("#bar-first .num").filter({ hasText: /^[1-9]/ }).waitFor();
    // A running scan is not deleted: the service's refusal is shown.
    if (await canDelete()) {
      const item = page.locator(`#past-list li[data-id="${scan.id}"]`);
      await item.locator(".past-state.running").waitFor();
      await item.getByRole("button", { name: "Delete" }).click();
      await page.getByRole("dialog", { name: "Delete this scan?" }).getByRole("button", { name: "Delete" }).click();
      await page.locator("#past-error").waitFor();
      assert.equal(await page.locator("#past-error").textContent(), "The scan was not deleted: The scan is running; cancel it first");
      assert.equal(await pill(page).textContent(), "Coarse pass");
    }
    await page.locator("#cancel-btn").click();
    await pill(page).filter({ hasText: /^Cancelled$/ }).waitFor({ timeout: 20000 });
    await screenshot(page, "cancelled");
    // In words that agree with the number.
    const kept = (await statusOf(scan.id)).matches;
    const said = await page.locator("#scan-message").textContent();
    if (kept === 0) assert.equal(said, "Scan cancelled before any match was found.");
    else if (kept === 1) assert.equal(said, "Scan cancelled. The match found so far is kept.");
    else assert.equal(said, `Scan cancelled. The ${kept} matches found so far are kept.`);
    const format = await pageModule(page, "format");
    assert.deepEqual(
      await page.evaluate((f) => [f.plural(1, "match", "matches"), f.plural(0, "match", "matches"), f.plural(2300, "tile"), f.plural(1, "image")], format),
      ["1 match", "0 matches", "2,300 tiles", "1 image"],
    );
    const status = await statusOf(scan.id);
    assert.ok(status.scanned < status.total_points || status.completed, "the scan stopped early");
    assert.equal(await page.getByRole("button", { name: "Start scan" }).isVisible(), true);
    assert.equal(await rows(page).count(), status.results.length);
    assertNoTrouble(page);
    await page.close();
  });
});
