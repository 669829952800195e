// The controller panel: builds the session's audio graph and subscriptions
// with RemoteController calls made under the page's session token and an
// instance id of its own, lists the sessions, and shows every outcome.
import { Code } from "@connectrpc/connect";
import { create } from "@bufbuild/protobuf";
import { timestampDate } from "@bufbuild/protobuf/wkt";

import { callError, identity, randomLetters, type Api, type CallError } from "./api.js";
import { analyzerLabel, analyzerText, inputText, outputText, SPECTRAL, TEMPO } from "./descriptors.js";
import { plainError } from "./errors.js";
import type {
  AudioAnalyzerDescriptor,
  AudioInputDescriptor,
  AudioOutputDescriptor,
  SessionInfo,
  Sessions,
} from "./gen/remote_pb.js";
import { AudioAnalyzerDescriptorSchema, InstanceState } from "./gen/remote_pb.js";
import { recall, remember } from "./memory.js";

type Outcome<T> = { ok: true; value: T } | { ok: false; error: CallError };

const $ = <T extends HTMLElement>(id: string) => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
};

const MAX_LOG_ENTRIES = 200;
const SESSION_REFRESH_MS = 5_000;
const SHOW_ANALYZERS = [SPECTRAL, TEMPO];

// What the rest of the page hears from the panel.
export interface PanelEvents {
  // This page's viewer receives the tempo detector from now on; `audioSince`
  // is when the input started, if known (ms since the epoch).
  tempoFeed(audioSince: number | undefined): void;
}

// Options of one call: a background call neither shows nor clears the
// error banner (the person did not ask for it).
interface CallOptions {
  quiet?: boolean;
}

export class ControlPanel {
  readonly panelId = `panel-${randomLetters(4)}`;
  private token: string | undefined;
  private viewerId: string | undefined;
  private input: AudioInputDescriptor | undefined;
  private inputSince: number | undefined;
  private output: AudioOutputDescriptor | undefined;
  private readonly analyzers = new Map<string, AudioAnalyzerDescriptor>();
  private readonly subscribed = new Set<string>();
  private busy = 0;
  private autoRefreshFailed = false;

  private readonly actions: HTMLButtonElement[];
  private readonly target = $<HTMLSelectElement>("subscribe-target");

  constructor(
    private readonly api: Api,
    private readonly events: PanelEvents,
  ) {
    $("panel-id").textContent = this.panelId;
    const on = (id: string, f: () => Promise<unknown>) => {
      const b = $<HTMLButtonElement>(id);
      b.addEventListener("click", () => void this.run(f));
      return b;
    };
    this.actions = [
      on("quick-start", () => this.quickStart()),
      on("add-input", () => this.addInput()),
      on("add-spectral", () => this.addAnalyzer(SPECTRAL)),
      on("add-tempo", () => this.addAnalyzer(TEMPO)),
      on("subscribe-spectral", () => this.subscribe(SPECTRAL, this.target.value)),
      on("subscribe-tempo", () => this.subscribe(TEMPO, this.target.value)),
      on("add-output", () => this.addOutput()),
      on("connect-lights", () => this.connectLights()),
      on("refresh-sessions", () => this.refreshSessions()),
    ];
    $("add-strip").addEventListener("click", () => this.addStripRow());
    $("panel-error-close").addEventListener("click", () => this.clearError());
    this.target.addEventListener("change", () => this.render());
    this.addStripRow();
    this.renderTargets([]);
    // Keeps the session list (and the viewers to choose from) current.
    setInterval(() => {
      if (this.token && document.visibilityState === "visible") void this.refreshSessions(true);
    }, SESSION_REFRESH_MS);
  }

  // The page joined (or rejoined) a session as a viewer.
  joined(token: string, viewerId: string): void {
    const changed = token !== this.token;
    this.token = token;
    this.viewerId = viewerId;
    // A new assignment means the server registered this viewer afresh (a
    // reload, a restarted server, or one that gave up on the page): earlier
    // subscriptions are gone.
    this.subscribed.clear();
    if (changed) {
      const r = recall(token);
      this.input = r.input;
      this.inputSince = r.inputSince;
      this.output = undefined;
      this.analyzers.clear();
      for (const a of r.analyzers) this.analyzers.set(a.name, a);
    }
    this.renderTargets([]);
    this.render();
    void this.run(async () => {
      await this.resume();
      await this.refreshSessions();
    });
  }

