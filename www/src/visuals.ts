// Drawing of the live results: band bars, volume meter, scrolling
// spectrogram and tempo. Results only update the model; drawing happens once
// per animation frame, so a burst of results never stalls the page.

// Colour ramp of the spectrogram, from silence to a band at its recent high.
const RAMP: Array<[number, number, number]> = [
  [10, 10, 26],
  [52, 16, 104],
  [140, 41, 129],
  [222, 73, 104],
  [254, 159, 109],
  [252, 253, 191],
];

function buildPalette(): string[] {
  const palette: string[] = [];
  for (let i = 0; i < 256; i++) {
    const t = (i / 255) * (RAMP.length - 1);
    const k = Math.min(RAMP.length - 2, Math.floor(t));
    const f = t - k;
    const c = RAMP[k].map((v, j) => Math.round(v + (RAMP[k + 1][j] - v) * f));
    palette.push(`rgb(${c[0]},${c[1]},${c[2]})`);
  }
  return palette;
}

const PALETTE = buildPalette();
const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
const MAX_PENDING_COLUMNS = 512;
const BAR_FALL_PER_S = 2.5;
const CAP_FALL_PER_S = 0.5;
// The tempo detector looks at the last ten seconds: before that much audio
// its estimate rests on a window that is partly silence.
const TEMPO_WINDOW_MS = 10_000;
// The detector answers every analysis cycle (about 60 a second) when it finds
// a tempo and says nothing when it does not: this long without an answer
// means it found no beat.
const TEMPO_SILENCE_MS = 2_500;

type TempoState = "idle" | "estimating" | "none" | "value";

// What the tempo display says, from when its feed and its audio started,
// when the last estimate came (all ms on one clock; undefined when unknown)
// and whether that estimate declined.
export function tempoState(
  now: number,
  feedSince: number | undefined,
  audioSince: number | undefined,
  lastResultAt: number | undefined,
  declined = false,
): TempoState {
  if (feedSince === undefined && lastResultAt === undefined) return "idle";
  // Joining a show already running, the input's age is unknown: an estimate
  // that arrives is taken as settled.
  const start = audioSince ?? (lastResultAt !== undefined ? -Infinity : feedSince ?? now);
  if (now - start < TEMPO_WINDOW_MS) return "estimating";
  if (lastResultAt === undefined || now - lastResultAt > TEMPO_SILENCE_MS || declined) return "none";
  return "value";
}

const TEMPO_TEXT: Record<Exclude<TempoState, "value">, string> = {
  idle: "—",
  estimating: "estimating…",
  none: "no clear beat",
};

// One answer of the beat tracker, with when it came (ms since the epoch).
export interface Beat {
  steady: boolean;
  bpm: number;
  confidence: number;
  sinceLastBeat: number;
  at: number;
}

export interface VisualElements {
  bars: HTMLElement;
  volumeFill: HTMLElement;
  volumeText: HTMLElement;
  spectrogram: HTMLCanvasElement;
  tempo: HTMLElement;
  tempoUnit: HTMLElement;
  tempoConfidence: HTMLElement;
  tempoPulse: HTMLElement;
  stats: HTMLElement;
  hint: HTMLElement;
}

export class Visuals {
  private bands: number[] = [];
  private peaks: number[] = [];
  private shown: number[] = [];
  private volume = 0;
  private pending: number[][] = [];
  private spectralCount = 0;
  private tempoCount = 0;
  private lastSeq = -1n;
  private dirty = false;
  private lastFrame = performance.now();
  private barFills: HTMLElement[] = [];
  private barCaps: HTMLElement[] = [];
  private bpm = NaN;
  private tempoFeedSince: number | undefined;
  private tempoAudioSince: number | undefined;
  private tempoLastAt: number | undefined;
  private lastBeat: Beat | undefined;

  constructor(private readonly el: VisualElements) {
    const resize = () => this.resizeCanvas();
    new ResizeObserver(resize).observe(el.spectrogram);
    resize();
    this.buildBars(24);
    requestAnimationFrame((t) => this.frame(t));
  }

