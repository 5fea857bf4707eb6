// The Quillmer page end to end in Chromium, against the real service.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { PHOTOS, TILE_HOST, screenshot, startBrowser, startService } from "./harness.mjs";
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
    if (url.includes(TILE_HOST) || /ERR_INTERNET_DISCONNECTED/.test(text)) return;
    // Refusals the page asked for on purpose show up as failed loads.
    if (/status of (400|404|500)/.test(text)) return;
    trouble.errors.push(`console: ${text}`);
  });
  page.on("request", (req) => {
    const url = new URL(req.url());
    trouble.requests.push(req);
    if (url.origin !== service.baseUrl && url.host !== TILE_HOST && url.protocol !== "blob:" && url.protocol !== "data:") {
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
const markers = (page) => page.locator("path.match-marker");

async function statusOf(page, id) {
  const res = await page.request.get(`${service.baseUrl}/status/${id}`);
  return res.json();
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
    const cases = [
      { name: "notes.txt", content: "hello", says: "That file type isn't supported" },
      { name: "empty.png", content: "", says: "couldn't read this file as an image" },
    ];
    for (const c of cases) {
      await uploadPhoto(page, { name: c.name, mimeType: "application/octet-stream", buffer: Buffer.from(c.content) });
      const alert = page.locator("#photo-error");
      await alert.waitFor({ state: "visible" });
      assert.match(await alert.textContent(), new RegExp(c.says), c.name);
      assert.equal(await page.locator("#photo-name").count(), 0);
    }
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
    await page.getByRole("button", { name: "Draw box" }).first().click();
    const map = await page.locator("#map").boundingBox();
    const x0 = map.x + map.width * 0.4;
    const y0 = map.y + map.height * 0.35;
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x0 + 120, y0 + 90, { steps: 6 });
    await page.mouse.up();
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

    // Typed bounds move the box; a reversed box is refused in words.
    await typeBox(page, { south: 48.85, west: 2.28, north: 48.87, east: 2.31 });
    assert.deepEqual(await page.evaluate(() => window.quillmer.box.getBounds()), { south: 48.85, west: 2.28, north: 48.87, east: 2.31 });
    await page.getByLabel("South", { exact: true }).fill("49");
    await page.getByLabel("South", { exact: true }).press("Tab");
    assert.match(await page.locator("#bounds-error").textContent(), /South must lie below north/);
    assert.equal(await page.evaluate(() => window.quillmer.box.getBounds()), null);
    assertNoTrouble(page);
    await page.close();
  });

  test("each mode shows its own fields and a live estimate sent with JSON numbers", async () => {
    const page = await openPage();
    await typeBox(page, DEMO.box);
    const modes = [
      { name: "Mapillary", mode: "mapillary", shows: ["Mapillary access token"], hides: ["Coarse spacing", "Tile source"], says: /images, roughly/ },
      { name: "Street View", mode: "google", shows: ["Google API key", "Coarse spacing", "Fine spacing", "Fine radius", "Coarse headings", "Fine headings"], hides: ["Tile source"], says: /estimated cost for/ },
      { name: "Baidu", mode: "baidu", shows: ["Baidu Maps key (AK)", "Coarse spacing"], hides: ["Coarse headings", "Tile source"], says: /images to fetch/ },
      { name: "Satellite", mode: "satellite", shows: ["Tile source", "Coarse zoom", "Fine zoom"], hides: ["Coarse spacing", "Google API key"], says: /tiles to fetch/ },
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
    }
    // Street View: cost and free share up front; a change re-estimates.
    await chooseMode(page, "Street View");
    await page.locator("#est-cost").waitFor();
    assert.match(await page.locator("#est-cost").textContent(), /^\$[\d,]+\.\d\d$/);
    assert.match(await page.locator("#est-free").textContent(), /^[\d.]+ %$/);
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

describe("scans", () => {
  test("a satellite scan runs to the end with markers, rows, popups and a CSV", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.box);
    await chooseMode(page, "Satellite");
    await page.getByLabel("Fine zoom").fill("16");
    await page.locator("#estimate:not(.stale) .est-big").waitFor();
    const scan = await startScan(page);

    // Every setting goes out as a JSON number, integers as integers.
    assert.equal(scan.body.mode, "satellite");
    assert.equal(scan.body.source, "esri");
    for (const [key, value] of Object.entries({ threshold: 55, w_phash: 30, w_ssim: 30, w_histogram: 20, w_template: 20, rate_limit: 50, max_results: 200, coarse_zoom: 14, fine_zoom: 16 })) {
      assert.match(scan.raw, new RegExp(`"${key}":${value}[,}]`), key);
    }
    assert.equal("api_key" in scan.body, false);
    assert.equal("coarse_spacing" in scan.body, false);
    assert.match(scan.id, /^[0-9a-f]{8}$/);

    await page.locator("#bar-first .num").filter({ hasText: /^[1-9]/ }).waitFor();
    await screenshot(page, "satellite-mid-scan");
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 90000 });
    await screenshot(page, "satellite-done");
    // On a wide window the panes scroll, never the page: the header stays.
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    const status = await statusOf(page, scan.id);
    assert.equal(status.completed, true);
    assert.equal(await page.locator("#bar-first .num").textContent(), `${status.scanned} / ${status.total_points}`);
    assert.equal(await page.locator("#results-count").textContent(), String(status.results.length));
    assert.equal(await rows(page).count(), status.results.length);
    assert.equal(await markers(page).count(), status.results.length);
    assert.ok(status.results.length >= 1, "the demo scene holds a satellite match");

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
    await screenshot(page, "satellite-popup");

    // Export: the service's file under its own name.
    const downloading = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export CSV" }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), `quillmer_${scan.id}.csv`);
    const csv = fs.readFileSync(await download.path(), "utf8");
    const lines = csv.split("\r\n");
    assert.equal(lines[0], "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Link");
    assert.equal(lines.length, status.results.length + 2, "one row per match and a final CR LF");

    // Polling stopped with the scan.
    const polls = page.trouble.requests.filter((r) => r.url().includes("/status/")).length;
    await page.waitForTimeout(2200);
    assert.equal(page.trouble.requests.filter((r) => r.url().includes("/status/")).length, polls);
    assertNoTrouble(page);
    await page.close();
  });

  test("a Street View scan shows progress per pass and links that open safely", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.streetBox);
    await chooseMode(page, "Street View");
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
    const status = await statusOf(page, scan.id);
    await screenshot(page, "streetview-done");
    assert.equal(await page.locator("#stat-nocov dd").textContent(), String(status.no_coverage));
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

    // The same page on a narrow window.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    await screenshot(page, "streetview-narrow", { fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    assertNoTrouble(page);
    await page.close();
  });

  test("a Mapillary scan of a box without images ends with the service's notice", async () => {
    const page = await openPage();
    await uploadPhoto(page, DEMO.photo);
    await page.locator("#photo-name").waitFor();
    await typeBox(page, DEMO.emptyBox);
    await page.getByLabel("Mapillary access token").fill(DEMO.key);
    const scan = await startScan(page);
    assert.equal(scan.body.mode, "mapillary");
    assert.equal(scan.body.api_key, DEMO.key);
    await pill(page).filter({ hasText: /^Done$/ }).waitFor({ timeout: 30000 });
    const status = await statusOf(page, scan.id);
    assert.equal(await page.locator("#scan-message").textContent(), status.error);
    assert.match(status.error, /No Mapillary images found/);
    assert.equal(await page.locator("#scan-message").getAttribute("class"), "scan-message notice");
    assert.equal(await page.locator("#results-empty").textContent(), "The scan found no match.");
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
    await page.locator("#est-cost").waitFor();
    const scan = await startScan(page);
    assert.match(scan.raw, /"rate_limit":400[,}]/);
    await page.locator("#bar-first .num").filter({ hasText: /^[1-9]/ }).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await pill(page).filter({ hasText: /^Cancelled$/ }).waitFor({ timeout: 20000 });
    await screenshot(page, "cancelled");
    assert.match(await page.locator("#scan-message").textContent(), /Scan cancelled/);
    const status = await statusOf(page, scan.id);
    assert.ok(status.scanned < status.total_points || status.completed, "the scan stopped early");
    assert.equal(await page.getByRole("button", { name: "Start scan" }).isVisible(), true);
    assert.equal(await rows(page).count(), status.results.length);
    assertNoTrouble(page);
    await page.close();
  });
});