  // Feeds this viewer again with what the session is known to run, so a
  // reload shows the show instead of a blank page.
  private async resume(): Promise<void> {
    if (!this.viewerId) return;
    for (const name of SHOW_ANALYZERS) {
      if (this.analyzers.has(name)) await this.subscribe(name, this.viewerId, { quiet: true });
    }
  }

  private headers(): Record<string, string> {
    return identity(this.token ?? "", this.panelId);
  }

  private saveMemory(): void {
    if (!this.token) return;
    remember(this.token, { input: this.input, inputSince: this.inputSince, analyzers: [...this.analyzers.values()] });
  }

  private isSubscribed(viewer: string, name: string): boolean {
    return this.subscribed.has(`${viewer}\n${name}`);
  }

  // The show runs for this page: an input, both analyzers, and this viewer
  // fed by both.
  private running(): boolean {
    const me = this.viewerId ?? "";
    return !!this.input && SHOW_ANALYZERS.every((n) => this.analyzers.has(n) && this.isSubscribed(me, n));
  }

  private render(): void {
    const disabled = !this.token || this.busy > 0;
    for (const b of this.actions) b.disabled = disabled;
    $("panel").setAttribute("aria-busy", String(this.busy > 0));
    $("actions").setAttribute("aria-busy", String(this.busy > 0));

    const running = this.running();
    const start = $<HTMLButtonElement>("quick-start");
    start.dataset.state = this.busy > 0 ? "busy" : running ? "running" : "idle";
    start.textContent = running ? "Live analysis running" : this.busy > 0 && this.token ? "Working…" : "Start live analysis";
    start.title = running ? "Running. Pressing again checks the show and feeds this page again." : "";
    $("show-state").textContent = running
      ? "Capturing audio: the spectral analyzer and the tempo detector feed this page."
      : this.input
        ? "The input stream runs; start live analysis to add what is missing and feed this page."
        : "Adds the input stream, a spectral analyzer and a tempo detector, and subscribes this page to both.";

    const state = (button: string, label: string, on: boolean, onText: string, offText: string) => {
      $(button).dataset.state = on ? "running" : "idle";
      const el = $(label);
      el.textContent = on ? onText : offText;
      el.classList.toggle("on", on);
      el.classList.toggle("muted", !on);
    };
    state("add-input", "input-state", !!this.input, "running", "not running");
    state("add-output", "output-state", !!this.output, "playing", "not playing");
    $("add-spectral").dataset.state = this.analyzers.has(SPECTRAL) ? "running" : "idle";
    $("add-tempo").dataset.state = this.analyzers.has(TEMPO) ? "running" : "idle";
    const viewer = this.target.value;
    $("subscribe-spectral").dataset.state = this.isSubscribed(viewer, SPECTRAL) ? "running" : "idle";
    $("subscribe-tempo").dataset.state = this.isSubscribed(viewer, TEMPO) ? "running" : "idle";
    this.renderGraph();
  }

  // Runs one user action; the panel's buttons wait until it is over.
  private async run(action: () => Promise<unknown>): Promise<void> {
    this.busy += 1;
    this.render();
    try {
      await action();
    } finally {
      this.busy -= 1;
      this.render();
    }
  }

  private async call<T>(
    method: string,
    f: () => Promise<T>,
    describe: (v: T) => string,
    options: CallOptions = {},
  ): Promise<Outcome<T>> {
    try {
      const value = await f();
      this.log(method, describe(value), false);
      if (!options.quiet) this.clearError();
      return { ok: true, value };
    } catch (e) {
      const error = callError(e);
      this.log(method, `${error.name}: ${error.message}`, true);
      if (!options.quiet) this.showError(method, error);
      return { ok: false, error };
    }
  }

  private showError(method: string, error: CallError): void {
    const plain = plainError(method, error);
    this.showProblem(plain.text, plain.details);
  }

  private showProblem(text: string, details: string): void {
    $("panel-error-text").textContent = text;
    $("panel-error-details").textContent = details;
    $("panel-error").hidden = false;
  }

