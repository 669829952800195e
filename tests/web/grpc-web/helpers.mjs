// Processes the gRPC-Web client tests talk to, each started on free ports and
// stopped by its own handle.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createServer, connect } from "node:net";
import { mkdtempSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Resolves once a TCP connection to the port succeeds (the server prints its
// address before it binds), or rejects after `timeoutMs`.
export async function waitForPort(port, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((done) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => { socket.destroy(); done(true); });
      socket.once("error", () => done(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function collectLines(stream) {
  const lines = [];
  const waiters = [];
  createInterface({ input: stream }).on("line", (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  return {
    lines,
    waitFor(predicate, timeoutMs = 30000) {
      return new Promise((resolveLine, reject) => {
        const check = () => {
          const found = lines.find(predicate);
          if (found !== undefined) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolveLine(found);
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no such line within ${timeoutMs} ms; got: ${lines.join(" | ")}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
  };
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await once(child, "exit");
}

// The echo service behind the gateway (tests/unit/net/echo_server_main.cpp).
export async function startEchoServer() {
  const binary = process.env.VANTRO_NET_ECHO_SERVER ??
    join(root, "build/tests/unit/net/vantro_net_echo_server");
  const child = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
  const out = collectLines(child.stdout);
  const line = await out.waitFor((l) => l.startsWith("grpc-web "));
  const [, webPort, , grpcPort] = line.split(" ");
  return {
    webUrl: `http://127.0.0.1:${webPort}`,
    grpcPort: Number(grpcPort),
    stop: () => stopProcess(child),
  };
}

// The real server, through the Python module, in a process of its own.
// `frontendPort` may be given (e.g. one that is taken already).
export async function startVantroServer({ frontendPort: givenFrontendPort } = {}) {
  const port = await freePort();
  const frontendPort = givenFrontendPort ?? await freePort();
  const folder = mkdtempSync(join(tmpdir(), "vantro-web-"));
  const www = join(folder, "www");
  mkdirSync(www);
  writeFileSync(join(www, "index.html"), "<!doctype html><title>vantro test</title>");
  writeFileSync(join(folder, "secret.txt"), "SECRET");
  const python = process.env.VANTRO_PYTHON ?? join(root, ".venv/bin/python");
  const options = { host: "127.0.0.1", port, frontend_port: frontendPort, frontend_dir: www };
  const child = spawn(python, [join(root, "tests/e2e/server_host.py"), JSON.stringify(options)], {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      PYTHONPATH: process.env.VANTRO_PYTHON_DIR ?? join(root, "build/python"),
      PYTHONUNBUFFERED: "1",
    },
  });
  const out = collectLines(child.stdout);
  const err = collectLines(child.stderr);
  await out.waitFor((l) => l.startsWith("grpc listening at "));
  await waitForPort(port);
  if (givenFrontendPort === undefined) await waitForPort(frontendPort);
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    frontendUrl: `http://127.0.0.1:${frontendPort}`,
    stdout: out,
    stderr: err,
    // Sends a command of tests/e2e/server_host.py ("stop", ...) and waits
    // for its acknowledgement.
    async command(name) {
      const before = out.lines.filter((l) => l === `ok ${name}`).length;
      child.stdin.write(`${name}\n`);
      await out.waitFor(() => out.lines.filter((l) => l === `ok ${name}`).length > before);
    },
    stop: () => stopProcess(child),
  };
}
