// The browser application in a real browser (Debian's chromium driven by
// playwright-core) against a real server whose capture device is the demo
// sound source: drums and bass at 128 BPM looping through a private
// PulseAudio null sink.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createSocket } from "node:dgram";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(HERE, "..", "..");
// Screenshots are test artefacts: kept in the build directory, out of git.
const ARTIFACTS = process.env.VANTRO_ARTIFACTS_DIR || join(ROOT, "build", "browser-artifacts");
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
let controlKey;
let userDataDir;
const pageErrors = [];

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  const [port, frontendPort] = [await freePort(), await freePort()];
  server = new ServerProcess(port, frontendPort);
  const line = await server.waitForLine(/^vantro: open (\S+)/, 120_000);
  const printed = new URL(line.match(/^vantro: open (\S+)/)[1]);
  // The address carries the control key in its fragment.
  controlKey = new URLSearchParams(printed.hash.slice(1)).get("key");
  assert.match(controlKey ?? "", /^[A-Za-z0-9_-]{16,}$/, `a control key in ${printed}`);
  printed.hash = "";
  assert.equal(printed.toString(), `http://127.0.0.1:${frontendPort}/?api=:${port}`);
  relay = new Relay(port);
  // The page reaches the API through the relay.
  pageUrl = `http://127.0.0.1:${frontendPort}/?api=:${await relay.listen()}#key=${controlKey}`;

  ({ context, userDataDir } = await openBrowser());
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => pageErrors.push(String(e)));
});

// A browser of its own (its own profile, so nothing is shared with another).
async function openBrowser() {
  const dir = mkdtempSync(join(tmpdir(), "vantro-chromium-"));
  const browser = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  return { context: browser, userDataDir: dir };
}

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

// From now on, every state the tempo display passes through, with when, in
// window.tempoStates.
async function recordTempoStates(page) {
  await page.evaluate(() => {
    window.tempoStates = [];
    const el = document.querySelector("#tempo");
    const note = () => {
      const last = window.tempoStates.at(-1);
      if (last?.state !== el.dataset.state) window.tempoStates.push({ state: el.dataset.state, at: Date.now() });
    };
    note();
    new MutationObserver(note).observe(el, { attributes: true, attributeFilter: ["data-state"] });
  });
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
  // The key left the address bar at once: a copied address does not carry it.
  assert.equal(new URL(page.url()).hash, "");
  assert.ok(!page.url().includes(controlKey));
  assert.match(await text("#panel-id"), /^panel-[a-z]{4}$/);

  // The session list shows this page's viewer.
  await page.waitForFunction(
    (t) => [...document.querySelectorAll("#sessions .session.own")].some((s) => s.textContent.includes(t)),
    token,
    { timeout: 30_000 },
  );

  // Every state the tempo display passes through, with when.
  await recordTempoStates(page);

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

  // Until the detector has ten seconds of audio the tempo says it is
  // estimating, and shows no number.
  const { states, inputSince } = await page.evaluate((t) => ({
    states: window.tempoStates,
    inputSince: JSON.parse(sessionStorage.getItem(`vantro.session.${t}`)).inputSince,
  }), token);
  assert.equal(states[0].state, "idle");
  const firstShown = states.find((s) => s.state !== "idle");
  if (firstShown.at - inputSince < 10_000) assert.equal(firstShown.state, "estimating", JSON.stringify(states));
  const firstValue = states.find((s) => s.state === "value");
  assert.ok(firstValue.at - inputSince >= 10_000, `a tempo ${firstValue.at - inputSince} ms after the input started`);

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
  // In plain words, with the status and the server's message on a details line.
  await page.locator("#panel-error").waitFor({ state: "visible" });
  assert.equal(await text("#panel-error-text"), "This session already captures audio.");
  assert.equal(
    await text("#panel-error-details"),
    "AddAudioInputStream · ALREADY_EXISTS: input stream already exists",
  );

  // The show runs, and the button says so; pressing it again is safe, and
  // its success clears the old error.
  assert.equal(await page.locator("#quick-start").getAttribute("data-state"), "running");
  assert.equal(await text("#quick-start"), "Live analysis running");
  await page.locator("#quick-start").click();
  await page.locator("#panel-error").waitFor({ state: "hidden", timeout: 30_000 });
  await page.waitForFunction(() => document.querySelector("#quick-start").dataset.state === "running", null, {
    timeout: 30_000,
  });

  await page.screenshot({ path: join(ARTIFACTS, "app-desktop.png"), fullPage: true });

  // Phone width: one column, nothing wider than the screen, the first
  // action in view without scrolling and the panel below the show.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth);
  const viewer = await page.locator("section.viewer").boundingBox();
  const panel = await page.locator("#panel").boundingBox();
  assert.ok(panel.y >= viewer.y + viewer.height, "the panel sits below the show");
  assert.ok(viewer.width <= 390);
  const start = await page.locator("#quick-start").boundingBox();
  assert.ok(start.y >= 0 && start.y + start.height <= 844, `Start is in view without scrolling (at ${start.y})`);
  await page.screenshot({ path: join(ARTIFACTS, "app-phone.png"), fullPage: false });
  await page.setViewportSize({ width: 1280, height: 900 });

  assert.deepEqual(pageErrors, []);
});