  private clearError(): void {
    $("panel-error").hidden = true;
  }

  private log(method: string, text: string, isError: boolean): void {
    const li = document.createElement("li");
    li.className = `entry ${isError ? "error" : "ok"}`;
    const time = document.createElement("time");
    time.textContent = new Date().toLocaleTimeString();
    const name = document.createElement("b");
    name.textContent = method;
    const msg = document.createElement("span");
    msg.className = "msg";
    msg.textContent = text;
    li.append(time, " ", name, " ", msg);
    const log = $("log");
    log.prepend(li);
    while (log.children.length > MAX_LOG_ENTRIES) log.lastElementChild?.remove();
  }

  private async addInput(options: CallOptions = {}): Promise<Outcome<unknown>> {
    const r = await this.call(
      "AddAudioInputStream",
      () => this.api.controller.addAudioInputStream({}, { headers: this.headers() }),
      (v) => `input ${inputText(v.inputDescriptor)}`,
      options,
    );
    if (r.ok && r.value.inputDescriptor) {
      this.input = r.value.inputDescriptor;
      this.inputSince = Date.now();
      this.saveMemory();
    }
    this.render();
    return r;
  }

  private async addAnalyzer(name: string): Promise<boolean> {
    const analyzer =
      name === SPECTRAL ? { case: "spectral" as const, value: {} } : { case: "bpm" as const, value: {} };
    // Quiet when it may already exist: that is an answer, not a failure.
    const expectExisting = this.analyzers.has(name);
    const r = await this.call(
      "AddAudioAnalyzer",
      () =>
        this.api.controller.addAudioAnalyzer(
          { analyzer: { analyzer }, inputDescriptor: this.input },
          { headers: this.headers() },
        ),
      (v) => `${analyzerLabel(v.descriptor?.name ?? name)} added`,
      { quiet: expectExisting },
    );
    if (r.ok && r.value.descriptor) {
      this.analyzers.set(r.value.descriptor.name, r.value.descriptor);
    } else if (!r.ok && r.error.code === Code.AlreadyExists && this.input) {
      // The analyzer's identity is its name and its input, so the existing
      // one can still be subscribed to.
      this.analyzers.set(name, create(AudioAnalyzerDescriptorSchema, { name, input: this.input }));
    } else if (!r.ok) {
      this.forgetMissing(r.error);
    }
    this.saveMemory();
    this.render();
    return r.ok || (r.error.code === Code.AlreadyExists && this.analyzers.has(name));
  }

  private async subscribe(name: string, viewer: string, options: CallOptions = {}): Promise<boolean> {
    const descriptor = this.analyzers.get(name);
    const r = await this.call(
      "SubscribeToAudioAnalyzer",
      () =>
        this.api.controller.subscribeToAudioAnalyzer(
          { instanceId: viewer ? { id: viewer } : undefined, audioAnalyzerDescriptor: descriptor },
          { headers: this.headers() },
        ),
      () => `viewer "${viewer}" now receives the ${analyzerLabel(name)}`,
      options,
    );
    if (r.ok) {
      this.subscribed.add(`${viewer}\n${name}`);
      if (name === TEMPO && viewer === this.viewerId) this.events.tempoFeed(this.inputSince);
    } else {
      this.forgetMissing(r.error);
    }
    this.render();
    return r.ok;
  }

  // What the server says it does not have (after a restart, say) is
  // forgotten here too, so the next "Start live analysis" builds it again.
  private forgetMissing(error: CallError): void {
    if (error.code !== Code.NotFound) return;
    if (error.message.startsWith("no input ")) {
      this.input = undefined;
      this.inputSince = undefined;
      this.analyzers.clear();
    } else if (error.message.startsWith("no audio analyzer ")) {
      for (const [name, d] of this.analyzers) if (error.message.includes(`[ANALYZER,${d.name}]`)) this.analyzers.delete(name);
    }
    this.saveMemory();
    this.render();
  }

