// The two API clients over gRPC-Web, the address of the API, and the
// caller-identity metadata the controller calls need.
import { Code, ConnectError, createClient, type Client, type Interceptor } from "@connectrpc/connect";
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

// The control key: the server prints the page's address with it in the
// fragment (`#key=...`), which browsers never send to a server. The page
// takes it from there, keeps it for this tab only (sessionStorage, so a
// reload keeps control) and removes it from the address bar, so a copied
// address or a share link never carries it.
const KEY_STORAGE = "vantro.control-key";

export function takeControlKey(location: Location = window.location): string | undefined {
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ""));
  const given = fragment.get("key");
  if (given !== null) {
    fragment.delete("key");
    const rest = fragment.toString();
    const url = new URL(location.href);
    url.hash = rest ? `#${rest}` : "";
    window.history.replaceState(window.history.state, "", url.toString());
  }
  try {
    if (given) sessionStorage.setItem(KEY_STORAGE, given);
    return sessionStorage.getItem(KEY_STORAGE) ?? undefined;
  } catch {
    // Storage off: the key lasts until the page is left.
    return given || undefined;
  }
}

export interface Api {
  baseUrl: string;
  viewer: Client<typeof RemoteViewer>;
  controller: Client<typeof RemoteController>;
  // Whether controller calls carry a control key.
  hasKey: boolean;
}

export function createApi(baseUrl: string, controlKey?: string): Api {
  // Every controller call (GetSessions included) carries the key; viewers
  // join by session token alone.
  const withKey: Interceptor = (next) => (req) => {
    if (controlKey && req.service.typeName === RemoteController.typeName) {
      req.header.set("authorization", `Bearer ${controlKey}`);
    }
    return next(req);
  };
  // A viewer leaving with its page (Disconnect from pagehide) must reach the
  // server although the page is going: keepalive lets the request outlive it.
  const leaving: typeof fetch = (input, init) =>
    fetch(input, String(input).endsWith("/Disconnect") ? { ...init, keepalive: true } : init);
  const transport = createGrpcWebTransport({
    baseUrl,
    useBinaryFormat: true,
    interceptors: [withKey],
    fetch: leaving,
  });
  return {
    baseUrl,
    viewer: createClient(RemoteViewer, transport),
    controller: createClient(RemoteController, transport),
    hasKey: !!controlKey,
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
