"""Viewer load driver: many viewers on one server, and connect/disconnect churn.

The server runs in a process of its own, started through the vantro module
with the end-to-end tests' host script (tests/e2e/server_host.py); this
process holds the clients (grpc.aio, one event loop). The server's memory and
CPU are read from /proc/<pid> of its process.

Phase "viewers": N viewers connect at once, each on its own Connect stream,
spread over connections of at most --per-connection streams. Every viewer
must receive its assignment and then heartbeats with consecutive counters.
Reports resident memory per viewer (before vs after connecting) and the
server's CPU while the viewers idle.

Phase "cycles": viewers of one session (token supplied) connect, receive their
assignment, disconnect and close their stream, in batches. After each batch
the driver waits until every forwarder of the batch has given up (its
"failed to remove" line on standard error) and reads the resident memory, so a
leak shows as growth from batch to batch.

Run:  .venv/bin/python bench/server/viewer_load.py [--phase all|viewers|cycles]
"""
import argparse
import asyncio
import json
import os
import pathlib
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST_SCRIPT = ROOT / "tests" / "e2e" / "server_host.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The client library's own informational lines (GOAWAY at server exit) are noise here.
sys.path.insert(0, str(ROOT / "bench"))

from bench_support import free_port, load_messages  # noqa: E402

os.environ.setdefault("GRPC_VERBOSITY", "ERROR")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


# --- the server process -----------------------------------------------------