  // Safe to press again: what exists is reused and this page is fed by it.
  private async quickStart(retry = true): Promise<void> {
    if (!this.input) {
      const r = await this.addInput({ quiet: true });
      if (!r.ok) {
        if (r.error.code === Code.AlreadyExists) {
          this.showProblem(
            "This session already captures audio, started from another page. Open that page's link, or build the graph in the control panel.",
            `AddAudioInputStream · ${r.error.name}: ${r.error.message}`,
          );
        } else {
          this.showError("AddAudioInputStream", r.error);
        }
        return;
      }
    }
    for (const name of SHOW_ANALYZERS) if (!this.analyzers.has(name)) await this.addAnalyzer(name);
    // The server no longer had the input this page knew of: start over once.
    if (!this.input && retry) return this.quickStart(false);
    if (!this.input) return;
    const viewer = this.viewerId ?? "";
    let ok = true;
    for (const name of SHOW_ANALYZERS) {
      if (this.analyzers.has(name) && !this.isSubscribed(viewer, name)) ok = (await this.subscribe(name, viewer)) && ok;
    }
    if (ok && this.running()) this.clearError();
    await this.refreshSessions();
  }

  private async addOutput(): Promise<void> {
    const r = await this.call(
      "AddAudioOutputStream",
      () => this.api.controller.addAudioOutputStream({ inputDescriptor: this.input }, { headers: this.headers() }),
      (v) => (v.outputDescriptor ? `playing ${outputText(v.outputDescriptor)}` : "output added"),
    );
    if (r.ok && r.value.outputDescriptor) {
      this.output = r.value.outputDescriptor;
      $("output-descriptor").textContent = outputText(r.value.outputDescriptor);
    } else if (!r.ok) {
      this.forgetMissing(r.error);
    }
    this.render();
  }

  private addStripRow(pin = 6, leds = 60): void {
    const body = $("strips");
    const tr = document.createElement("tr");
    const cell = (input?: HTMLElement) => {
      const td = document.createElement("td");
      if (input) td.append(input);
      tr.append(td);
      return td;
    };
    const number = (value: number, label: string, cls: string) => {
      const i = document.createElement("input");
      i.type = "number";
      i.min = "0";
      i.step = "1";
      i.value = String(value);
      i.className = cls;
      i.setAttribute("aria-label", label);
      return i;
    };
    cell().className = "strip-index";
    cell(number(pin, "data pin", "strip-pin"));
    cell(number(leds, "number of LEDs", "strip-leds"));
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "ghost small";
    remove.textContent = "✕";
    remove.setAttribute("aria-label", "remove strip");
    remove.addEventListener("click", () => {
      tr.remove();
      this.numberStrips();
    });
    cell(remove);
    body.append(tr);
    this.numberStrips();
  }

  private numberStrips(): void {
    $("strips")
      .querySelectorAll(".strip-index")
      .forEach((td, i) => (td.textContent = String(i + 1)));
  }

  private async connectLights(): Promise<void> {
    const strips: Array<{ pin: number; numLights: number }> = [];
    const rows = $("strips").querySelectorAll("tr");
    for (let i = 0; i < rows.length; i++) {
      const pin = Number((rows[i].querySelector(".strip-pin") as HTMLInputElement).value);
      const leds = Number((rows[i].querySelector(".strip-leds") as HTMLInputElement).value);
      const bad = (v: number) => !Number.isInteger(v) || v < 0 || v > 0x7fffffff;
      if (bad(pin) || bad(leds)) {
        this.log("ConnectLightsToAudioAnalyzer", `strip ${i + 1}: pin and LED count must be whole numbers`, true);
        this.showProblem(`Strip ${i + 1}: the pin and the number of LEDs must be whole numbers.`, "");
        return;
      }
      strips.push({ pin, numLights: leds });
    }
    const name = $<HTMLSelectElement>("lights-analyzer").value;
    const port = $<HTMLInputElement>("lights-port").value.trim();
    await this.call(
      "ConnectLightsToAudioAnalyzer",
      () =>
        this.api.controller.connectLightsToAudioAnalyzer(
          { lights: { serialPort: port, strips }, audioAnalyzerDescriptor: this.analyzers.get(name) },
          { headers: this.headers() },
        ),
      // Accepted is not lit: the port is opened afterwards, and its problems
      // are not answered by this call.
      () => `request accepted: lights on ${port} will follow the ${analyzerLabel(name)}`,
    );
  }

