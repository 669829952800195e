// A Node.js client of the Vantro API over gRPC-Web: joins a new session as a
// viewer, builds a spectral analyzer on the server's capture device,
// subscribes itself and prints the results as they arrive.
//
//   npm ci && npm start -- [http://HOST:PORT] [FRAMES]
//
// FRAMES (default 0: for ever) stops after that many results. Each result is
// one line: `spectrum SEQ VOLUME BAND...`.
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { RemoteController, RemoteViewer } from "./gen/remote_pb.js";

const baseUrl = process.argv[2] ?? "http://127.0.0.1:9000";
const frames = Number(process.argv[3] ?? 0);

// gRPC-Web over HTTP/1.1, the protocol browsers speak; binary messages.
const transport = createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true });
const viewer = createClient(RemoteViewer, transport);
const controller = createClient(RemoteController, transport);

async function main() {
  const stop = new AbortController();
  // 1. Join: without metadata the server creates a session, and the stream's
  //    first item says which token and instance id it gave this viewer.
  const updates = viewer.connect({}, { signal: stop.signal })[Symbol.asyncIterator]();
  const first = await updates.next();
  if (first.done || first.value.update.case !== "assignment") {
    throw new Error("the viewer stream did not start with an assignment");
  }
  const { sessionToken, instanceId } = first.value.update.value;
  console.log(`session ${sessionToken.token}, viewer ${instanceId.id}`);

  // 2. Controller calls name the caller with two metadata entries.
  const headers = { "session-token": sessionToken.token, "instance-id": instanceId.id };
  const { inputDescriptor } = await controller.addAudioInputStream({}, { headers });
  const { descriptor } = await controller.addAudioAnalyzer(
    { analyzer: { analyzer: { case: "spectral", value: {} } }, inputDescriptor },
    { headers });
  await controller.subscribeToAudioAnalyzer(
    { instanceId, audioAnalyzerDescriptor: descriptor }, { headers });

  // 3. Results arrive on the viewer stream, between heartbeats.
  let count = 0;
  for (;;) {
    const { done, value } = await updates.next();
    if (done) break;
    const update = value.update;
    if (update.case !== "result" || update.value.result.case !== "spectral") continue;
    const { volume, bands } = update.value.result.value;
    console.log(`spectrum ${update.value.seq} ${volume.toFixed(3)} ${bands.map((b) => b.toFixed(2)).join(" ")}`);
    if (frames && ++count >= frames) break;
  }
  stop.abort();
}

main().catch((e) => {
  if (e instanceof ConnectError) {
    // The server's status: its code and its fixed message text.
    console.error(`vantro: ${Code[e.code]}: ${e.rawMessage}`);
  } else {
    console.error(`vantro: ${e.message ?? e}`);
  }
  process.exitCode = 1;
});