test("developer details stay behind the details toggle", async () => {
  const devOnly = ["#instance-id", "#panel-id", "#input-descriptor", "#stats", "#analyzers code"];
  await page.evaluate(() => document.body.classList.contains("show-details") && document.querySelector("#details-toggle").click());
  for (const selector of devOnly) assert.ok(await page.locator(selector).first().isHidden(), `${selector} hidden`);
  assert.ok(await page.locator("#session-token").isVisible(), "the session token is for everyone");
  await page.locator("#details-toggle").click();
  for (const selector of devOnly) assert.ok(await page.locator(selector).first().isVisible(), `${selector} shown`);
  assert.equal(await page.locator("#details-toggle").getAttribute("aria-pressed"), "true");
  await page.locator("#details-toggle").click();
  assert.ok(await page.locator("#instance-id").isHidden());
});

test("after a reload the page rejoins its session and is fed again without a click", { timeout: 120_000 }, async () => {
  const token = await text("#session-token");
  const id = await text("#instance-id");
  await page.reload();
  // A new viewer of the same session (its id may be the one just freed).
  await page.waitForFunction(() => document.querySelector("#instance-id").textContent !== "—", null, {
    timeout: 30_000,
  });
  assert.equal(await text("#session-token"), token);
  assert.equal(new URL(page.url()).searchParams.get("session"), token);
  // The page that went away left its session on the way out.
  await server.waitForLine(new RegExp(`^\\[viewer\\] disconnect: "${token}" "${id}"$`), 30_000);
  await page.waitForFunction(() => Number(document.querySelector("#bars").dataset.count) >= 30, null, {
    timeout: 30_000,
  });
  await page.waitForFunction(() => document.querySelector("#quick-start").dataset.state === "running", null, {
    timeout: 30_000,
  });
  assert.ok(await page.locator("#panel-error").isHidden(), await text("#panel-error"));
  // The tempo comes back too, shown as a number once the detector answers.
  await page.waitForFunction(() => document.querySelector("#tempo").dataset.state === "value", null, {
    timeout: 60_000,
  });
  assert.deepEqual(pageErrors, []);
});

