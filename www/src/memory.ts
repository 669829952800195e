// What this tab built in a session, kept in the tab's sessionStorage so a
// reload can show it and feed the new viewer again at once. The server's own
// answer (when it can describe the session) always wins over this memory.
import { fromJsonString, toJsonString } from "@bufbuild/protobuf";

import {
  AudioAnalyzerDescriptorSchema,
  AudioInputDescriptorSchema,
  type AudioAnalyzerDescriptor,
  type AudioInputDescriptor,
} from "./gen/remote_pb.js";

export interface Remembered {
  input?: AudioInputDescriptor;
  // When this tab started the input (ms since the epoch): the tempo detector
  // needs ten seconds of audio before its estimate means anything.
  inputSince?: number;
  analyzers: AudioAnalyzerDescriptor[];
}

const key = (token: string) => `vantro.session.${token}`;

export function recall(token: string): Remembered {
  try {
    const raw = sessionStorage.getItem(key(token));
    if (!raw) return { analyzers: [] };
    const v = JSON.parse(raw) as { input?: string; inputSince?: number; analyzers?: string[] };
    return {
      input: v.input ? fromJsonString(AudioInputDescriptorSchema, v.input) : undefined,
      inputSince: typeof v.inputSince === "number" ? v.inputSince : undefined,
      analyzers: (v.analyzers ?? []).map((a) => fromJsonString(AudioAnalyzerDescriptorSchema, a)),
    };
  } catch {
    // Storage off, or written by another version of the page.
    return { analyzers: [] };
  }
}

export function remember(token: string, r: Remembered): void {
  try {
    sessionStorage.setItem(
      key(token),
      JSON.stringify({
        input: r.input ? toJsonString(AudioInputDescriptorSchema, r.input) : undefined,
        inputSince: r.inputSince,
        analyzers: r.analyzers.map((a) => toJsonString(AudioAnalyzerDescriptorSchema, a)),
      }),
    );
  } catch {
    // Private mode or full storage: the page works without memory.
  }
}

