// The lights form: which output (a serial LED controller or a network
// receiver), how frames are drawn, brightness and delay. Reads the form into
// a request, and names an output the way people write it.
import type { MessageInitShape } from "@bufbuild/protobuf";

import { BEAT, SPECTRAL } from "./descriptors.js";
import { LightsSchema, type Lights } from "./gen/remote_pb.js";

const $ = <T extends HTMLElement>(id: string) => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
};

type LightsInit = MessageInitShape<typeof LightsSchema>;
export type FormResult = { ok: true; lights: LightsInit; label: string } | { ok: false; problem: string };

const value = (id: string) => $<HTMLInputElement>(id).value.trim();
const checked = (id: string) => $<HTMLInputElement>(id).checked;

// A whole number from an input, or undefined when left empty.
function whole(id: string, min: number, max: number, what: string): number | undefined | string {
  const text = value(id);
  if (text === "") return undefined;
  const n = Number(text);
  if (!Number.isInteger(n) || n < min || n > max) return `${what} must be a whole number from ${min} to ${max}.`;
  return n;
}

// Shows the fields the chosen output and effect use.
export function syncLightsForm(): void {
  const kind = $<HTMLSelectElement>("lights-kind").value;
  const serial = kind === "serial";
  $("serial-fields").hidden = !serial;
  $("network-fields").hidden = serial;
  $("net-universe-field").hidden = kind !== "e131" && kind !== "artnet";
  const effect = $<HTMLSelectElement>("lights-effect");
  effect.disabled = serial;
  if (serial) effect.value = "color";
  $("effect-note").hidden = !serial;
  $("palette-field").hidden = effect.value !== "spectrum";
  $<HTMLInputElement>("lights-mirror").parentElement!.hidden = effect.value !== "spectrum";
  // A pulse follows the beat tracker; the choice comes back when it is left.
  const analyzer = $<HTMLSelectElement>("lights-analyzer");
  const pulse = followsBeats();
  if (pulse) analyzer.value = BEAT;
  else if (analyzer.disabled) analyzer.value = SPECTRAL;
  analyzer.disabled = pulse;
  $("pulse-note").hidden = !pulse;
  $("lights-brightness-value").textContent = value("lights-brightness");
}

// Whether the chosen output flashes on a beat tracker's beats rather than
// drawing a spectrum: a network output with the pulse effect.
export function followsBeats(): boolean {
  return $<HTMLSelectElement>("lights-kind").value !== "serial" && $<HTMLSelectElement>("lights-effect").value === "pulse";
}

export function readLightsForm(strips: Array<{ pin: number; numLights: number }>): FormResult {
  const kind = $<HTMLSelectElement>("lights-kind").value;
  const lights: LightsInit = {};
  let label: string;
  if (kind === "serial") {
    const port = value("lights-port");
    lights.serialPort = port;
    lights.strips = strips;
    label = port;
  } else {
    const host = value("net-host");
    if (!host) return { ok: false, problem: "Give the receiver's host name or address." };
    const port = whole("net-port", 0, 65535, "The UDP port");
    const leds = whole("net-leds", 1, 65535, "The number of LEDs");
    const universe = whole("net-universe", 0, 63999, "The first universe");
    for (const v of [port, leds, universe]) if (typeof v === "string") return { ok: false, problem: v };
    if (leds === undefined) return { ok: false, problem: "Give the number of LEDs." };
    lights.network = {
      protocol: kind,
      host,
      port: (port as number | undefined) ?? 0,
      leds: leds as number,
      ...(universe !== undefined && (kind === "e131" || kind === "artnet") ? { universe: universe as number } : {}),
    };
    label = `${kind}://${host}:${(port as number | undefined) || USUAL_PORTS[kind]}`;
  }
  const effect = $<HTMLSelectElement>("lights-effect").value;
  if (kind !== "serial" && effect !== "color") {
    lights.effect = {
      name: effect,
      ...(effect === "spectrum" ? { palette: $<HTMLSelectElement>("lights-palette").value, mirror: checked("lights-mirror") } : {}),
    };
  }
  const brightness = whole("lights-brightness", 0, 255, "The brightness");
  if (typeof brightness === "string") return { ok: false, problem: brightness };
  if (brightness !== undefined && brightness < 255) lights.maxBrightness = brightness;
  const delay = whole("lights-delay", 0, 2000, "The delay");
  if (typeof delay === "string") return { ok: false, problem: delay };
  if (delay) lights.delayMs = delay;
  if (checked("lights-auto-gain")) lights.autoGain = true;
  if (checked("lights-gamma")) lights.gamma = 2.2;
  return { ok: true, lights, label };
}

// The usual UDP port of each protocol, used when none is given.
const USUAL_PORTS: Record<string, number> = { ddp: 4048, e131: 5568, artnet: 6454 };

// An output as the server names it (and its previews): the serial device,
// or protocol://host:port.
export function outputLabel(lights: Lights | undefined): string {
  const net = lights?.network;
  if (net) return `${net.protocol}://${net.host}:${net.port || USUAL_PORTS[net.protocol] || 0}`;
  return lights?.serialPort ?? "";
}

// The number of LEDs an output drives.
export function ledCount(lights: Lights | undefined): number {
  if (lights?.network) return lights.network.leds;
  return (lights?.strips ?? []).reduce((n, strip) => n + strip.numLights, 0);
}