class ServerHost:
    """The server in its own process; counts the console lines the driver
    waits for instead of keeping them all."""

    def __init__(self, python_dir: pathlib.Path, options: dict):
        env = dict(os.environ, PYTHONPATH=str(python_dir), PYTHONUNBUFFERED="1")
        self.port = options["port"]
        self.address = f"127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([sys.executable, str(HOST_SCRIPT), json.dumps(options)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.pid = self.proc.pid
        self._cond = threading.Condition()
        self.counts: dict[str, int] = {}
        self.tail: list[str] = []
        self._patterns = {"started": re.compile(r"^ok start$"),
                          "gave_up": re.compile(r"^(failed to remove|removed) "),
                          "exited": re.compile(r"^ok exit$")}
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            with self._cond:
                for name, rx in self._patterns.items():
                    if rx.search(line):
                        self.counts[name] = self.counts.get(name, 0) + 1
                self.tail = (self.tail + [line])[-20:]
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def count(self, name: str) -> int:
        with self._cond:
            return self.counts.get(name, 0)

    def wait_count(self, name: str, count: int, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.counts.get(name, 0) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise SystemExit(f"waited for {count} {name!r} lines, saw {self.counts.get(name, 0)}; "
                                     f"last lines: {self.tail}")
                self._cond.wait(left)

    def wait_listening(self, timeout: float = 30.0) -> None:
        self.wait_count("started", 1, timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit(f"server not listening; last lines: {self.tail}")
                time.sleep(0.05)

    def rss_kib(self) -> int:
        return self._status_kib("VmRSS")

    def peak_rss_kib(self) -> int:
        return self._status_kib("VmHWM")

    def _status_kib(self, key: str) -> int:
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise SystemExit(f"no {key} in /proc/{self.pid}/status")

    def cpu_seconds(self) -> float:
        """User plus system CPU time of the whole process (all threads)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields after the command name start at field 3 (state); utime and
        # stime are fields 14 and 15.
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def threads(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def established_connections(self) -> int:
        """Server-side TCP connections on the gRPC port, in ESTABLISHED state."""
        inodes = set()
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        n = 0
        with open(f"/proc/{self.pid}/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                local_port = int(parts[1].split(":")[1], 16)
                if local_port == self.port and parts[3] == "01" and parts[9] in inodes:
                    n += 1
        return n

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("exit\n")
                self.proc.stdin.flush()
                self.proc.stdin.close()
                self.proc.wait(30)
            except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def start_server(python_dir: pathlib.Path, tmp: pathlib.Path, **options) -> ServerHost:
    opts = dict(host="127.0.0.1", port=free_port(), frontend_port=free_port(), frontend_dir=str(tmp / "www"))
    opts.update(options)
    host = ServerHost(python_dir, opts)
    host.wait_listening()
    return host


# --- clients ----------------------------------------------------------------

def new_channel(address: str, index: int):
    import grpc

    # A connection of its own for each channel: no sharing of subchannels
    # between channels with equal arguments.
    return grpc.aio.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1),
                                                       ("vantro.bench.connection", index)])


class Methods:
    def __init__(self, channel, pb):
        self.connect = channel.unary_stream("/proto.grpc.RemoteViewer/Connect",
                                            request_serializer=pb.ViewerConnectRequest.SerializeToString,
                                            response_deserializer=pb.ViewerUpdate.FromString)
        self.disconnect = channel.unary_unary("/proto.grpc.RemoteViewer/Disconnect",
                                              request_serializer=pb.ViewerDisconnectRequest.SerializeToString,
                                              response_deserializer=pb.Empty.FromString)
        self.get_sessions = channel.unary_unary("/proto.grpc.RemoteController/GetSessions",
                                                request_serializer=pb.GetSessionsRequest.SerializeToString,
                                                response_deserializer=pb.Sessions.FromString)


async def session_viewers(address: str, pb, token: str):
    """(number of viewers, number CONNECTED) of the session, from GetSessions."""
    channel = new_channel(address, -1)
    try:
        sessions = await Methods(channel, pb).get_sessions(pb.GetSessionsRequest(), timeout=30)
    finally:
        await channel.close()
    for s in sessions.sessions:
        if s.token.token == token:
            return len(s.viewers), sum(1 for v in s.viewers if v.info.status == pb.CONNECTED)
    return 0, 0


class Viewer:
    """One viewer on its own Connect stream; records what it receives."""

    def __init__(self):
        self.instance_id = None
        self.seqs: list[int] = []
        self.error = None
        self.assigned = asyncio.Event()

    async def run(self, methods: Methods, pb, token: str, progress: "Progress"):
        call = methods.connect(pb.ViewerConnectRequest(), metadata=(("session-token", token),))
        self.call = call
        try:
            async for update in call:
                kind = update.WhichOneof("update")
                if kind == "assignment":
                    if self.instance_id is not None:
                        self.error = "second assignment"
                    self.instance_id = update.assignment.instance_id.id
                    self.assigned.set()
                    progress.bump("assigned")
                elif kind == "heartbeat":
                    if self.instance_id is None:
                        self.error = "heartbeat before the assignment"
                    self.seqs.append(update.heartbeat.seq)
                    if len(self.seqs) == 2:
                        progress.bump("two_heartbeats")
                    progress.heartbeats += 1
        except asyncio.CancelledError:
            raise
        except Exception as e:  # an RpcError other than our own cancellation
            if not call.cancelled():
                self.error = repr(e)
                progress.bump("failed")


class Progress:
    """Counters the driver awaits (no polling)."""

    def __init__(self):
        self.counts: dict[str, int] = {}
        self.heartbeats = 0
        self._waiters: list[tuple[str, int, asyncio.Future]] = []

    def bump(self, name: str) -> None:
        self.counts[name] = self.counts.get(name, 0) + 1
        for w in list(self._waiters):
            if w[0] == name and self.counts[name] >= w[1] and not w[2].done():
                w[2].set_result(None)
                self._waiters.remove(w)
        if name == "failed":
            for w in self._waiters:
                if not w[2].done():
                    w[2].set_exception(SystemExit("a viewer stream failed"))

    async def reach(self, name: str, count: int, timeout: float) -> None:
        if self.counts.get(name, 0) >= count:
            return
        fut = asyncio.get_running_loop().create_future()
        self._waiters.append((name, count, fut))
        try:
            await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            raise SystemExit(f"only {self.counts.get(name, 0)} of {count} viewers reached {name!r} "
                             f"within {timeout:.0f}s")


def seq_gaps(seqs: list[int]) -> bool:
    """True unless the heartbeat counters run 0, 1, 2, ... without a gap."""
    return seqs != list(range(len(seqs)))


async def phase_viewers(args, pb, python_dir, tmp) -> dict:
    host = start_server(python_dir, tmp, heartbeat_interval=args.heartbeat_interval, viewer_timeout=30)
    token = "load"
    result = {}
    try:
        # Baseline: the server has answered one call over a connection that is
        # closed again, so grpc++'s lazily created parts exist.
        await session_viewers(host.address, pb, token)
        await asyncio.sleep(1.0)
        rss_before = host.rss_kib()
        threads_before = host.threads()
        cpu0, t0 = host.cpu_seconds(), time.monotonic()
        await asyncio.sleep(args.idle_seconds / 2)
        baseline_cpu = (host.cpu_seconds() - cpu0) / (time.monotonic() - t0)

        n_conn = -(-args.viewers // args.per_connection)
        channels = [new_channel(host.address, i) for i in range(n_conn)]
        for ch in channels:
            await asyncio.wait_for(ch.channel_ready(), 30)
        methods = [Methods(ch, pb) for ch in channels]
        progress = Progress()
        viewers = [Viewer() for _ in range(args.viewers)]
        started = time.monotonic()
        tasks = [asyncio.create_task(v.run(methods[i // args.per_connection], pb, token, progress))
                 for i, v in enumerate(viewers)]
        await progress.reach("assigned", args.viewers, 120)
        connect_seconds = time.monotonic() - started
        await progress.reach("two_heartbeats", args.viewers, 60 + 3 * args.heartbeat_interval)

        connections = host.established_connections()  # before GetSessions opens one more
        ids = [v.instance_id for v in viewers]
        errors = [v.error for v in viewers if v.error]
        in_session, connected = await session_viewers(host.address, pb, token)
        await asyncio.sleep(1.0)
        rss_after = host.rss_kib()

        # Idle: the viewers only receive heartbeats.
        hb0 = progress.heartbeats
        cpu0, t0 = host.cpu_seconds(), time.monotonic()
        own0 = resource.getrusage(resource.RUSAGE_SELF)
        await asyncio.sleep(args.idle_seconds)
        elapsed = time.monotonic() - t0
        idle_cpu = (host.cpu_seconds() - cpu0) / elapsed
        own1 = resource.getrusage(resource.RUSAGE_SELF)
        driver_cpu = (own1.ru_utime + own1.ru_stime - own0.ru_utime - own0.ru_stime) / elapsed
        heartbeats_idle = progress.heartbeats - hb0
        rss_idle_end = host.rss_kib()
        gaps = sum(1 for v in viewers if seq_gaps(v.seqs))
        errors += [v.error for v in viewers if v.error and v.error not in errors]

        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for ch in channels:
            await ch.close()

        result = dict(
            viewers=args.viewers, connections=n_conn, established_connections_seen=connections,
            heartbeat_interval=args.heartbeat_interval,
            distinct_ids=len(set(ids)), ids_expected=sorted(ids, key=int) == [str(k) for k in
                                                                            range(1, args.viewers + 1)],
            viewers_in_session=in_session, viewers_connected=connected,
            connect_all_seconds=round(connect_seconds, 2), viewer_errors=len(errors),
            first_error=errors[0] if errors else None, viewers_with_seq_gaps=gaps,
            rss_before_kib=rss_before, rss_after_kib=rss_after, rss_idle_end_kib=rss_idle_end,
            rss_per_viewer_kib=round((rss_after - rss_before) / args.viewers, 1),
            threads_before=threads_before, threads_after=host.threads(),
            baseline_cpu_percent=round(100 * baseline_cpu, 2),
            idle_seconds=round(elapsed, 1), idle_cpu_percent=round(100 * idle_cpu, 2),
            heartbeats_received_idle=heartbeats_idle,
            heartbeats_expected_idle=round(args.viewers * elapsed / args.heartbeat_interval),
            driver_cpu_percent=round(100 * driver_cpu, 1),
        )
    finally:
        host.close()
    return result


async def phase_cycles(args, pb, python_dir, tmp) -> dict:
    # A forwarder of a viewer whose stream is gone gives up after the
    # time-out; one second keeps the batches short.
    host = start_server(python_dir, tmp, heartbeat_interval=args.heartbeat_interval, viewer_timeout=1)
    token = "churn"
    try:
        n_conn = -(-args.cycle_concurrency // args.per_connection)
        channels = [new_channel(host.address, i) for i in range(n_conn)]
        for ch in channels:
            await asyncio.wait_for(ch.channel_ready(), 30)
        methods = [Methods(ch, pb) for ch in channels]
        failures: list[str] = []

        async def cycle(m: Methods):
            call = m.connect(pb.ViewerConnectRequest(), metadata=(("session-token", token),))
            first = await call.read()
            if first is None or first.WhichOneof("update") != "assignment":
                failures.append(f"first item {first!r}")
                call.cancel()
                return
            iid = first.assignment.instance_id.id
            await m.disconnect(pb.ViewerDisconnectRequest(),
                               metadata=(("session-token", token), ("instance-id", iid)), timeout=30)
            call.cancel()

        async def batch(n: int) -> float:
            queue = iter(range(n))
            started = time.monotonic()

            async def worker(w: int):
                for _ in queue:
                    try:
                        await cycle(methods[w % n_conn])
                    except Exception as e:  # noqa: BLE001 - reported, counted
                        failures.append(repr(e))

            await asyncio.gather(*(worker(w) for w in range(args.cycle_concurrency)))
            return time.monotonic() - started

        def settle(total: int):
            # Every forwarder of the batch has given up and left.
            host.wait_count("gave_up", total, timeout=60 + 10 * args.heartbeat_interval)

        done = 0
        rss_cold = host.rss_kib()
        await batch(args.warmup_cycles)
        done += args.warmup_cycles
        await asyncio.to_thread(settle, done)
        rss_before = host.rss_kib()
        per_batch = []
        cycle_seconds = 0.0
        size = args.cycles // args.batches
        for b in range(args.batches):
            cycle_seconds += await batch(size)
            done += size
            await asyncio.to_thread(settle, done)
            per_batch.append(host.rss_kib())
        in_session, _ = await session_viewers(host.address, pb, token)
        rss_after = host.rss_kib()
        for ch in channels:
            await ch.close()
        return dict(
            cycles=size * args.batches, warmup_cycles=args.warmup_cycles, concurrency=args.cycle_concurrency,
            cycles_per_second=round(size * args.batches / cycle_seconds, 1), failures=len(failures),
            first_failure=failures[0] if failures else None, forwarders_ended=host.count("gave_up"),
            viewers_left_in_session=in_session,
            rss_cold_kib=rss_cold, rss_before_kib=rss_before, rss_after_batches_kib=per_batch,
            rss_after_kib=rss_after, rss_change_percent=round(100 * (rss_after - rss_before) / rss_before, 1),
            rss_change_from_cold_percent=round(100 * (rss_after - rss_cold) / rss_cold, 1),
            growth_bytes_per_cycle=round(1024 * (rss_after - rss_before) / (size * args.batches)),
            peak_rss_kib=host.peak_rss_kib(), threads_end=host.threads(),
        )
    finally:
        host.close()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--phase", choices=["all", "viewers", "cycles"], default="all")
    p.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")),
                   help="folder holding the built vantro module")
    p.add_argument("--viewers", type=int, default=1000)
    p.add_argument("--per-connection", type=int, default=100, help="streams per HTTP/2 connection")
    p.add_argument("--heartbeat-interval", type=float, default=1.0)
    p.add_argument("--idle-seconds", type=float, default=20.0)
    p.add_argument("--cycles", type=int, default=10000)
    p.add_argument("--batches", type=int, default=5)
    p.add_argument("--warmup-cycles", type=int, default=2000,
                   help="cycles before the first reading; as many as one batch, so the warm-up reaches the "
                        "same number of live forwarders as a measured batch")
    p.add_argument("--cycle-concurrency", type=int, default=20)
    p.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    args = p.parse_args()

    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        pb, _ = load_messages(tmp)
        python_dir = pathlib.Path(args.python_dir)
        report = {}
        if args.phase in ("all", "viewers"):
            report["viewers"] = asyncio.run(phase_viewers(args, pb, python_dir, tmp))
            print_viewers(report["viewers"], args.json)
        if args.phase in ("all", "cycles"):
            report["cycles"] = asyncio.run(phase_cycles(args, pb, python_dir, tmp))
            print_cycles(report["cycles"], args.json)
        if args.json:
            print(json.dumps(report, indent=1))
    # Functional failures (not the goals, which are figures to read) end the
    # run with status 1.
    v, c = report.get("viewers"), report.get("cycles")
    broken = (v and (v["viewer_errors"] or v["viewers_with_seq_gaps"] or v["distinct_ids"] != v["viewers"]
                     or v["viewers_connected"] != v["viewers"])) or (c and (c["failures"] or c["viewers_left_in_session"]))
    sys.exit(1 if broken else 0)


def print_viewers(r: dict, quiet: bool) -> None:
    if quiet:
        return
    print(f"{r['viewers']} viewers on {r['connections']} HTTP/2 connections "
          f"({r['established_connections_seen']} seen on the server), heartbeat every {r['heartbeat_interval']} s")
    print(f"  all assigned in {r['connect_all_seconds']} s; distinct ids {r['distinct_ids']} "
          f"(1..n exactly: {r['ids_expected']}); in session {r['viewers_in_session']}, "
          f"CONNECTED {r['viewers_connected']}; stream errors {r['viewer_errors']}; "
          f"viewers with heartbeat gaps {r['viewers_with_seq_gaps']}")
    if r["first_error"]:
        print(f"  first error: {r['first_error']}")
    print(f"  server RSS before {r['rss_before_kib']} KiB, after {r['rss_after_kib']} KiB "
          f"(end of idle {r['rss_idle_end_kib']} KiB): {r['rss_per_viewer_kib']} KiB per viewer (goal <= 64)")
    print(f"  server CPU idle with no viewers {r['baseline_cpu_percent']} %, with the viewers over "
          f"{r['idle_seconds']} s: {r['idle_cpu_percent']} % of one core (goal < 5); heartbeats received "
          f"{r['heartbeats_received_idle']} of ~{r['heartbeats_expected_idle']}; driver CPU "
          f"{r['driver_cpu_percent']} %; server threads {r['threads_before']} -> {r['threads_after']}")


def print_cycles(r: dict, quiet: bool) -> None:
    if quiet:
        return
    print(f"{r['cycles']} connect/disconnect cycles in one session after {r['warmup_cycles']} warm-up cycles, "
          f"{r['concurrency']} at a time: {r['cycles_per_second']} cycles/s, failures {r['failures']}")
    if r["first_failure"]:
        print(f"  first failure: {r['first_failure']}")
    print(f"  forwarders ended {r['forwarders_ended']}; viewers left in the session {r['viewers_left_in_session']}")
    print(f"  server RSS at start {r['rss_cold_kib']} KiB, after the warm-up {r['rss_before_kib']} KiB, "
          f"after each batch {r['rss_after_batches_kib']} KiB; peak {r['peak_rss_kib']} KiB")
    print(f"  change over the {r['cycles']} cycles {r['rss_change_percent']} % (goal within 10 %), "
          f"{r['growth_bytes_per_cycle']} bytes per cycle; from start {r['rss_change_from_cold_percent']} %")


if __name__ == "__main__":
    main()