  // A background refresh logs only the first of a run of failures.
  private async refreshSessions(background = false): Promise<void> {
    let r: Outcome<Sessions>;
    if (background) {
      try {
        r = { ok: true, value: await this.api.controller.getSessions({}) };
        this.autoRefreshFailed = false;
      } catch (e) {
        const error = callError(e);
        if (!this.autoRefreshFailed) this.log("GetSessions", `${error.name}: ${error.message}`, true);
        this.autoRefreshFailed = true;
        return;
      }
    } else {
      r = await this.call(
        "GetSessions",
        () => this.api.controller.getSessions({}),
        (v) => `${v.sessions.length} session${v.sessions.length === 1 ? "" : "s"}`,
      );
    }
    if (!r.ok) return;
    const sessions = [...r.value.sessions].sort((a, b) => (a.token?.token ?? "").localeCompare(b.token?.token ?? ""));
    this.renderSessions(sessions);
    const own = sessions.find((s) => s.token?.token === this.token);
    this.renderTargets(own ? own.viewers.map((v) => v.info?.instanceId?.id ?? "").filter(Boolean) : []);
  }

  private renderTargets(viewers: string[]): void {
    const keep = this.target.value;
    const own = this.viewerId;
    const ids = [...new Set([...(own ? [own] : []), ...viewers])];
    this.target.replaceChildren(
      ...ids.map((id) => {
        const o = document.createElement("option");
        o.value = id;
        o.textContent = id === own ? `this page (${id})` : `viewer ${id}`;
        return o;
      }),
    );
    if (ids.includes(keep)) this.target.value = keep;
  }

  private renderGraph(): void {
    $("input-descriptor").textContent = inputText(this.input);
    const list = $("analyzers");
    list.replaceChildren(
      ...[...this.analyzers.values()].map((d) => {
        const li = document.createElement("li");
        const b = document.createElement("b");
        b.textContent = analyzerLabel(d.name);
        const code = document.createElement("code");
        code.className = "dev";
        code.textContent = analyzerText(d);
        li.append(b, " ", code);
        return li;
      }),
    );
  }

  private renderSessions(sessions: SessionInfo[]): void {
    const list = $("sessions");
    if (sessions.length === 0) {
      const li = document.createElement("li");
      li.className = "muted";
      li.textContent = "no sessions";
      list.replaceChildren(li);
      return;
    }
    list.replaceChildren(
      ...sessions.map((s) => {
        const token = s.token?.token ?? "";
        const li = document.createElement("li");
        li.className = token === this.token ? "session own" : "session";
        const head = document.createElement("div");
        head.className = "session-head";
        const name = document.createElement("b");
        name.textContent = token;
        head.append(name);
        if (token === this.token) {
          const tag = document.createElement("span");
          tag.className = "tag";
          tag.textContent = "this session";
          head.append(" ", tag);
        } else {
          const join = document.createElement("a");
          const url = new URL(window.location.href);
          url.searchParams.set("session", token);
          join.href = url.toString();
          join.textContent = "join";
          head.append(" ", join);
        }
        if (s.createdAt) {
          const since = document.createElement("span");
          since.className = "muted small";
          since.textContent = ` created ${timestampDate(s.createdAt).toLocaleTimeString()}`;
          head.append(since);
        }
        const viewers = document.createElement("ul");
        viewers.className = "viewers";
        for (const v of s.viewers) {
          const info = v.info;
          const item = document.createElement("li");
          const connected = info?.status === InstanceState.CONNECTED;
          item.className = connected ? "connected" : "not-connected";
          const id = info?.instanceId?.id ?? "?";
          const since = connected && info?.connectedSince ? ` since ${timestampDate(info.connectedSince).toLocaleTimeString()}` : "";
          item.textContent = `viewer ${id}${id === this.viewerId && token === this.token ? " (this page)" : ""}: ${
            connected ? "connected" : "not connected"
          }${since}`;
          viewers.append(item);
        }
        if (s.viewers.length === 0) {
          const item = document.createElement("li");
          item.className = "muted";
          item.textContent = "no viewers";
          viewers.append(item);
        }
        li.append(head, viewers);
        return li;
      }),
    );
  }
}
