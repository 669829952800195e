// A real gRPC-Web client (connect-node, gRPC-Web protocol over HTTP/1.1)
// against the gateway in front of the echo service.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Code, ConnectError, createClient, encodeBinaryHeader } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { Echo } from "../gen/echo_pb.js";
import { startEchoServer } from "./helpers.mjs";

describe("gRPC-Web client against the echo service", () => {
  let server;
  let client;
  before(async () => {
    server = await startEchoServer();
    client = createClient(Echo, createGrpcWebTransport({
      baseUrl: server.webUrl, httpVersion: "1.1", useBinaryFormat: true,
    }));
  });
  after(() => server?.stop());

  test("unary call with response headers and trailers", async () => {
    let headers, trailers;
    const reply = await client.unary({ value: "hello" }, {
      headers: { "x-echo-greeting": "hi there" },
      onHeader: (h) => { headers = h; },
      onTrailer: (t) => { trailers = t; },
    });
    assert.equal(reply.value, "hello");
    assert.equal(headers.get("x-echo-greeting"), "hi there");
    assert.equal(trailers.get("x-trailer"), "done");
  });

  test("server stream delivers every message in order", async () => {
    const values = [];
    for await (const message of client.count({ value: "50" })) values.push(message.value);
    assert.deepEqual(values, Array.from({ length: 50 }, (_, i) => String(i + 1)));
  });

  test("error statuses arrive with their messages", async () => {
    const cases = [
      [Code.InvalidArgument, 'missing "session-token" metadata'],
      [Code.NotFound, 'session "abcd" does not exist'],
      [Code.Unavailable, "maximum number of sessions (1) exceeded"],
      [Code.Internal, "failed to start analyzer: 100% busy"],
    ];
    for (const [code, message] of cases) {
      await assert.rejects(
        client.fail({}, { headers: { "x-code": String(code), "x-message": message } }),
        (e) => e instanceof ConnectError && e.code === code && e.rawMessage === message);
    }
  });

  test("request metadata reaches the service, binary values decoded", async () => {
    const reply = await client.metadata({}, {
      headers: {
        "session-token": "abcd",
        "instance-id": "007",
        "x-data-bin": encodeBinaryHeader(new Uint8Array([0x76, 0x61, 0x6e])),
      },
    });
    assert.equal(reply.value, "instance-id=007\nsession-token=abcd\nx-data-bin=van\n");
  });

  test("a time-out ends a call that does not answer", async () => {
    const started = Date.now();
    await assert.rejects(client.wait({}, { timeoutMs: 300 }),
      (e) => e instanceof ConnectError && e.code === Code.DeadlineExceeded);
    assert.ok(Date.now() - started < 20000);
  });

  test("a request above 4 MiB is refused with a clear status", async () => {
    await assert.rejects(client.unary({ value: "x".repeat(5 * 1024 * 1024) }),
      (e) => e instanceof ConnectError && /exceeds the limit of 4194304 bytes/.test(e.rawMessage));
    // The service is still there for the next call.
    assert.equal((await client.unary({ value: "after" })).value, "after");
  });

  test("the JSON form of gRPC-Web is refused clearly", async () => {
    const json = createClient(Echo, createGrpcWebTransport({
      baseUrl: server.webUrl, httpVersion: "1.1", useBinaryFormat: false,
    }));
    await assert.rejects(json.unary({ value: "x" }),
      (e) => e instanceof ConnectError && /JSON-encoded gRPC-Web is not supported/.test(e.rawMessage));
  });
});
