// Entry point: joins a session as a viewer (a new one, or the one named by
// ?session= in the address, so a link can be shared), draws what arrives,
// and drives the control panel with the session the page was assigned.
import "./style.css";

import { apiBaseUrl, createApi, takeControlKey } from "./api.js";
import { ControlPanel } from "./panel.js";
import { StripPreviews } from "./preview.js";
import { ViewerConnection, type ConnectionState } from "./viewer.js";
import { Visuals } from "./visuals.js";

const $ = (id: string) => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
};

const api = createApi(apiBaseUrl(), takeControlKey());
const params = new URLSearchParams(window.location.search);
const visuals = new Visuals({
  bars: $("bars"),
  volumeFill: $("volume-fill"),
  volumeText: $("volume-text"),
  spectrogram: $("spectrogram") as HTMLCanvasElement,
  tempo: $("tempo"),
  tempoUnit: $("tempo-unit"),
  tempoConfidence: $("tempo-confidence"),
  tempoPulse: $("tempo-pulse"),
  stats: $("stats"),
  hint: $("viewer-hint"),
});
const previews = new StripPreviews();
const panel = new ControlPanel(
  api,
  {
    tempoFeed: (audioSince) => visuals.tempoFeed(audioSince),
    tempoEnded: () => visuals.tempoEnded(),
  },
  previews,
);

// Developer details (instance ids, descriptors, counters) stay out of the way
// until asked for; the choice is kept for the next visit.
const DETAILS_KEY = "vantro.details";
function showDetails(on: boolean): void {
  document.body.classList.toggle("show-details", on);
  $("details-toggle").setAttribute("aria-pressed", String(on));
  try {
    localStorage.setItem(DETAILS_KEY, on ? "1" : "0");
  } catch {
    // Storage off: the choice lasts for this page only.
  }
}
let detailsWanted = false;
try {
  detailsWanted = localStorage.getItem(DETAILS_KEY) === "1";
} catch {
  // Storage off.
}
showDetails(detailsWanted);
$("details-toggle").addEventListener("click", () =>
  showDetails(!document.body.classList.contains("show-details")),
);

const STATE_TEXT: Record<ConnectionState, string> = {
  connecting: "connecting",
  connected: "connected",
  reconnecting: "reconnecting",
  stopped: "disconnected",
};

// A link that joins this session to watch it: never with the control key.
function shareLink(token: string): string {
  const url = new URL(window.location.href);
  url.searchParams.set("session", token);
  url.hash = "";
  return url.toString();
}

// Streams opened so far: more than one means the page came back after a drop.
let connections = 0;

const viewer = new ViewerConnection(
  api,
  {
    assignment(token, instanceId) {
      $("session-token").textContent = token;
      $("instance-id").textContent = instanceId;
      document.title = `Vantro · ${token}`;
      // The address names the session, so reloading or sharing it joins the same one.
      window.history.replaceState(null, "", shareLink(token));
      ($("copy-link") as HTMLButtonElement).disabled = false;
      panel.joined(token, instanceId);
    },
    state(state, detail) {
      if (state === "connected") connections += 1;
      $("conn").dataset.connections = String(connections);
      $("conn").dataset.state = state;
      $("conn-state").textContent = STATE_TEXT[state];
      $("conn-detail").textContent = detail;
      $("conn").title = `API at ${api.baseUrl}`;
    },
    heartbeat(seq) {
      $("conn").dataset.heartbeat = String(seq);
    },
    lightPreview(output, rgb) {
      previews.frame(output, rgb);
    },
    result(result) {
      switch (result.result.case) {
        case "spectral":
          visuals.spectral(result.result.value.bands, result.result.value.volume, result.seq);
          break;
        case "bpm":
          visuals.tempo(result.result.value.bpm);
          break;
        case "beat": {
          const b = result.result.value;
          visuals.beat({ steady: b.steady, bpm: b.bpm, confidence: b.confidence, sinceLastBeat: b.sinceLastBeat });
          break;
        }
      }
    },
  },
  params.get("session") ?? undefined,
);

$("copy-link").addEventListener("click", async () => {
  if (!viewer.token) return;
  const link = shareLink(viewer.token);
  const button = $("copy-link");
  try {
    await navigator.clipboard.writeText(link);
    button.textContent = "Copied";
  } catch {
    window.prompt("Link to this session", link);
  }
  setTimeout(() => (button.textContent = "Copy link"), 1500);
});

// Leaving the page leaves the session; coming back from the browser's page
// cache joins again.
window.addEventListener("pagehide", () => viewer.stop());
window.addEventListener("pageshow", (e) => {
  if (e.persisted) viewer.start();
});
viewer.start();
