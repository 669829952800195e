// Text forms of the audio-graph identities, as the server writes them in its
// console lines and status messages.
import type { AudioAnalyzerDescriptor, AudioInputDescriptor, AudioOutputDescriptor } from "./gen/remote_pb.js";

export function inputText(d: AudioInputDescriptor | undefined): string {
  return d ? `[INPUT,${d.backend},${d.host},${d.device}]` : "none";
}

export function outputText(d: AudioOutputDescriptor): string {
  return `${inputText(d.input)} -> [OUTPUT,${d.backend},${d.host},${d.device}]`;
}

export const SPECTRAL = "SpectralAnalyzer";
export const TEMPO = "BpmDetectionAnalyzer";
export const BEAT = "BeatTracker";

export function analyzerLabel(name: string): string {
  if (name === SPECTRAL) return "spectral analyzer";
  if (name === TEMPO) return "tempo detector";
  if (name === BEAT) return "beat tracker";
  return name;
}

export function analyzerText(d: AudioAnalyzerDescriptor): string {
  return `${inputText(d.input)} -> [ANALYZER,${d.name}]`;
}