  spectral(bands: number[], volume: number, seq: bigint): void {
    if (bands.length !== this.barFills.length && bands.length > 0) this.buildBars(bands.length);
    this.bands = bands;
    this.volume = volume;
    this.lastSeq = seq;
    this.spectralCount += 1;
    this.pending.push(bands);
    if (this.pending.length > MAX_PENDING_COLUMNS) this.pending.splice(0, this.pending.length - MAX_PENDING_COLUMNS);
    this.dirty = true;
  }

  tempo(bpm: number): void {
    this.tempoCount += 1;
    this.bpm = bpm;
    this.tempoLastAt = Date.now();
    this.el.tempo.dataset.bpm = String(bpm);
    this.dirty = true;
  }

  // An answer of the beat tracker: when it comes, it is what the tempo
  // display shows (the tempo detector's answers are then only kept).
  beat(b: Omit<Beat, "at">): void {
    this.tempoCount += 1;
    this.lastBeat = { ...b, at: Date.now() };
    this.el.tempo.dataset.source = "beat";
    this.el.tempo.dataset.bpm = b.steady ? String(b.bpm) : "";
    this.el.tempo.dataset.confidence = String(b.confidence);
    this.dirty = true;
  }

  // This page is fed by a tempo analyzer from now on; `audioSince` is when
  // its input started, if known (ms since the epoch).
  tempoFeed(audioSince: number | undefined): void {
    this.tempoFeedSince = Date.now();
    this.tempoAudioSince = audioSince;
    this.drawTempo();
  }

  // Back to no tempo at all: its feed has ended.
  tempoEnded(): void {
    this.tempoFeedSince = undefined;
    this.tempoAudioSince = undefined;
    this.tempoLastAt = undefined;
    this.lastBeat = undefined;
    this.bpm = NaN;
    this.el.tempo.dataset.bpm = "";
    delete this.el.tempo.dataset.source;
    this.drawTempo();
  }

  private drawTempo(): void {
    const now = Date.now();
    const beat = this.lastBeat && now - this.lastBeat.at <= TEMPO_SILENCE_MS ? this.lastBeat : undefined;
    const bpm = beat ? beat.bpm : this.bpm;
    const state = beat
      ? tempoState(now, this.tempoFeedSince, this.tempoAudioSince, beat.at, !beat.steady)
      : tempoState(now, this.tempoFeedSince, this.tempoAudioSince, this.tempoLastAt);
    const shown = Number.isFinite(bpm) ? Math.round(bpm * 10) / 10 : NaN;
    const value = state === "value" && Number.isFinite(shown) && shown > 0;
    const words = beat && state === "none" ? "no steady beat" : TEMPO_TEXT[state === "value" ? "idle" : state];
    const text = value ? String(shown) : words;
    const el = this.el.tempo;
    if (el.textContent !== text) el.textContent = text;
    el.dataset.state = state;
    el.classList.toggle("empty", !value);
    el.classList.toggle("words", !value && state !== "idle");
    this.el.tempoUnit.hidden = !value;
    const confidence = beat && state !== "estimating" ? `confidence ${Math.round(beat.confidence * 100)} %` : "";
    if (this.el.tempoConfidence.textContent !== confidence) this.el.tempoConfidence.textContent = confidence;
    this.el.tempoConfidence.hidden = !confidence;
    const pulse = this.el.tempoPulse;
    if (value && beat) {
      // In phase with the tracker's last beat: a flash on each beat that
      // fades over the period.
      const period = 60_000 / beat.bpm;
      const lastBeatAt = beat.at - beat.sinceLastBeat * 1000;
      const phase = (((now - lastBeatAt) % period) + period) % period / period;
      const fade = Math.min(1, phase / 0.6);
      pulse.classList.remove("beating");
      pulse.classList.add("phased");
      pulse.style.transform = `scale(${(1.25 - 0.55 * fade).toFixed(3)})`;
      pulse.style.opacity = (1 - 0.65 * fade).toFixed(3);
      pulse.dataset.phase = phase.toFixed(3);
    } else {
      pulse.classList.remove("phased");
      pulse.style.transform = "";
      pulse.style.opacity = "";
      delete pulse.dataset.phase;
      const beating = value && bpm > 0;
      if (beating) pulse.style.animationDuration = `${60 / bpm}s`;
      pulse.classList.toggle("beating", beating);
    }
  }

