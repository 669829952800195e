// The controller panel: builds the session's audio graph and subscriptions
// with RemoteController calls made under the page's session token and an
// instance id of its own, lists the sessions, and shows every outcome.
import { Code } from "@connectrpc/connect";
import { create } from "@bufbuild/protobuf";
import { timestampDate } from "@bufbuild/protobuf/wkt";

import { callError, identity, randomLetters, type Api, type CallError } from "./api.js";
import { analyzerLabel, analyzerText, BEAT, inputText, outputText, SPECTRAL, TEMPO } from "./descriptors.js";
import { plainError } from "./errors.js";
import type {
  AudioAnalyzerDescriptor,
  AudioInputDescriptor,
  AudioOutputDescriptor,
  LightConnection,
  SerialPort,
  SessionGraph,
  SessionInfo,
  Sessions,
} from "./gen/remote_pb.js";
import {
  AudioAnalyzerDescriptorSchema,
  AudioInputDescriptorSchema,
  InstanceState,
  LightState,
} from "./gen/remote_pb.js";
import { equals } from "@bufbuild/protobuf";
import { followsBeats, ledCount, outputLabel, readLightsForm, syncLightsForm } from "./lights_form.js";
import { recall, remember } from "./memory.js";
import type { StripPreviews } from "./preview.js";

type Outcome<T> = { ok: true; value: T } | { ok: false; error: CallError };

const $ = <T extends HTMLElement>(id: string) => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
};

const MAX_LOG_ENTRIES = 200;
const SESSION_REFRESH_MS = 5_000;
// Analyzers that give the page its tempo, the preferred first: the beat
// tracker (a confidence, the beat's phase, and it says when there is no
// steady beat), else the tempo detector of servers without one.
const TEMPO_KINDS = [BEAT, TEMPO];
// How often the session's graph is read again while the page is visible:
// light connections change state on their own.
const GRAPH_REFRESH_MS = 2_000;
// A viewer of the session that nothing feeds (one that joined by link
// without the control key cannot subscribe itself) is fed by a controlling
// page after this long; a viewer that can feed itself does so sooner.
const FEED_GRACE_MS = 3_000;

const LIGHT_STATE_TEXT: Record<LightState, string> = {
  [LightState.CONNECTING]: "connecting…",
  [LightState.RUNNING]: "lit",
  [LightState.RETRYING]: "waiting for the device",
  [LightState.FAILED]: "failed",
};

const sameInput = (a: AudioInputDescriptor | undefined, b: AudioInputDescriptor | undefined) =>
  !!a && !!b && equals(AudioInputDescriptorSchema, a, b);

// What the rest of the page hears from the panel.
export interface PanelEvents {
  // This page's viewer receives the tempo detector from now on; `audioSince`
  // is when the input started, if known (ms since the epoch).
  tempoFeed(audioSince: number | undefined): void;
  // Nothing feeds this page a tempo any more (the show was stopped).
  tempoEnded(): void;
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
  // Whether the server can describe a session (older servers cannot: the
  // page then goes by what this tab built). Undefined until asked.
  private describeWorks: boolean | undefined;
  private describeFailed = false;
  private graphViewers: string[] = [];
  private lights: LightConnection[] = [];
  private ports: SerialPort[] | undefined;
  private portsListed = false;
  // Viewers of the session seen without any subscription: id -> when first
  // seen so; and those this page has fed.
  private readonly unfedSince = new Map<string, number>();
  private readonly fed = new Set<string>();
  private tempoFed = false;
  // This viewer was just registered: nothing feeds it yet, whatever a graph
  // lists under its id (an id can be given again once its viewer left).
  private fresh = false;
  // The server refused this page's controller calls: it can only watch.
  private watchOnly = false;

  private readonly actions: HTMLButtonElement[];
  private readonly target = $<HTMLSelectElement>("subscribe-target");

