// Failed calls in plain words for the person at the page. The status code and
// the server's own message stay available as a details line: they are what a
// developer or a bug report needs.
import { Code } from "@connectrpc/connect";

import type { CallError } from "./api.js";

export interface PlainError {
  text: string;
  details: string;
}

// First match wins: a status code, optionally narrowed by the start of the
// server's message, and the sentence shown for it.
const RULES: Array<[Code, string | null, string]> = [
  [Code.AlreadyExists, "input stream", "This session already captures audio."],
  [Code.AlreadyExists, "output stream", "The input already plays on the output."],
  [Code.AlreadyExists, "audio analyzer", "This session already runs that analyzer."],
  [Code.NotFound, "no input", "The input stream is no longer running (the server may have restarted). Start live analysis again."],
  [Code.NotFound, "no audio analyzer", "That analyzer is no longer running in this session."],
  [Code.NotFound, "no viewer instance", "That viewer has left the session."],
  [Code.NotFound, "session", "This session no longer exists on the server. Reload the page to start a new one."],
  [Code.NotFound, null, "It is no longer there: someone may have removed it already."],
  [Code.InvalidArgument, "missing light serial connection port", "Choose the serial port the LED controller is on."],
  [Code.InvalidArgument, "no light strips", "Add at least one LED strip."],
  [Code.InvalidArgument, "missing audio analyzer descriptor", "Start an analyzer first."],
  [Code.InvalidArgument, "missing input stream descriptor", "Start the input stream first."],
  [Code.InvalidArgument, null, "The server refused these settings."],
  [Code.FailedPrecondition, null, "Lights follow the spectral analyzer: choose it and try again."],
  [Code.Unauthenticated, null, "This page has no control key, so it can only watch."],
  [Code.PermissionDenied, null, "This page may not control the show."],
  [Code.ResourceExhausted, null, "The server is at its limit right now. Try again in a moment."],
  [Code.Unavailable, null, "The server cannot be reached. Check that it is running."],
  [Code.DeadlineExceeded, null, "The server took too long to answer."],
  [Code.Canceled, null, "The call was cancelled."],
  [Code.Internal, "failed to create input", "The server could not open the sound device."],
  [Code.Internal, "failed to create output", "The server could not open the playback device."],
  [Code.Unimplemented, null, "The server does not offer this yet (it may be an older version)."],
];

export function plainError(method: string, error: CallError): PlainError {
  const details = `${method} · ${error.name}: ${error.message}`;
  for (const [code, prefix, text] of RULES) {
    if (code === error.code && (prefix === null || error.message.startsWith(prefix))) return { text, details };
  }
  return { text: "Something went wrong on the server.", details };
}