  private buildBars(n: number): void {
    this.el.bars.replaceChildren();
    this.barFills = [];
    this.barCaps = [];
    this.peaks = new Array(n).fill(0);
    this.shown = new Array(n).fill(0);
    for (let i = 0; i < n; i++) {
      const bar = document.createElement("div");
      bar.className = "bar";
      bar.style.setProperty("--hue", String(Math.round(250 - (i / Math.max(1, n - 1)) * 230)));
      const fill = document.createElement("div");
      fill.className = "fill";
      const cap = document.createElement("div");
      cap.className = "cap";
      bar.append(fill, cap);
      this.el.bars.append(bar);
      this.barFills.push(fill);
      this.barCaps.push(cap);
    }
  }

  private resizeCanvas(): void {
    const c = this.el.spectrogram;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio));
    const h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width === w && c.height === h) return;
    // Keep what was drawn, stretched to the new size.
    const old = document.createElement("canvas");
    old.width = c.width;
    old.height = c.height;
    old.getContext("2d")?.drawImage(c, 0, 0);
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.fillStyle = PALETTE[0];
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(old, 0, 0, w, h);
  }

  private frame(now: number): void {
    const dt = Math.min(0.25, (now - this.lastFrame) / 1000);
    this.lastFrame = now;
    this.drawBars(dt);
    this.drawSpectrogram();
    // States change with time alone (the window fills, answers stop), so
    // the tempo is looked at every frame, not only when results arrive.
    this.drawTempo();
    if (this.dirty) {
      this.dirty = false;
      this.drawVolume();
      this.el.bars.dataset.values = this.bands.map((v) => v.toFixed(3)).join(" ");
      this.el.bars.dataset.count = String(this.spectralCount);
      this.el.stats.textContent =
        this.spectralCount + this.tempoCount === 0
          ? "no results yet"
          : `${this.spectralCount} spectral · ${this.tempoCount} tempo results · seq ${this.lastSeq}`;
      this.el.hint.hidden = this.spectralCount + this.tempoCount > 0;
    }
    requestAnimationFrame((t) => this.frame(t));
  }

  private drawBars(dt: number): void {
    for (let i = 0; i < this.barFills.length; i++) {
      const v = clamp01(this.bands[i] ?? 0);
      // Band values drop within a few results after a hit; bars fall back a
      // little slower so a beat reads as a beat rather than a flicker, and
      // caps hold the recent high longer still.
      this.shown[i] = Math.max(v, (this.shown[i] ?? 0) - BAR_FALL_PER_S * dt);
      this.peaks[i] = Math.max(v, this.peaks[i] - CAP_FALL_PER_S * dt);
      this.barFills[i].style.transform = `scaleY(${this.shown[i].toFixed(4)})`;
      this.barCaps[i].style.bottom = `${(this.peaks[i] * 100).toFixed(2)}%`;
    }
  }

  private drawVolume(): void {
    const v = this.volume;
    const db = v > 0 ? 20 * Math.log10(v) : -Infinity;
    const level = Number.isFinite(db) ? clamp01((db + 60) / 60) : 0;
    this.el.volumeFill.style.transform = `scaleX(${level.toFixed(4)})`;
    this.el.volumeText.textContent = Number.isFinite(db) ? `${db.toFixed(1)} dBFS` : "silent";
    this.el.volumeText.dataset.volume = String(v);
  }

  private drawSpectrogram(): void {
    if (this.pending.length === 0) return;
    const c = this.el.spectrogram;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    const ratio = window.devicePixelRatio || 1;
    const colWidth = Math.max(1, Math.round(2 * ratio));
    const columns = this.pending;
    this.pending = [];
    const shift = Math.min(c.width, columns.length * colWidth);
    ctx.drawImage(c, -shift, 0);
    let x = c.width - columns.length * colWidth;
    for (const bands of columns) {
      const n = bands.length || 1;
      const rowHeight = c.height / n;
      for (let i = 0; i < bands.length; i++) {
        ctx.fillStyle = PALETTE[Math.round(clamp01(bands[i]) * 255)];
        // Lowest band at the bottom.
        const y = c.height - (i + 1) * rowHeight;
        ctx.fillRect(x, Math.floor(y), colWidth, Math.ceil(rowHeight));
      }
      x += colWidth;
    }
  }
}