  constructor(
    private readonly api: Api,
    private readonly events: PanelEvents,
    private readonly previews: StripPreviews,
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
      on("add-beat", () => this.addAnalyzer(BEAT)),
      on("subscribe-spectral", () => this.subscribe(SPECTRAL, this.target.value)),
      on("subscribe-tempo", () => this.subscribe(TEMPO, this.target.value)),
      on("subscribe-beat", () => this.subscribe(BEAT, this.target.value)),
      on("add-output", () => this.addOutput()),
      on("connect-lights", () => this.connectLights()),
      on("refresh-sessions", () => this.refreshSessions()),
      on("stop-show", () => this.stopShow()),
      on("remove-output", () => this.removeOutput()),
      on("refresh-ports", () => this.listPorts()),
    ];
    $<HTMLSelectElement>("lights-port-pick").addEventListener("change", () => this.pickPort());
    for (const id of ["lights-kind", "lights-effect", "lights-brightness"]) $(id).addEventListener("input", syncLightsForm);
    syncLightsForm();
    this.renderPorts();
    $("add-strip").addEventListener("click", () => this.addStripRow());
    $("panel-error-close").addEventListener("click", () => this.clearError());
    this.target.addEventListener("change", () => this.render());
    this.addStripRow();
    this.renderTargets([]);
    // Keeps the session list (and the viewers to choose from) current.
    setInterval(() => {
      if (this.token && !this.watchOnly && document.visibilityState === "visible") void this.refreshSessions(true);
    }, SESSION_REFRESH_MS);
    setInterval(() => {
      if (this.token && this.describeWorks && !this.watchOnly && document.visibilityState === "visible") {
        void this.describe().then(() => this.feedOthers());
      }
    }, GRAPH_REFRESH_MS);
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
    this.tempoFed = false;
    this.fresh = true;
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
      await this.describe();
      await this.resume();
      if (this.ports === undefined) await this.listPorts({ quiet: true });
      await this.refreshSessions();
    });
  }

  // Feeds this viewer with what the session runs (as the server describes
  // it, or as this tab built it), so a reload or a shared link shows the
  // show instead of a blank page.
  private async resume(): Promise<void> {
    const me = this.viewerId;
    if (!me || this.watchOnly) return;
    let subscribed = false;
    const fresh = this.fresh;
    this.fresh = false;
    for (const name of this.showAnalyzers()) {
      if (fresh || !this.isSubscribed(me, name)) {
        subscribed = (await this.subscribe(name, me, { quiet: true })) || subscribed;
      }
    }
    if (subscribed) await this.describe();
  }

  // Reads what the session runs. Background reads log only the first of a
  // run of failures.
  private async describe(): Promise<boolean> {
    if (!this.token || this.describeWorks === false || this.watchOnly) return false;
    try {
      const graph = await this.api.controller.describeSession({}, { headers: this.headers() });
      this.describeWorks = true;
      this.describeFailed = false;
      this.applyGraph(graph);
      return true;
    } catch (e) {
      const error = callError(e);
      if (error.code === Code.Unimplemented) {
        this.describeWorks = false;
      } else if (!this.refused(error) && !this.describeFailed) {
        this.describeFailed = true;
        this.log("DescribeSession", `${error.name}: ${error.message}`, true);
      }
      return false;
    }
  }

  private applyGraph(graph: SessionGraph): void {
    // The page shows one capture stream: the one it knows, else the first.
    const input = graph.inputs.find((i) => sameInput(i, this.input)) ?? graph.inputs[0];
    const remembered = this.token ? recall(this.token) : undefined;
    this.inputSince = sameInput(input, remembered?.input) ? remembered?.inputSince : undefined;
    this.input = input;
    this.output = graph.outputs.find((o) => sameInput(o.input, input));
    this.analyzers.clear();
    for (const a of graph.analyzers) {
      if (a.analyzer && sameInput(a.analyzer.input, input)) this.analyzers.set(a.analyzer.name, a.analyzer);
    }
    this.subscribed.clear();
    for (const sub of graph.subscriptions) {
      if (sub.viewer && sub.analyzer && sameInput(sub.analyzer.input, input)) {
        this.subscribed.add(`${sub.viewer.id}\n${sub.analyzer.name}`);
      }
    }
    this.lights = graph.lights;
    this.graphViewers = graph.viewers
      .filter((v) => v.info?.status === InstanceState.CONNECTED)
      .map((v) => v.info?.instanceId?.id ?? "")
      .filter(Boolean);
    const fedIds = new Set(graph.subscriptions.map((sub) => sub.viewer?.id ?? ""));
    for (const id of [...this.unfedSince.keys()]) if (fedIds.has(id) || !this.graphViewers.includes(id)) this.unfedSince.delete(id);
    for (const id of this.graphViewers) if (!fedIds.has(id) && !this.unfedSince.has(id)) this.unfedSince.set(id, Date.now());
    const me = this.viewerId;
    if (me && !this.tempoFed && TEMPO_KINDS.some((n) => this.isSubscribed(me, n))) {
      this.tempoFed = true;
      this.events.tempoFeed(this.inputSince);
    }
    this.saveMemory();
    this.render();
  }

  // While the show runs, viewers that joined without a way to subscribe
  // themselves are fed by the page that controls it (each once).
  private async feedOthers(): Promise<void> {
    const show = this.showAnalyzers();
    if (this.watchOnly || this.busy > 0 || show.length < 2) return;
    const now = Date.now();
    const due = [...this.unfedSince]
      .filter(([id, since]) => id !== this.viewerId && now - since >= FEED_GRACE_MS && !this.fed.has(id))
      .map(([id]) => id);
    if (due.length === 0) return;
    await this.run(async () => {
      for (const id of due) {
        this.fed.add(id);
        for (const name of show) await this.subscribe(name, id, { quiet: true });
      }
      await this.describe();
    });
  }

  // UNAUTHENTICATED: this page has no (valid) control key. It goes on
  // showing what it is fed, with the controls off and a note saying why.
  private refused(error: CallError): boolean {
    if (error.code !== Code.Unauthenticated && error.code !== Code.PermissionDenied) return false;
    if (!this.watchOnly) {
      this.watchOnly = true;
      this.log("control", `${error.name}: ${error.message}`, true);
      const note = $("watch-only");
      note.textContent = this.api.hasKey
        ? "Watch only: the server refused this page's control key (the server may have been restarted with a new one). To control the show, open the address the server printed."
        : "Watch only: this page was opened without the control key, so it shows the show but cannot change it. To control the show, open the address the server printed when it started.";
      note.hidden = false;
      this.clearError();
      this.render();
    }
    return true;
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
    const show = this.showAnalyzers();
    return !!this.input && show.length === 2 && show.every((n) => this.isSubscribed(me, n));
  }

  // What feeds a page the show: the spectral analyzer and the preferred
  // tempo analyzer the session runs (those it runs, of the two).
  private showAnalyzers(): string[] {
    const tempo = TEMPO_KINDS.find((n) => this.analyzers.has(n));
    return [SPECTRAL, ...(tempo ? [tempo] : [])].filter((n) => this.analyzers.has(n));
  }

  private render(): void {
    const disabled = !this.token || this.busy > 0 || this.watchOnly;
    for (const b of this.actions) b.disabled = disabled;
    document.body.classList.toggle("watch-only", this.watchOnly);
    $("panel").setAttribute("aria-busy", String(this.busy > 0));
    $("actions").setAttribute("aria-busy", String(this.busy > 0));

    const running = this.running();
    const start = $<HTMLButtonElement>("quick-start");
    start.dataset.state = this.busy > 0 ? "busy" : running ? "running" : "idle";
    start.textContent = running ? "Live analysis running" : this.busy > 0 && this.token ? "Working…" : "Start live analysis";
    start.title = running ? "Running. Pressing again checks the show and feeds this page again." : "";
    // Stopping needs a server that can remove what it runs.
    $("stop-show").hidden = !(this.describeWorks && this.input);
    $("remove-output").hidden = !(this.describeWorks && this.output);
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
    $("add-beat").dataset.state = this.analyzers.has(BEAT) ? "running" : "idle";
    const viewer = this.target.value;
    $("subscribe-spectral").dataset.state = this.isSubscribed(viewer, SPECTRAL) ? "running" : "idle";
    $("subscribe-tempo").dataset.state = this.isSubscribed(viewer, TEMPO) ? "running" : "idle";
    $("subscribe-beat").dataset.state = this.isSubscribed(viewer, BEAT) ? "running" : "idle";
    this.renderGraph();
    this.renderLights();
    const extra = [$("add-strip"), ...$("lights-list").querySelectorAll("button"), ...$("analyzers").querySelectorAll("button")];
    for (const b of extra) (b as HTMLButtonElement).disabled = disabled;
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
      if (!this.refused(error) && !options.quiet) this.showError(method, error);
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

  private async addAnalyzer(name: string, options: CallOptions = {}): Promise<Outcome<unknown>> {
    const analyzer =
      name === SPECTRAL
        ? { case: "spectral" as const, value: {} }
        : name === BEAT
          ? { case: "beat" as const, value: {} }
          : { case: "bpm" as const, value: {} };
    // Quiet when it may already exist: that is an answer, not a failure.
    const expectExisting = this.analyzers.has(name) || !!options.quiet;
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
    return r;
  }

  private async subscribe(name: string, viewer: string, options: CallOptions = {}): Promise<boolean> {
    const descriptor = this.analyzers.get(name);
    // Results may arrive on this viewer's stream before the call answers:
    // the tempo display knows its feed (and the audio's age) first.
    const feedsTempo = TEMPO_KINDS.includes(name) && viewer === this.viewerId && !this.tempoFed;
    if (feedsTempo) {
      this.tempoFed = true;
      this.events.tempoFeed(this.inputSince);
    }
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
    } else {
      if (feedsTempo) {
        this.tempoFed = false;
        this.events.tempoEnded();
      }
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
    await this.describe();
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
    if (!this.analyzers.has(SPECTRAL)) await this.addAnalyzer(SPECTRAL);
    if (this.input && !TEMPO_KINDS.some((n) => this.analyzers.has(n))) {
      const beat = await this.addAnalyzer(BEAT, { quiet: true });
      // A server without the beat tracker does not know the choice and
      // answers "missing analyzer": the tempo detector stands in.
      if (!beat.ok && beat.error.code === Code.InvalidArgument) await this.addAnalyzer(TEMPO);
      else if (!beat.ok && beat.error.code !== Code.AlreadyExists) this.showError("AddAudioAnalyzer", beat.error);
    }
    // The server no longer had the input this page knew of: start over once.
    if (!this.input && retry) return this.quickStart(false);
    if (!this.input) return;
    const viewer = this.viewerId ?? "";
    let ok = true;
    for (const name of this.showAnalyzers()) {
      if (!this.isSubscribed(viewer, name)) ok = (await this.subscribe(name, viewer)) && ok;
    }
    await this.describe();
    if (ok && this.running()) this.clearError();
    await this.refreshSessions();
  }

  // Tears the show down: removing a capture stream stops everything built
  // on it (lights, subscriptions, analyzers, playback) on the server.
  private async stopShow(): Promise<void> {
    await this.describe();
    if (!this.input) return;
    const input = this.input;
    const r = await this.call(
      "RemoveAudioInputStream",
      () => this.api.controller.removeAudioInputStream({ inputDescriptor: input }, { headers: this.headers() }),
      () => `stopped ${inputText(input)} and everything built on it`,
    );
    if (r.ok || r.error.code === Code.NotFound) {
      this.input = undefined;
      this.inputSince = undefined;
      this.output = undefined;
      this.analyzers.clear();
      this.subscribed.clear();
      this.lights = [];
      this.tempoFed = false;
      this.events.tempoEnded();
      this.saveMemory();
    }
    await this.describe();
    this.render();
  }

  private async removeOutput(): Promise<void> {
    const output = this.output;
    if (!output) return;
    const r = await this.call(
      "RemoveAudioOutputStream",
      () => this.api.controller.removeAudioOutputStream({ outputDescriptor: output }, { headers: this.headers() }),
      () => `stopped playing ${outputText(output)}`,
    );
    if (r.ok || r.error.code === Code.NotFound) this.output = undefined;
    await this.describe();
    this.render();
  }

  private async removeAnalyzer(descriptor: AudioAnalyzerDescriptor): Promise<void> {
    const r = await this.call(
      "RemoveAudioAnalyzer",
      () =>
        this.api.controller.removeAudioAnalyzer({ audioAnalyzerDescriptor: descriptor }, { headers: this.headers() }),
      () => `stopped the ${analyzerLabel(descriptor.name)}`,
    );
    if (r.ok || r.error.code === Code.NotFound) {
      this.analyzers.delete(descriptor.name);
      if (TEMPO_KINDS.includes(descriptor.name) && !TEMPO_KINDS.some((n) => this.analyzers.has(n))) {
        this.tempoFed = false;
        this.events.tempoEnded();
      }
    }
    this.saveMemory();
    await this.describe();
    this.render();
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
    // Strips belong to a serial controller; a network receiver has a count.
    const serial = $<HTMLSelectElement>("lights-kind").value === "serial";
    const rows = serial ? [...$("strips").querySelectorAll("tr")] : [];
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
    const form = readLightsForm(strips);
    if (!form.ok) {
      this.log("ConnectLightsToAudioAnalyzer", form.problem, true);
      this.showProblem(form.problem, "");
      return;
    }
    const name = followsBeats() ? BEAT : $<HTMLSelectElement>("lights-analyzer").value;
    if (name === BEAT && !this.analyzers.has(BEAT) && this.input) {
      // The pulse needs the session's beat tracker: added now, and this
      // viewer fed from it (its tempo, and the preview of these lights).
      const added = await this.addAnalyzer(BEAT, { quiet: true });
      if (!added.ok && added.error.code !== Code.AlreadyExists) {
        this.showError("AddAudioAnalyzer", added.error);
        return;
      }
      const me = this.viewerId;
      if (me && !this.isSubscribed(me, BEAT)) await this.subscribe(BEAT, me, { quiet: true });
    }
    await this.call(
      "ConnectLightsToAudioAnalyzer",
      () =>
        this.api.controller.connectLightsToAudioAnalyzer(
          { lights: form.lights, audioAnalyzerDescriptor: this.analyzers.get(name) },
          { headers: this.headers() },
        ),
      // Accepted is not lit: the port is opened afterwards, and its problems
      // are not answered by this call; the light list shows how it goes.
      (v) =>
        `lights on ${form.label} connecting to the ${analyzerLabel(name)}` +
        (v.lightConnectionId ? ` (connection ${v.lightConnectionId})` : ""),
    );
    await this.describe();
  }

  private async disconnectLights(light: LightConnection): Promise<void> {
    const port = outputLabel(light.lights);
    const r = await this.call(
      "DisconnectLights",
      () => this.api.controller.disconnectLights({ lightConnectionId: light.id }, { headers: this.headers() }),
      () => `lights on ${port} disconnected`,
    );
    if (r.ok || r.error.code === Code.NotFound) this.lights = this.lights.filter((l) => l.id !== light.id);
    await this.describe();
    this.render();
  }

  // The serial devices the server offers for LED controllers.
  private async listPorts(options: CallOptions = {}): Promise<void> {
    if (this.watchOnly) return;
    const r = await this.call(
      "ListSerialPorts",
      () => this.api.controller.listSerialPorts({}, { headers: this.headers() }),
      (v) => `${v.ports.length} serial port${v.ports.length === 1 ? "" : "s"}`,
      options,
    );
    // A server that cannot list ports leaves the path to type.
    this.ports = r.ok ? r.value.ports : r.error.code === Code.Unimplemented ? [] : undefined;
    this.portsListed = r.ok;
    this.renderPorts();
  }

  private renderPorts(): void {
    const pick = $<HTMLSelectElement>("lights-port-pick");
    const keep = pick.value;
    const option = (value: string, text: string) => {
      const o = document.createElement("option");
      o.value = value;
      o.textContent = text;
      return o;
    };
    const ports = this.ports ?? [];
    pick.replaceChildren(
      ...ports.map((p) => option(p.stablePath || p.path, `${p.path}${p.usb ? " (USB)" : ""}`)),
      option("", ports.length ? "other path…" : this.portsListed ? "no serial port found: type a path" : "type a path"),
    );
    (pick.parentElement as HTMLElement).hidden = !this.portsListed;
    if ([...pick.options].some((o) => o.value === keep)) pick.value = keep;
    this.pickPort();
  }

  // A listed port fills the path; "other path" lets the person type one.
  private pickPort(): void {
    const pick = $<HTMLSelectElement>("lights-port-pick");
    const path = $<HTMLInputElement>("lights-port");
    if (pick.value) path.value = pick.value;
    path.hidden = !!pick.value;
  }

  private renderLights(): void {
    const list = $("lights-list");
    // Unchanged lights keep their elements (a button under the pointer is
    // not replaced by every graph read).
    const shown = JSON.stringify(this.lights.map((l) => [l.id, l.state, l.error, l.lights?.serialPort]));
    if (list.dataset.shown === shown) return;
    list.dataset.shown = shown;
    this.previews.keepOnly(new Set(this.lights.map((l) => outputLabel(l.lights))));
    list.replaceChildren(
      ...this.lights.map((light) => {
        const li = document.createElement("li");
        li.className = "light";
        li.dataset.id = light.id;
        li.dataset.state = LightState[light.state] ?? String(light.state);
        const port = outputLabel(light.lights);
        li.dataset.port = port;
        const head = document.createElement("div");
        head.className = "light-head";
        const name = document.createElement("b");
        name.textContent = port;
        const what = document.createElement("span");
        what.className = "muted";
        const strips = light.lights?.strips.length ?? 0;
        const effect = light.lights?.effect?.name;
        what.textContent =
          (light.lights?.network ? ` ${ledCount(light.lights)} LEDs` : ` ${strips} strip${strips === 1 ? "" : "s"}, ${ledCount(light.lights)} LEDs`) +
          (effect ? `, ${effect}` : "") +
          " · ";
        const state = document.createElement("span");
        state.className = "light-state";
        state.textContent = LIGHT_STATE_TEXT[light.state] ?? "unknown";
        const off = document.createElement("button");
        off.type = "button";
        off.className = "ghost small";
        off.textContent = "Disconnect";
        off.addEventListener("click", () => void this.run(() => this.disconnectLights(light)));
        head.append(name, what, state, " ", off);
        li.append(head, this.previews.canvasFor(port));
        if (light.error) {
          const error = document.createElement("div");
          error.className = "light-error";
          error.textContent = light.error;
          li.append(error);
        }
        return li;
      }),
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
        if (this.refused(error)) return;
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
    const shown = JSON.stringify([this.describeWorks, [...this.analyzers.values()].map(analyzerText)]);
    if (list.dataset.shown === shown) return;
    list.dataset.shown = shown;
    list.replaceChildren(
      ...[...this.analyzers.values()].map((d) => {
        const li = document.createElement("li");
        const b = document.createElement("b");
        b.textContent = analyzerLabel(d.name);
        const code = document.createElement("code");
        code.className = "dev";
        code.textContent = analyzerText(d);
        li.append(b, " ", code);
        if (this.describeWorks) {
          const remove = document.createElement("button");
          remove.type = "button";
          remove.className = "ghost small";
          remove.textContent = "Stop";
          remove.setAttribute("aria-label", `stop the ${analyzerLabel(d.name)}`);
          remove.addEventListener("click", () => void this.run(() => this.removeAnalyzer(d)));
          li.append(" ", remove);
        }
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
          url.hash = "";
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
