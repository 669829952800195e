// The browser application in a real browser (Debian's chromium driven by
// playwright-core) against a real server whose capture device is the demo
// sound source: drums and bass at 128 BPM looping through a private
// PulseAudio null sink.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(HERE, "..", "..");
const ARTIFACTS = join(HERE, "artifacts");
const PYTHON = process.env.VANTRO_VENV_PYTHON || join(ROOT, ".venv", "bin", "python");
const MODULE_DIR = process.env.VANTRO_PYTHON_DIR || join(ROOT, "build", "python");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const DEMO_BPM = 128;

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A TCP relay between the page and the API, so a test can cut the page's
// connections (a network drop) while the server keeps running.
class Relay {
  constructor(targetPort) {
    this.sockets = new Set();
    this.server = createServer((client) => {
      const upstream = connect(targetPort, "127.0.0.1");
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on("error", () => undefined);
        s.on("close", () => {
          this.sockets.delete(s);
          client.destroy();
          upstream.destroy();
        });
      }
      client.pipe(upstream);
      upstream.pipe(client);
    });
  }

  listen() {
    return new Promise((ok) => this.server.listen(0, "127.0.0.1", () => ok(this.server.address().port)));
  }

  cut() {
    for (const s of this.sockets) s.destroy();
  }

  close() {
    this.cut();
    return new Promise((ok) => this.server.close(() => ok()));
  }
}

// The server, started the way users start it (the `vantro` command) under
// the demo sound source.
class ServerProcess {
  constructor(port, frontendPort) {
    this.output = [];
    this.proc = spawn(
      PYTHON,
      [
        join(ROOT, "scripts", "demo_sound.py"), "run", "--demo", "--",
        PYTHON, "-m", "vantro_cli", "start", "--host", "127.0.0.1",
        "--port", String(port), "--frontend-port", String(frontendPort),
        "--frontend-dir", join(ROOT, "www", "build"),
      ],
      {
        cwd: ROOT,
        env: { ...process.env, PYTHONPATH: [MODULE_DIR, join(ROOT, "python")].join(":"), PYTHONUNBUFFERED: "1" },
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    this.exited = new Promise((ok) => this.proc.once("exit", (code, signal) => ok({ code, signal })));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        const lines = (rest + chunk).split("\n");
        rest = lines.pop();
        this.output.push(...lines);
        this.onLine?.();
      });
    }
  }

  waitForLine(pattern, timeoutMs) {
    return new Promise((ok, fail) => {
      const check = () => {
        const line = this.output.find((l) => pattern.test(l));
        if (line) {
          clearTimeout(timer);
          this.onLine = undefined;
          ok(line);
        }
      };
      const timer = setTimeout(() => {
        this.onLine = undefined;
        fail(new Error(`no line matching ${pattern} within ${timeoutMs} ms:\n${this.tail()}`));
      }, timeoutMs);
      this.onLine = check;
      this.exited.then(({ code }) => fail(new Error(`server exited (${code}):\n${this.tail()}`)));
      check();
    });
  }

  tail(n = 40) {
    return this.output.slice(-n).join("\n");
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGTERM"); // the demo runner passes it on, then stops its sound daemon
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 30_000);
    await this.exited;
    clearTimeout(timer);
  }
}

let server;
let relay;
let context;
let page;
let pageUrl;
let userDataDir;
const pageErrors = [];

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  const [port, frontendPort] = [await freePort(), await freePort()];
  server = new ServerProcess(port, frontendPort);
  const line = await server.waitForLine(/^vantro: open (\S+)/, 120_000);
  pageUrl = line.match(/^vantro: open (\S+)/)[1];
  assert.equal(pageUrl, `http://127.0.0.1:${frontendPort}/?api=:${port}`);
  relay = new Relay(port);
  // The page reaches the API through the relay.
  pageUrl = `http://127.0.0.1:${frontendPort}/?api=:${await relay.listen()}`;

  userDataDir = mkdtempSync(join(tmpdir(), "vantro-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => pageErrors.push(String(e)));
});