test("a second browser from the share link watches what the session runs, and only watches", { timeout: 120_000 }, async () => {
  // The link the page shares is its address; the key is not in it.
  const link = page.url();
  assert.ok(!link.includes(controlKey));
  const token = await text("#session-token");
  const second = await openBrowser();
  try {
    const other = second.context.pages()[0] ?? (await second.context.newPage());
    const errors = [];
    other.on("pageerror", (e) => errors.push(String(e)));
    await other.goto(link);
    await other.waitForFunction(() => document.querySelector("#instance-id").textContent !== "—", null, {
      timeout: 30_000,
    });
    assert.equal(await other.locator("#session-token").textContent(), token);
    assert.notEqual(await other.locator("#instance-id").textContent(), await text("#instance-id"));
    // Fed without a click: bars from the session's spectral analyzer.
    await other.waitForFunction(() => Number(document.querySelector("#bars").dataset.count) >= 30, null, {
      timeout: 60_000,
    });
    assert.ok(await other.locator("#viewer-hint").isHidden());
    // Without the key: the controls are off and a note says why.
    await other.locator("#watch-only").waitFor({ state: "visible", timeout: 30_000 });
    assert.match(await other.locator("#watch-only").textContent(), /without the control key/);
    assert.ok(await other.locator("#quick-start").isDisabled());
    assert.ok(await other.locator("#connect-lights").isDisabled());
    assert.ok(await other.locator("#panel-error").isHidden());
    await other.screenshot({ path: join(ARTIFACTS, "app-second-viewer.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await second.context.close();
    rmSync(second.userDataDir, { recursive: true, force: true });
  }
});

test("lights on a port that does not exist show the device's error, and disconnect", { timeout: 120_000 }, async () => {
  const port = "/dev/ttyUSB97";
  // The picker offers the ports the server lists (when it can list them)
  // and "other path" for one it does not.
  if (await page.locator("#lights-port-pick").isVisible()) await page.locator("#lights-port-pick").selectOption("");
  await page.locator("#lights-port").fill(port);
  await page.locator("#lights-analyzer").selectOption("SpectralAnalyzer");
  const r = await mustSucceed("#connect-lights", "ConnectLightsToAudioAnalyzer");
  assert.doesNotMatch(r.text, /follow/, "accepted is not lit");

  // The server looks for the device and says why it cannot use it.
  const light = page.locator(`#lights-list .light[data-port="${port}"]`);
  await page.waitForFunction(
    (p) => {
      const li = document.querySelector(`#lights-list .light[data-port="${p}"]`);
      return li && ["RETRYING", "FAILED"].includes(li.dataset.state) && li.querySelector(".light-error")?.textContent;
    },
    port,
    { timeout: 60_000 },
  );
  assert.match(await light.locator(".light-state").textContent(), /waiting for the device|failed/);
  assert.notEqual((await light.locator(".light-error").textContent()).trim(), "");
  await page.locator("#panel").screenshot({ path: join(ARTIFACTS, "app-lights-error.png") });

  await mustSucceed(`#lights-list .light[data-port="${port}"] button`, "DisconnectLights");
  await light.waitFor({ state: "detached", timeout: 30_000 });
});

test("Stop tears the show down, and Start builds it again", { timeout: 120_000 }, async () => {
  await page.waitForFunction(() => document.querySelector("#quick-start").dataset.state === "running", null, {
    timeout: 30_000,
  });
  await mustSucceed("#stop-show", "RemoveAudioInputStream");
  await page.waitForFunction(() => document.querySelector("#quick-start").dataset.state === "idle", null, {
    timeout: 30_000,
  });
  assert.equal(await text("#input-state"), "not running");
  assert.equal(await page.locator("#analyzers li").count(), 0);
  assert.ok(await page.locator("#stop-show").isHidden());
  assert.equal(await page.locator("#tempo").getAttribute("data-state"), "idle", "no tempo without a show");

  // The tempo display's states from here on, with when.
  await recordTempoStates(page);

  // The server has nothing left: a new input is not ALREADY_EXISTS.
  await mustSucceed("#quick-start", "AddAudioInputStream");
  await page.waitForFunction(() => document.querySelector("#quick-start").dataset.state === "running", null, {
    timeout: 30_000,
  });
  const counted = Number(await page.locator("#bars").getAttribute("data-count"));
  await page.waitForFunction((n) => Number(document.querySelector("#bars").dataset.count) > n + 30, counted, {
    timeout: 30_000,
  });
  assert.deepEqual(pageErrors, []);
});

test("Start live analysis takes its tempo from the beat tracker: estimating, then the demo's tempo with a confidence, pulsing with the beat", { timeout: 180_000 }, async () => {
  const token = await text("#session-token");
  assert.ok(
    await page.evaluate(() => [...document.querySelectorAll("#analyzers li b")].some((b) => b.textContent === "beat tracker")),
    "Start chose the beat tracker",
  );
  await page
    .waitForFunction(
      (bpm) => {
        const tempo = document.querySelector("#tempo");
        return tempo.dataset.source === "beat" && tempo.dataset.state === "value" &&
          Math.abs(Number(tempo.textContent) - bpm) <= bpm * 0.04;
      },
      DEMO_BPM,
      { timeout: 120_000, polling: 200 },
    )
    .catch(async (e) => {
      throw new Error(`the beat tracker never showed ${DEMO_BPM}: ${await text("#tempo")} (${e.message})`);
    });
  assert.match(await text("#tempo-confidence"), /^confidence \d+ %$/);
  assert.ok(await page.locator("#tempo-confidence").isVisible());
  // The pulse follows the tracker's beat phase.
  assert.match((await page.locator("#tempo-pulse").getAttribute("data-phase")) ?? "", /^[01]\.\d{3}$/);

  // No number before ten seconds of audio: "estimating…" first.
  const { states, inputSince } = await page.evaluate((t) => ({
    states: window.tempoStates,
    inputSince: JSON.parse(sessionStorage.getItem(`vantro.session.${t}`)).inputSince,
  }), token);
  const firstShown = states.find((s) => s.state !== "idle");
  if (firstShown.at - inputSince < 10_000) assert.equal(firstShown.state, "estimating", JSON.stringify(states));
  const firstValue = states.find((s) => s.state === "value");
  assert.ok(firstValue.at - inputSince >= 10_000, `a tempo ${firstValue.at - inputSince} ms after the input started`);
  await page.locator("section.viewer").screenshot({ path: join(ARTIFACTS, "app-beat.png") });
});

// DDP packets as a receiver sees them: 10-byte header (flags with version 1
// and the push bit, sequence, type, id, 32-bit offset, 16-bit length), then
// RGB data. A frame is complete at a packet with the push bit.
class DdpReceiver {
  constructor() {
    this.frames = [];
    this.parts = [];
    this.problems = [];
    this.socket = createSocket("udp4");
    this.socket.on("message", (msg) => this.take(msg));
  }

  listen() {
    return new Promise((ok) => this.socket.bind(0, "127.0.0.1", () => ok(this.socket.address().port)));
  }

  // Packets that break the format are kept as problems (an assertion
  // thrown here would escape the test).
  take(msg) {
    if (msg.length < 10 || (msg[0] & 0xc0) !== 0x40 || msg.length !== 10 + msg.readUInt16BE(8)) {
      this.problems.push(msg.subarray(0, 10).toString("hex"));
      return;
    }
    const offset = msg.readUInt32BE(4);
    this.parts.push({ offset, data: msg.subarray(10) });
    if (msg[0] & 0x01) {
      const size = Math.max(...this.parts.map((p) => p.offset + p.data.length));
      const frame = Buffer.alloc(size);
      for (const p of this.parts) p.data.copy(frame, p.offset);
      this.frames.push(frame);
      this.parts = [];
      this.onFrame?.();
    }
  }

  // Waits for a frame that `test` accepts.
  waitFor(test, timeoutMs) {
    return new Promise((ok, fail) => {
      const check = () => {
        const f = this.frames.find(test);
        if (f) {
          clearTimeout(timer);
          this.onFrame = undefined;
          ok(f);
        }
      };
      const timer = setTimeout(() => fail(new Error(`no such frame among ${this.frames.length}`)), timeoutMs);
      this.onFrame = check;
      check();
    });
  }

  close() {
    this.socket.close();
  }
}

test("a network LED output: the page's choices of protocol, effect and brightness reach the receiver, with a live preview", { timeout: 120_000 }, async () => {
  const receiver = new DdpReceiver();
  const port = await receiver.listen();
  try {
    await page.locator("#lights-kind").selectOption("ddp");
    await page.locator("#net-host").fill("127.0.0.1");
    await page.locator("#net-port").fill(String(port));
    await page.locator("#net-leds").fill("30");
    await page.locator("#lights-effect").selectOption("spectrum");
    await page.locator("#lights-brightness").fill("100");
    await page.locator("#lights-delay").fill("0");
    await page.locator("#lights-analyzer").selectOption("SpectralAnalyzer");
    await mustSucceed("#connect-lights", "ConnectLightsToAudioAnalyzer");

    // Frames of 30 LEDs, lit by the music, no channel above the limit.
    const lit = await receiver.waitFor((f) => f.length === 90 && f.some((v) => v > 0), 60_000);
    assert.ok(Math.max(...lit) <= 100, `brightest channel ${Math.max(...lit)}`);
    for (const f of receiver.frames) assert.equal(f.length, 90);
    assert.deepEqual(receiver.problems, [], "every packet is well formed");

    const label = `ddp://127.0.0.1:${port}`;
    const light = page.locator(`#lights-list .light[data-port="${label}"]`);
    await page.waitForFunction(
      (p) => document.querySelector(`#lights-list .light[data-port="${p}"]`)?.dataset.state === "RUNNING",
      label,
      { timeout: 30_000 },
    );
    // The preview draws the frames the output is sent.
    await page.waitForFunction(
      (p) => {
        const c = document.querySelector(`#lights-list .light[data-port="${p}"] canvas.strip-preview`);
        return c && Number(c.dataset.frames) > 10 && Number(c.dataset.leds) === 30 && Number(c.dataset.lit) > 0;
      },
      label,
      { timeout: 30_000 },
    );
    await page.locator("#panel").screenshot({ path: join(ARTIFACTS, "app-lights-network.png") });
    await mustSucceed(`#lights-list .light[data-port="${label}"] button`, "DisconnectLights");
    await light.waitFor({ state: "detached", timeout: 30_000 });
  } finally {
    receiver.close();
  }
});

test("a pulse output follows the session's beat tracker, added when the session has none: a full flash on a beat, dark before the next", { timeout: 180_000 }, async () => {
  const receiver = new DdpReceiver();
  const port = await receiver.listen();
  const trackers = () =>
    page.evaluate(() => [...document.querySelectorAll("#analyzers li b")].filter((b) => b.textContent === "beat tracker").length);
  try {
    await mustSucceed('#analyzers button[aria-label="stop the beat tracker"]', "RemoveAudioAnalyzer");
    assert.equal(await trackers(), 0);
    await page.locator("#lights-kind").selectOption("ddp");
    await page.locator("#net-host").fill("127.0.0.1");
    await page.locator("#net-port").fill(String(port));
    await page.locator("#net-leds").fill("10");
    await page.locator("#lights-brightness").fill("255");
    await page.locator("#lights-effect").selectOption("pulse");
    // The form ties the pulse to the beat tracker.
    const analyzer = page.locator("#lights-analyzer");
    assert.equal(await analyzer.inputValue(), "BeatTracker");
    assert.ok(await analyzer.isDisabled());
    assert.ok(await page.locator("#pulse-note").isVisible());
    await mustSucceed("#connect-lights", "ConnectLightsToAudioAnalyzer");
    assert.equal(await trackers(), 1);

    const flash = await receiver.waitFor((f) => f.length === 30 && Math.min(...f) >= 200, 120_000);
    const at = receiver.frames.indexOf(flash);
    await receiver.waitFor((f, i) => i > at && Math.max(...f) < 30, 30_000);
    assert.deepEqual(receiver.problems, [], "every packet is well formed");

    const label = `ddp://127.0.0.1:${port}`;
    assert.match(await text(`#lights-list .light[data-port="${label}"] .light-head`), /10 LEDs, pulse/);
    await mustSucceed(`#lights-list .light[data-port="${label}"] button`, "DisconnectLights");
    // Another effect gives the choice of analyzer back.
    await page.locator("#lights-effect").selectOption("spectrum");
    assert.equal(await analyzer.inputValue(), "SpectralAnalyzer");
    assert.ok(!(await analyzer.isDisabled()));
    assert.ok(!(await page.locator("#pulse-note").isVisible()));
  } finally {
    receiver.close();
  }
});
