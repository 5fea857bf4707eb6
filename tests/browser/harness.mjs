// Starts what the browser tests drive: the Quillmer service (and, when
// given, a stand-in imagery provider) and a fresh headless Chromium.
//
// Environment:
//   QUILLMER_BIN         the service executable (development build, so it
//                        serves templates/ and static/ of this checkout)
//   QUILLMER_PROVIDER    optional command line of a stand-in provider that
//                        the service was built to talk to; started first,
//                        and ready once it prints "listening on"
//   QUILLMER_PROVIDER_CA the trust store the provider writes for the service
//   QUILLMER_BASE_URL    use a service that is already running instead
//   CHROMIUM             the browser (default /usr/bin/chromium)

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "../..");
// Screenshots go to the build folder when the test runs from CTest.
export const ARTIFACTS = process.env.QUILLMER_ARTIFACTS || path.join(HERE, "artifacts");
export const PHOTOS = path.join(REPO, "tests/data/photos");
export const TILE_HOST = "tile.openstreetmap.org";
export const GEOCODER_HOST = "nominatim.openstreetmap.org";

const SERVICE_PORT = 5001;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function waitFor(check, what, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (await check()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function launch(command, args, name, logs, env = process.env) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], cwd: os.tmpdir(), env });
  const log = [];
  logs.push({ name, log });
  child.stdout.on("data", (d) => log.push(String(d)));
  child.stderr.on("data", (d) => log.push(String(d)));
  child.exited = new Promise((resolve) => child.once("exit", resolve));
  return child;
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const done = await Promise.race([child.exited.then(() => true), sleep(3000).then(() => false)]);
  if (!done) child.kill("SIGKILL");
}

// Starts the service (and the stand-in provider). Returns { baseUrl, stop, logs }.
export async function startService() {
  const logs = [];
  if (process.env.QUILLMER_BASE_URL) {
    return { baseUrl: process.env.QUILLMER_BASE_URL.replace(/\/$/, ""), stop: async () => {}, logs };
  }
  const bin = process.env.QUILLMER_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error(`QUILLMER_BIN does not name the service executable (${bin})`);
  // Other tests may hold the service's port for a moment; a lasting holder
  // is something to stop by hand.
  try {
    await waitFor(async () => !(await portOpen(SERVICE_PORT)), `port ${SERVICE_PORT} to be free`, 60000);
  } catch {
    throw new Error(`port ${SERVICE_PORT} is in use; stop whatever listens there and run the tests again`);
  }
  const children = [];
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quillmer-e2e-data-"));
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    const provider = process.env.QUILLMER_PROVIDER;
    if (provider) {
      // A trust store left by an earlier run must not pass for this one's.
      if (process.env.QUILLMER_PROVIDER_CA) fs.rmSync(process.env.QUILLMER_PROVIDER_CA, { force: true });
      const [cmd, ...args] = provider.split(" ").filter(Boolean);
      const child = launch(cmd, args, "provider", logs);
      children.push(child);
      const out = logs[logs.length - 1].log;
      await waitFor(() => {
        if (child.exitCode !== null) throw new Error(`the stand-in provider exited early:\n${out.join("")}`);
        return out.join("").includes("listening on");
      }, "the stand-in provider");
    }
    await launchService();
  } catch (err) {
    await stop();
    throw err;
  }
  // Kills the service with SIGKILL, as a crash or a power cut would, and
  // starts it again on the same data.
  const restart = async () => {
    const service = children.pop();
    service.kill("SIGKILL");
    await service.exited;
    await waitFor(async () => !(await portOpen(SERVICE_PORT)), `port ${SERVICE_PORT} to be free`);
    await launchService();
  };
  return { baseUrl: `http://127.0.0.1:${SERVICE_PORT}`, stop, restart, logs };

  // The service keeps its photos and scans in a folder of this run's own.
  async function launchService() {
    const service = launch(bin, [], "service", logs, { ...process.env, QUILLMER_DATA_DIR: dataDir });
    children.push(service);
    await waitFor(async () => {
      if (service.exitCode !== null) throw new Error(`the service exited early:\n${logs.map((l) => l.log.join("")).join("\n")}`);
      return portOpen(SERVICE_PORT);
    }, "the service on port 5001");
  }
}

// A headless Chromium with a fresh profile. Map tiles and the geocoder fail
// as if offline so the tests never leave the machine; a test that needs the
// geocoder routes it to a stand-in on its own page.
export async function startBrowser({ width = 1366, height = 820 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quillmer-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    viewport: { width, height },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  await context.route(`https://${TILE_HOST}/**`, (route) => route.abort("internetdisconnected"));
  await context.route(`https://${GEOCODER_HOST}/**`, (route) => route.abort("internetdisconnected"));
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

export async function screenshot(page, name, options = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), ...options });
}
