// The page's viewer: joins a session over RemoteViewer Connect, keeps the
// stream open, and reconnects with the same session token and instance id
// after a drop, so the server keeps its record and its subscriptions.
import type { AudioAnalysisResult } from "./gen/audio_analysis_pb.js";
import { describeError, type Api } from "./api.js";

export type ConnectionState = "connecting" | "connected" | "reconnecting" | "stopped";

export interface ViewerEvents {
  assignment(token: string, instanceId: string): void;
  state(state: ConnectionState, detail: string): void;
  heartbeat(seq: bigint): void;
  result(result: AudioAnalysisResult): void;
  lightPreview(output: string, rgb: Uint8Array): void;
}

// With the server's default heartbeat every 5 s, this much silence means the
// connection is dead even if the socket has not noticed.
const SILENCE_LIMIT_MS = 30_000;
const MAX_BACKOFF_MS = 5_000;

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
    function done() {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    }
  });
}

export class ViewerConnection {
  token: string | undefined;
  instanceId: string | undefined;
  private stopper = new AbortController();
  private running = false;

  constructor(
    private readonly api: Api,
    private readonly events: ViewerEvents,
    token?: string,
  ) {
    this.token = token || undefined;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.stopper = new AbortController();
    void this.run(this.stopper.signal);
  }

  // Ends the stream and tells the server this viewer leaves.
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.stopper.abort();
    if (this.token && this.instanceId) {
      this.api.viewer
        .disconnect({}, { headers: { "session-token": this.token, "instance-id": this.instanceId } })
        .catch(() => undefined);
    }
    this.events.state("stopped", "");
  }

  private async run(stop: AbortSignal): Promise<void> {
    let failures = 0;
    while (!stop.aborted) {
      this.events.state(failures === 0 ? "connecting" : "reconnecting", "");
      const call = new AbortController();
      const onStop = () => call.abort();
      stop.addEventListener("abort", onStop, { once: true });
      let watchdog: ReturnType<typeof setTimeout> | undefined;
      const kick = () => {
        clearTimeout(watchdog);
        watchdog = setTimeout(() => call.abort(new Error("no message from the server for 30 s")), SILENCE_LIMIT_MS);
      };
      let reason = "the server ended the stream";
      const headers: Record<string, string> = {};
      if (this.token) headers["session-token"] = this.token;
      if (this.instanceId) headers["instance-id"] = this.instanceId;
      try {
        kick();
        const stream = this.api.viewer.connect(
          {},
          {
            headers,
            signal: call.signal,
            onHeader: () => {
              failures = 0;
              this.events.state("connected", "");
            },
          },
        );
        for await (const update of stream) {
          kick();
          switch (update.update.case) {
            case "assignment": {
              const a = update.update.value;
              this.token = a.sessionToken?.token ?? this.token;
              this.instanceId = a.instanceId?.id ?? this.instanceId;
              if (this.token && this.instanceId) this.events.assignment(this.token, this.instanceId);
              break;
            }
            case "heartbeat":
              this.events.heartbeat(update.update.value.seq);
              break;
            case "result":
              this.events.result(update.update.value);
              break;
            case "lightPreview":
              this.events.lightPreview(update.update.value.output, update.update.value.rgb);
              break;
          }
        }
      } catch (e) {
        reason = call.signal.reason instanceof Error ? call.signal.reason.message : describeError(e);
      } finally {
        clearTimeout(watchdog);
        stop.removeEventListener("abort", onStop);
      }
      if (stop.aborted) return;
      failures += 1;
      const delay = Math.min(MAX_BACKOFF_MS, 500 * 2 ** Math.min(failures - 1, 4));
      this.events.state("reconnecting", `${reason}; retrying in ${(delay / 1000).toFixed(1)} s`);
      await sleep(delay, stop);
    }
  }
}
