// Live previews of what light outputs are sent: one row of LEDs per output
// (named as the server names it), drawn from the frames the server reports. Frames only update
// the model; drawing happens once per animation frame.

export class StripPreviews {
  private readonly canvases = new Map<string, HTMLCanvasElement>();
  private readonly latest = new Map<string, Uint8Array>();
  private readonly counts = new Map<string, number>();
  private scheduled = false;

  // The preview of an output, made on first use and kept across redraws of
  // the light list.
  canvasFor(id: string): HTMLCanvasElement {
    let c = this.canvases.get(id);
    if (!c) {
      c = document.createElement("canvas");
      c.className = "strip-preview";
      c.setAttribute("role", "img");
      c.setAttribute("aria-label", "what the LEDs show");
      c.dataset.frames = "0";
      this.canvases.set(id, c);
    }
    return c;
  }

  // One frame of an output: red, green, blue per LED, first LED first.
  frame(id: string, rgb: Uint8Array): void {
    this.latest.set(id, rgb);
    this.counts.set(id, (this.counts.get(id) ?? 0) + 1);
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(() => this.draw());
    }
  }

  // Drops the previews of outputs that are gone.
  keepOnly(ids: Set<string>): void {
    for (const id of [...this.canvases.keys()]) {
      if (!ids.has(id)) {
        this.canvases.delete(id);
        this.latest.delete(id);
        this.counts.delete(id);
      }
    }
  }

  private draw(): void {
    this.scheduled = false;
    for (const [id, rgb] of this.latest) {
      const c = this.canvases.get(id);
      if (c) drawStrip(c, rgb);
      if (c) c.dataset.frames = String(this.counts.get(id) ?? 0);
    }
  }
}

function drawStrip(c: HTMLCanvasElement, rgb: Uint8Array): void {
  const n = Math.floor(rgb.length / 3);
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round((c.clientWidth || 300) * ratio));
  const h = Math.max(1, Math.round((c.clientHeight || 14) * ratio));
  if (c.width !== w || c.height !== h) {
    c.width = w;
    c.height = h;
  }
  const ctx = c.getContext("2d");
  if (!ctx) return;
  ctx.fillStyle = "#05060b";
  ctx.fillRect(0, 0, w, h);
  if (n === 0) return;
  const pitch = w / n;
  // A gap between LEDs while there is room for one.
  const gap = pitch >= 4 * ratio ? Math.max(1, Math.round(pitch * 0.2)) : 0;
  let lit = 0;
  for (let i = 0; i < n; i++) {
    const [r, g, b] = [rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]];
    if (r || g || b) lit += 1;
    ctx.fillStyle = `rgb(${r},${g},${b})`;
    const x = Math.floor(i * pitch);
    ctx.fillRect(x, 0, Math.max(1, Math.floor((i + 1) * pitch) - x - gap), h);
  }
  c.dataset.leds = String(n);
  c.dataset.lit = String(lit);
}
