// A real gRPC-Web client against the real server (the Python module in a
// process of its own): call conventions, streams, time-outs, the
// cross-origin policy, and the front-end file service beside it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { RemoteViewer } from "../gen/remote_pb.js";
import { createServer } from "node:net";
import { once } from "node:events";
import { startVantroServer } from "./helpers.mjs";

const frame = (flags, payload) => {
  const out = Buffer.alloc(5 + payload.length);
  out[0] = flags;
  out.writeUInt32BE(payload.length, 1);
  Buffer.from(payload).copy(out, 5);
  return out;
};

// The trailer block of a binary gRPC-Web body.
function trailersOf(body) {
  const bytes = Buffer.from(body);
  for (let at = 0; at + 5 <= bytes.length;) {
    const length = bytes.readUInt32BE(at + 1);
    if (bytes[at] & 0x80) {
      const block = bytes.subarray(at + 5, at + 5 + length).toString();
      return Object.fromEntries(block.split("\r\n").filter(Boolean).map((line) => {
        const colon = line.indexOf(":");
        return [line.slice(0, colon), line.slice(colon + 1).trim()];
      }));
    }
    at += 5 + length;
  }
  return null;
}

describe("gRPC-Web client against the server", () => {
  let server;
  let viewer;
  before(async () => {
    server = await startVantroServer();
    viewer = createClient(RemoteViewer, createGrpcWebTransport({
      baseUrl: server.url, httpVersion: "1.1", useBinaryFormat: true,
    }));
  });
  after(() => server?.stop());

  test("unary calls report the metadata conventions", async () => {
    await assert.rejects(viewer.disconnect({}), (e) =>
      e instanceof ConnectError && e.code === Code.InvalidArgument &&
      e.rawMessage === 'missing "session-token" metadata');
    await assert.rejects(viewer.disconnect({}, { headers: { "session-token": "abcd" } }), (e) =>
      e instanceof ConnectError && e.code === Code.InvalidArgument &&
      e.rawMessage === 'missing "instance-id" metadata');
    await assert.rejects(
      viewer.disconnect({}, { headers: { "session-token": "none", "instance-id": "1" } }),
      (e) => e instanceof ConnectError && e.code === Code.NotFound &&
        e.rawMessage === 'session "none" does not exist');
  });

  test("a viewer stream starts with its assignment, and a time-out ends it", async () => {
    const stream = viewer.connect({}, { timeoutMs: 1500 });
    const updates = stream[Symbol.asyncIterator]();
    const first = await updates.next();
    assert.equal(first.value.update.case, "assignment");
    const { sessionToken, instanceId } = first.value.update.value;
    assert.match(sessionToken.token, /^[a-z]{4}$/);
    assert.equal(instanceId.id, "1");
    await assert.rejects(async () => { for (;;) if ((await updates.next()).done) break; },
      (e) => e instanceof ConnectError && e.code === Code.DeadlineExceeded);
  });

  test("the metadata a stream hands out identifies the viewer", async () => {
    const controller = new AbortController();
    const updates = viewer.connect({}, { signal: controller.signal })[Symbol.asyncIterator]();
    const { sessionToken, instanceId } = (await updates.next()).value.update.value;
    const metadata = { "session-token": sessionToken.token, "instance-id": instanceId.id };
    await viewer.disconnect({}, { headers: metadata });
    controller.abort();
  });

  test("a raw request without metadata: HTTP 200, status in the trailer frame, cross-origin headers", async () => {
    const origin = server.frontendUrl;
    const response = await fetch(`${server.url}/proto.grpc.RemoteViewer/Disconnect`, {
      method: "POST",
      headers: { "content-type": "application/grpc-web+proto", origin, "x-grpc-web": "1" },
      body: frame(0, []),
    });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get("access-control-allow-origin"), origin);
    assert.equal(response.headers.get("access-control-allow-credentials"), null);
    assert.equal(response.headers.get("access-control-expose-headers"), "grpc-status, grpc-message");
    assert.match(response.headers.get("vary"), /Origin/);
    const trailers = trailersOf(await response.arrayBuffer());
    assert.equal(trailers["grpc-status"], "3");
    assert.equal(decodeURIComponent(trailers["grpc-message"]), 'missing "session-token" metadata');
  });

  test("an unknown method, differing only by case, is UNIMPLEMENTED", async () => {
    const response = await fetch(`${server.url}/proto.grpc.RemoteViewer/connect`, {
      method: "POST", headers: { "content-type": "application/grpc-web+proto" }, body: frame(0, []),
    });
    assert.equal(response.status, 200);
    assert.equal(trailersOf(await response.arrayBuffer())["grpc-status"], "12");
  });

  test("a pre-flight from the front-end origin is answered by the policy", async () => {
    const response = await fetch(`${server.url}/proto.grpc.RemoteViewer/Connect`, {
      method: "OPTIONS",
      headers: {
        origin: server.frontendUrl,
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type,x-grpc-web,session-token,instance-id",
      },
    });
    assert.equal(response.status, 204);
    assert.equal(response.headers.get("access-control-allow-origin"), server.frontendUrl);
    assert.equal(response.headers.get("access-control-allow-credentials"), null);
    assert.equal(response.headers.get("access-control-allow-methods"), "POST");
    assert.equal(response.headers.get("access-control-allow-headers"),
      "content-type,x-grpc-web,session-token,instance-id");
    assert.equal(response.headers.get("access-control-max-age"), "86400");
  });

  test("a pre-flight from a foreign origin is refused and names no origin", async () => {
    const response = await fetch(`${server.url}/proto.grpc.RemoteViewer/Connect`, {
      method: "OPTIONS",
      headers: { origin: "http://elsewhere.example", "access-control-request-method": "POST" },
    });
    assert.equal(response.status, 403);
    assert.equal(response.headers.get("access-control-allow-origin"), null);
  });

  test("the front end serves its folder, ranges included, and nothing outside it", async () => {
    const index = await fetch(`${server.frontendUrl}/`);
    assert.equal(index.status, 200);
    assert.equal(index.headers.get("content-type"), "text/html; charset=utf-8");
    assert.equal(await index.text(), "<!doctype html><title>vantro test</title>");
    const part = await fetch(`${server.frontendUrl}/index.html`, { headers: { range: "bytes=2-8" } });
    assert.equal(part.status, 206);
    assert.equal(await part.text(), "doctype");
    assert.equal((await fetch(`${server.frontendUrl}/missing.js`)).status, 404);
    // fetch normalises "..", so the encoded forms are what reaches the server.
    for (const path of ["/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E%5Csecret.txt"]) {
      const response = await fetch(`${server.frontendUrl}${path}`);
      assert.equal(response.status, 404, path);
      assert.ok(!(await response.text()).includes("SECRET"), path);
    }
  });

  test("after stop, the front end keeps serving while gRPC-Web calls are refused", async () => {
    await server.command("stop");
    const index = await fetch(`${server.frontendUrl}/`);
    assert.equal(index.status, 200);
    // A new connection: the idle keep-alive one is closed by the stop, and
    // a request racing that close would see the socket hang up instead.
    const fresh = createClient(RemoteViewer, createGrpcWebTransport({
      baseUrl: server.url, httpVersion: "1.1", useBinaryFormat: true, nodeOptions: { agent: false },
    }));
    await assert.rejects(fresh.disconnect({}), (e) =>
      e instanceof ConnectError && e.code === Code.Unavailable);
  });
});

describe("front-end port already taken", () => {
  let blocker;
  let server;
  before(async () => {
    blocker = createServer();
    blocker.listen(0, "127.0.0.1");
    await once(blocker, "listening");
    server = await startVantroServer({ frontendPort: blocker.address().port });
  });
  after(async () => {
    await server?.stop();
    blocker?.close();
  });

  test("only the file service fails, with one line on standard error", async () => {
    const line = await server.stderr.waitFor((l) => l.startsWith("failed to serve frontend at "));
    assert.match(line, /127\.0\.0\.1:\d+: /);
    const viewer = createClient(RemoteViewer, createGrpcWebTransport({
      baseUrl: server.url, httpVersion: "1.1", useBinaryFormat: true,
    }));
    await assert.rejects(viewer.disconnect({}), (e) =>
      e instanceof ConnectError && e.code === Code.InvalidArgument);
  });
});