after(async () => {
  await context?.close();
  await relay?.close();
  await server?.stop();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

const text = (selector) => page.locator(selector).textContent();

// Clicks a panel button and waits for the outcome of the call it makes:
// returns the newest activity entry for `method` as { ok, text }.
async function callFromPanel(button, method) {
  const count = () =>
    page.evaluate(
      (m) => [...document.querySelectorAll("#log .entry b")].filter((b) => b.textContent === m).length,
      method,
    );
  const before = await count();
  await page.locator(button).click();
  await page.waitForFunction(
    ([m, n]) => [...document.querySelectorAll("#log .entry b")].filter((b) => b.textContent === m).length > n,
    [method, before],
    { timeout: 30_000 },
  );
  return page.evaluate((m) => {
    const entry = [...document.querySelectorAll("#log .entry")].find((e) => e.querySelector("b").textContent === m);
    return { ok: entry.classList.contains("ok"), text: entry.querySelector(".msg").textContent };
  }, method);
}

async function mustSucceed(button, method) {
  const r = await callFromPanel(button, method);
  assert.ok(r.ok, `${method} failed: ${r.text}`);
  return r;
}

test("the page joins a session, builds the audio graph and shows live bars and the demo tempo", { timeout: 300_000 }, async () => {
  await page.goto(pageUrl);

  // The assignment: a fresh 4-letter session token, the first viewer id,
  // and an address that names the session.
  await page.waitForFunction(() => /^[a-z]{4}$/.test(document.querySelector("#session-token").textContent), null, {
    timeout: 30_000,
  });
  const token = await text("#session-token");
  assert.equal(await text("#instance-id"), "1");
  await page.waitForFunction(() => document.querySelector("#conn").dataset.state === "connected");
  assert.equal(new URL(page.url()).searchParams.get("session"), token);
  assert.match(await text("#panel-id"), /^panel-[a-z]{4}$/);

  // The session list shows this page's viewer.
  await page.waitForFunction(
    (t) => [...document.querySelectorAll("#sessions .session.own")].some((s) => s.textContent.includes(t)),
    token,
    { timeout: 30_000 },
  );

  // Input, spectral analyzer, tempo detector, and this page subscribed to both.
  const input = await mustSucceed("#add-input", "AddAudioInputStream");
  assert.match(input.text, /\[INPUT,[^,\]]+,[^,\]]+,[^\]]+\]/);
  await mustSucceed("#add-spectral", "AddAudioAnalyzer");
  await mustSucceed("#add-tempo", "AddAudioAnalyzer");
  assert.equal(await page.locator("#subscribe-target").inputValue(), "1");
  await mustSucceed("#subscribe-spectral", "SubscribeToAudioAnalyzer");
  await mustSucceed("#subscribe-tempo", "SubscribeToAudioAnalyzer");

  // Live bars: 24 of them, changing from one result to the next, and loud
  // enough to be the drums rather than silence.
  await page.waitForFunction(() => Number(document.querySelector("#bars").dataset.count) >= 30, null, {
    timeout: 30_000,
  });
  const first = await page.locator("#bars").getAttribute("data-values");
  assert.equal(first.split(" ").length, 24);
  await page.waitForFunction((v) => document.querySelector("#bars").dataset.values !== v, first, { timeout: 10_000 });
  await page.waitForFunction(
    () => Math.max(...document.querySelector("#bars").dataset.values.split(" ").map(Number)) > 0.5,
    null,
    { timeout: 10_000 },
  );
  assert.ok(Number(await page.locator("#volume-text").getAttribute("data-volume")) > 0.05, "the demo is audible");
  assert.equal(await page.locator("#bars .bar").count(), 24);
  assert.ok(await page.locator("#viewer-hint").isHidden());

  // The tempo: the detector needs ten seconds of sound before its window is
  // all music, so wait for it to settle on the demo's tempo. The value and
  // the text shown are read in the same look: a later estimate may differ.
  await page
    .waitForFunction(
      (bpm) => {
        const tempo = document.querySelector("#tempo");
        return Math.abs(Number(tempo.dataset.bpm || "0") - bpm) <= 1 &&
          Math.round(Number(tempo.textContent)) === bpm;
      },
      DEMO_BPM,
      { timeout: 120_000, polling: 200 },
    )
    .catch(async (e) => {
      throw new Error(`tempo never reached ${DEMO_BPM}: showing ${await text("#tempo")} (${e.message})`);
    });

  // A network drop: the page comes back under the same token and id, the
  // server takes it as a reconnection, and the subscriptions still feed it.
  const connections = Number(await page.locator("#conn").getAttribute("data-connections"));
  relay.cut();
  await page.waitForFunction(
    (n) => document.querySelector("#conn").dataset.state === "connected" && Number(document.querySelector("#conn").dataset.connections) > n,
    connections,
    { timeout: 30_000 },
  );
  assert.equal(await text("#session-token"), token);
  assert.equal(await text("#instance-id"), "1");
  await server.waitForLine(new RegExp(`^instance "1" in session "${token}" reconnected$`), 30_000);
  const counted = Number(await page.locator("#bars").getAttribute("data-count"));
  await page.waitForFunction((n) => Number(document.querySelector("#bars").dataset.count) > n + 30, counted, {
    timeout: 30_000,
  });

  // An error: the input stream exists already.
  const again = await callFromPanel("#add-input", "AddAudioInputStream");
  assert.equal(again.ok, false);
  assert.equal(again.text, "ALREADY_EXISTS: input stream already exists");
  await page.locator("#panel-error").waitFor({ state: "visible" });
  assert.match(await text("#panel-error-text"), /ALREADY_EXISTS: input stream already exists/);

  await page.screenshot({ path: join(ARTIFACTS, "app-desktop.png"), fullPage: true });

  // Phone width: one column, nothing wider than the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth);
  const viewer = await page.locator("section.viewer").boundingBox();
  const panel = await page.locator("#panel").boundingBox();
  assert.ok(panel.y >= viewer.y + viewer.height, "the panel sits below the show");
  assert.ok(viewer.width <= 390);
  await page.screenshot({ path: join(ARTIFACTS, "app-phone.png"), fullPage: true });

  assert.deepEqual(pageErrors, []);
});
