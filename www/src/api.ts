// The two API clients over gRPC-Web, the address of the API, and the
// caller-identity metadata the controller calls need.
import { Code, ConnectError, createClient, type Client } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { RemoteController, RemoteViewer } from "./gen/remote_pb.js";

// The API listens on its own port (9000 unless the server was started with
// another), on the host that served the page. `?api=http://host:port` points
// the page at another address, and `?api=:PORT` at another port of the same
// host (e.g. a server started with another port).
export const DEFAULT_API_PORT = 9000;

export function apiBaseUrl(location: Location = window.location): string {
  const override = new URLSearchParams(location.search).get("api");
  const protocol = location.protocol === "https:" ? "https:" : "http:";
  const portOnly = override?.match(/^:?(\d{1,5})$/);
  if (portOnly && Number(portOnly[1]) >= 1 && Number(portOnly[1]) <= 65535) {
    return `${protocol}//${location.hostname}:${Number(portOnly[1])}`;
  }
  if (override) {
    try {
      const url = new URL(override);
      if (url.protocol === "http:" || url.protocol === "https:") {
        return url.origin + url.pathname.replace(/\/+$/, "");
      }
    } catch {
      // Not a URL: fall back to the default below.
    }
    console.warn(`ignoring api=${override}: not an http(s) address or a port`);
  }
  return `${protocol}//${location.hostname}:${DEFAULT_API_PORT}`;
}

export interface Api {
  baseUrl: string;
  viewer: Client<typeof RemoteViewer>;
  controller: Client<typeof RemoteController>;
}

export function createApi(baseUrl: string): Api {
  const transport = createGrpcWebTransport({ baseUrl, useBinaryFormat: true });
  return {
    baseUrl,
    viewer: createClient(RemoteViewer, transport),
    controller: createClient(RemoteController, transport),
  };
}

// Metadata naming the caller: its session and its own instance id.
export function identity(token: string, instanceId: string): Record<string, string> {
  return { "session-token": token, "instance-id": instanceId };
}

// gRPC status names as the server and every gRPC tool write them.
const STATUS_NAMES: Record<number, string> = {
  [Code.Canceled]: "CANCELLED",
  [Code.Unknown]: "UNKNOWN",
  [Code.InvalidArgument]: "INVALID_ARGUMENT",
  [Code.DeadlineExceeded]: "DEADLINE_EXCEEDED",
  [Code.NotFound]: "NOT_FOUND",
  [Code.AlreadyExists]: "ALREADY_EXISTS",
  [Code.PermissionDenied]: "PERMISSION_DENIED",
  [Code.ResourceExhausted]: "RESOURCE_EXHAUSTED",
  [Code.FailedPrecondition]: "FAILED_PRECONDITION",
  [Code.Aborted]: "ABORTED",
  [Code.OutOfRange]: "OUT_OF_RANGE",
  [Code.Unimplemented]: "UNIMPLEMENTED",
  [Code.Internal]: "INTERNAL",
  [Code.Unavailable]: "UNAVAILABLE",
  [Code.DataLoss]: "DATA_LOSS",
  [Code.Unauthenticated]: "UNAUTHENTICATED",
};

export interface CallError {
  code: Code;
  name: string;
  message: string;
}

export function callError(e: unknown): CallError {
  const err = ConnectError.from(e);
  return {
    code: err.code,
    name: STATUS_NAMES[err.code] ?? `CODE_${err.code}`,
    message: err.rawMessage || "(no message)",
  };
}

export function describeError(e: unknown): string {
  const { name, message } = callError(e);
  return `${name}: ${message}`;
}

// A short random suffix for ids of this page's own making.
export function randomLetters(n: number): string {
  const alphabet = "abcdefghijklmnopqrstuvwxyz";
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
}
