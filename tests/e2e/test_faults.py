"""Faults end to end: what arrives from the network or the devices may be
slow, broken or hostile, and the server must go on serving. Each test ends
with a call that succeeds and with the server's threads and descriptors back
where they were (read from /proc of the server process)."""
import concurrent.futures
import os
import socket
import struct
import time

import grpc
import pytest

from controller_client import Controller, expect_status
from viewer_client import ViewerStream, unary

V = "/proto.grpc.RemoteViewer/"
C = "/proto.grpc.RemoteController/"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"

# The HTTP limits shortened for the tests: 30 s become 1.5 s, 60 s become 3 s.
SCALE = 0.05
HEAD_LIMIT = 30 * SCALE
IDLE_LIMIT = 60 * SCALE


# -- the server process from the outside ------------------------------------

def threads_of(server) -> int:
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def own_threads_of(server) -> int:
    """Threads the server itself started (named "vantro ..."); grpc-core's
    pools come and go on their own schedule."""
    return sum(1 for name in thread_names(server) if name.startswith("vantro"))


# grpc-core starts and ends pool threads (timers, event engine, executors) on
# its own; its share of the count may move by this much either way.
GRPC_POOL_SLACK = 4


def fds_of(server) -> int:
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


def rss_kib(server) -> int:
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def thread_names(server) -> list[str]:
    names = []
    for tid in os.listdir(f"/proc/{server.proc.pid}/task"):
        try:
            with open(f"/proc/{server.proc.pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sorted(names)


def eventually(predicate, timeout=15.0, what="condition"):
    """Polls `predicate` (the server gives no event for a thread ending)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(0.1)


def sessions(ch, pb):
    return unary(ch, pb, C + "GetSessions", pb.remote.GetSessionsRequest(), pb.remote.Sessions).sessions


def assert_serving_and_nothing_leaked(server, ch, pb, before, fd_slack=0):
    """`before` is snapshot(server) taken before the fault."""
    threads_before, own_before, fds_before = before
    assert server.proc.poll() is None, server.stderr_lines[-20:]
    sessions(ch, pb)
    eventually(lambda: own_threads_of(server) <= own_before
               and threads_of(server) <= threads_before + GRPC_POOL_SLACK,
               what=f"threads back to {own_before} of ours, {threads_before} in all "
                    f"(now {thread_names(server)})")
    eventually(lambda: fds_of(server) <= fds_before + fd_slack,
               what=f"descriptors back to {fds_before} (now {fds_of(server)})")


def snapshot(server):
    """Threads and descriptors once the server's own threads have settled
    (a node's threads start a moment after the call that made it)."""
    last = None
    for _ in range(50):
        now = (threads_of(server), own_threads_of(server), fds_of(server))
        if now == last:
            return now
        last = now
        time.sleep(0.5)
    return last


# -- raw sockets ------------------------------------------------------------------

def connect(port, rcvbuf=None) -> socket.socket:
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def reset(s: socket.socket) -> None:
    """Closes with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def wait_closed(s: socket.socket, timeout: float) -> float:
    """Reads (and drops) until the server closes; returns when, in seconds
    from now, or raises if it stays open for `timeout`."""
    t0 = time.monotonic()
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            s.settimeout(max(0.01, timeout - (time.monotonic() - t0)))
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError(f"connection still open after {timeout}s")
    return time.monotonic() - t0


def read_response(s: socket.socket, timeout=10.0) -> tuple[int, dict, bytes]:
    """One HTTP/1.1 response with a Content-Length body."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, f"closed before a response head: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "closed inside a response body"
        body += chunk
    return status, headers, body


def grpc_web_request(path: str, body: bytes, metadata=(), extra=b"") -> bytes:
    head = (f"POST {path} HTTP/1.1\r\nHost: test\r\nContent-Type: application/grpc-web+proto\r\n"
            f"X-Grpc-Web: 1\r\nContent-Length: {len(body)}\r\n")
    head += "".join(f"{k}: {v}\r\n" for k, v in metadata)
    return head.encode() + extra + b"\r\n" + body


def frame(message: bytes) -> bytes:
    return b"\x00" + struct.pack(">I", len(message)) + message


# -- slow clients ---------------------------------------------------------------

def trickle(s: socket.socket, data: bytes, gap: float) -> None:
    """Sends `data` a byte at a time until the server closes the connection."""
    try:
        for b in data:
            s.sendall(bytes([b]))
            time.sleep(gap)
    except OSError:
        pass


def slow_case(port: int, kind: str) -> tuple[str, float]:
    """Runs one slow client; returns (kind, seconds until the server closed,
    counted from the moment the limit starts)."""
    request = b"GET /missing.txt HTTP/1.1\r\nHost: test\r\nX-Padding: " + b"p" * 200 + b"\r\n\r\n"
    s = connect(port)
    try:
        if kind == "silent":
            return kind, wait_closed(s, 20)
        if kind == "trickled head":
            t0 = time.monotonic()
            import threading
            threading.Thread(target=trickle, args=(s, request, 0.05), daemon=True).start()
            wait_closed(s, 20)
            return kind, time.monotonic() - t0
        # Keep-alive: one request answered, then the connection sits idle.
        s.sendall(request)
        status, headers, _ = read_response(s)
        assert status in (404, 405) and headers.get("connection", "").lower() != "close", (status, headers)
        if kind == "idle keep-alive":
            # A second request after more than the head limit is still
            # answered: between requests the idle limit counts.
            time.sleep(HEAD_LIMIT + 0.5)
            s.sendall(request)
            assert read_response(s)[0] == status
            return kind, wait_closed(s, 20)
        if kind == "trickled second head":
            t0 = time.monotonic()
            import threading
            threading.Thread(target=trickle, args=(s, request, 0.05), daemon=True).start()
            wait_closed(s, 20)
            return kind, time.monotonic() - t0
        raise AssertionError(kind)
    finally:
        s.close()


def test_slow_clients_are_cut_off_on_both_ports(start_server, channel_to, pb):
    server = start_server(env={"VANTRO_HTTP_TIMEOUT_SCALE": str(SCALE)})
    ch = channel_to(server)
    sessions(ch, pb)
    before = snapshot(server)
    # (port, kind, the limit that must end it)
    cases = [(port, kind, limit)
             for port in (server.port, server.frontend_port)
             for kind, limit in (("silent", HEAD_LIMIT), ("trickled head", HEAD_LIMIT),
                                 ("idle keep-alive", IDLE_LIMIT), ("trickled second head", HEAD_LIMIT))]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        futures = [(port, kind, limit, pool.submit(slow_case, port, kind)) for port, kind, limit in cases]
        results = [(port, kind, limit, f.result()[1]) for port, kind, limit, f in futures]
    for port, kind, limit, took in results:
        which = "gRPC port" if port == server.port else "front-end port"
        # Closed by the limit: not before it, and not long after it.
        assert limit - 0.2 <= took <= limit + 2.0, (which, kind, limit, took)
    assert_serving_and_nothing_leaked(server, ch, pb, before)


def open_idle_http2(port: int, n: int) -> list[socket.socket]:
    conns = []
    for _ in range(n):
        s = connect(port)
        s.sendall(PREFACE + EMPTY_SETTINGS)
        conns.append(s)
    for s in conns:
        # grpc++ answers with its SETTINGS once it has taken the connection.
        s.settimeout(10)
        assert s.recv(9)[3:4] == b"\x04"
    return conns


def test_idle_http2_connections_hold_no_thread(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    sessions(ch, pb)
    # A few idle connections first: grpc++ starts the threads it pools for
    # connection set-up lazily, whatever their number.
    few = open_idle_http2(server.port, 5)
    time.sleep(1.0)  # room for any thread a connection might start
    before = snapshot(server)
    many = open_idle_http2(server.port, 50)
    assert fds_of(server) >= before[2] + 50
    time.sleep(1.0)
    # Not one more thread for 50 more connections.
    assert threads_of(server) <= before[0], (before, thread_names(server))
    sessions(ch, pb)
    for s in many:
        s.close()
    assert_serving_and_nothing_leaked(server, ch, pb, before)
    for s in few:
        s.close()


# -- broken clients -------------------------------------------------------------

def connect_frames(token: str) -> bytes:
    return grpc_web_request(V + "Connect", frame(b""), [("session-token", token)])


def hpack_literal(name: bytes, value: bytes) -> bytes:
    """A header field as an HPACK literal without indexing, new name (no
    Huffman coding; short names and values only)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_connect(token: str) -> bytes:
    """Preface, SETTINGS and a whole viewer Connect call on stream 1."""
    headers = (b"\x83\x86"  # :method POST, :scheme http (static table)
               + hpack_literal(b":path", (V + "Connect").encode())
               + hpack_literal(b":authority", b"test")
               + hpack_literal(b"content-type", b"application/grpc")
               + hpack_literal(b"te", b"trailers")
               + hpack_literal(b"session-token", token.encode()))
    return (PREFACE + EMPTY_SETTINGS + h2_frame(1, 0x4, 1, headers)  # END_HEADERS
            + h2_frame(0, 0x1, 1, frame(b"")))  # END_STREAM


def h2_frames(data: bytes):
    """(type, stream) of every whole frame in `data`."""
    out, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if at + 9 + length > len(data):
            break
        out.append((data[at + 3], int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF))
        at += 9 + length
    return out


def test_client_resetting_mid_stream(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(440, seconds=1.0))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "rst")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    ctl.subscribe(vid, spectral)
    viewer.next_of("result")
    before = snapshot(server)

    for round_ in range(5):
        # gRPC-Web: the stream is open and has delivered its first update.
        s = connect(server.port)
        s.sendall(connect_frames("rst"))
        s.settimeout(10)
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 5:
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
        assert got.startswith(b"HTTP/1.1 200"), got[:100]
        reset(s)
        # HTTP/2: a Connect stream under way (its first DATA frame is
        # in), then a reset of the connection.
        h2 = connect(server.port)
        h2.sendall(h2_connect("rst"))
        h2.settimeout(10)
        seen = b""
        while not any(kind == 0 and stream == 1 for kind, stream in h2_frames(seen)):
            chunk = h2.recv(65536)
            assert chunk, seen
            seen += chunk
        reset(h2)
    # The viewer of the session is unaffected.
    for _ in range(30):
        assert viewer.next_of("result").WhichOneof("result") == "spectral"
    assert_serving_and_nothing_leaked(server, ch, pb, before)


def test_viewer_that_stops_reading(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(440, seconds=1.0))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "slow")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    ctl.subscribe(vid, spectral)
    viewer.next_of("result")
    before = snapshot(server)
    rss_before = rss_kib(server)

    # A gRPC-Web viewer with a tiny receive buffer that reads its first
    # update and then nothing more.
    stuck = connect(server.port, rcvbuf=4096)
    stuck.sendall(connect_frames("slow"))
    stuck.settimeout(10)
    got = b""
    while b"\r\n\r\n" not in got:
        got += stuck.recv(1)
    while True:  # the assignment: chunk size line, then frame
        got += stuck.recv(1)
        if got.count(b"\r\n") >= got.split(b"\r\n\r\n")[0].count(b"\r\n") + 4:
            break
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    stuck_id = None
    for s in server.wait_for(r'^\[viewer\] connect: "slow" "[^"]+"$', count=2):
        stuck_id = s.split('"')[3]
    assert stuck_id and stuck_id != vid
    ctl.subscribe(stuck_id, spectral)
    # Results at about 60 per second fill the small buffers within seconds;
    # meanwhile, and long after, the reading viewer gets every result in
    # order and at pace.
    t0 = time.monotonic()
    seqs = [viewer.next_of("result").seq for _ in range(600)]
    took = time.monotonic() - t0
    assert seqs == list(range(seqs[0], seqs[0] + 600)), "the reading viewer lost results"
    assert took < 20, took
    # What the stuck viewer did not read is bounded, not queued without end.
    assert rss_kib(server) < rss_before + 50 * 1024, (rss_before, rss_kib(server))
    sessions(ch, pb)
    reset(stuck)
    viewer.next_of("result")
    assert_serving_and_nothing_leaked(server, ch, pb, before)


def test_garbage_and_oversized_frames_on_the_grpc_port(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    sessions(ch, pb)
    before = snapshot(server)
    rss_before = rss_kib(server)
    garbage = bytes((i * 37 + 11) % 256 for i in range(4096))
    two_gib = b"\x00\x80\x00\x00\x00"  # an uncompressed message of 2^31 bytes
    closing = [
        ("not a protocol at all", b"\x16\x03\x01\x02\x00" + garbage),
        ("HTTP/2 preface, then garbage", PREFACE + garbage),
        ("HTTP/2 frame announcing 16 MiB", PREFACE + EMPTY_SETTINGS + b"\xff\xff\xff\x00\x00\x00\x00\x00\x01"),
        ("HTTP/2 headers that are not HPACK", PREFACE + EMPTY_SETTINGS + b"\x00\x00\x10\x01\x05\x00\x00\x00\x01"
         + b"\xff" * 16),
    ]
    for what, data in closing:
        s = connect(server.port)
        try:
            s.sendall(data)
        except OSError:
            pass
        wait_closed(s, 10)
        s.close()
    answered = [
        # (what, request, expected HTTP status, whether grpc-status must be non-zero)
        ("gRPC-Web frame announcing 2 GiB", grpc_web_request(C + "GetSessions", two_gib), 200, True),
        ("gRPC-Web body announcing 2 GiB", grpc_web_request(C + "GetSessions", b"", extra=b"")
         .replace(b"Content-Length: 0", b"Content-Length: 2147483653") + two_gib, 413, False),
        ("gRPC-Web frame longer than its body", grpc_web_request(C + "GetSessions", b"\x00\x00\x00\x01\x00x"), 200,
         True),
        ("HTTP/1.1 head of 100 KiB", grpc_web_request(C + "GetSessions", frame(b""), extra=b"X-Big: " + b"b" * 100_000
                                                      + b"\r\n"), 431, False),
    ]
    for what, data, want_status, want_grpc_error in answered:
        s = connect(server.port)
        try:
            s.sendall(data)
        except OSError:
            pass
        s.settimeout(10)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                if want_status == 200 and b"grpc-status:" in got:
                    break
        except (ConnectionResetError, socket.timeout):
            pass
        s.close()
        assert got.startswith(f"HTTP/1.1 {want_status}".encode()), (what, got[:300])
        if want_grpc_error:
            assert b"grpc-status:" in got and b"grpc-status:0\r\n" not in got, (what, got[-300:])
    # Nothing like 2 GiB was set aside for the announced message.
    assert rss_kib(server) < rss_before + 64 * 1024
    assert_serving_and_nothing_leaked(server, ch, pb, before)


# -- devices failing --------------------------------------------------------------

def test_capture_device_failing_mid_stream(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(440, seconds=1.0))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "live")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    ctl.subscribe(vid, spectral)
    viewer.next_of("result")
    bystander = ViewerStream(ch, pb, [("session-token", "other")])
    bystander.assignment()
    before = snapshot(server)

    fake_sound.stop_daemon()  # the sound server dies under the running capture
    server.wait_for("^(failed to stream input|an error occurred on stream)", stream="stderr", timeout=30)
    assert server.proc.poll() is None
    # Other sessions are still served: a new viewer is assigned, the
    # bystander's stream is open, and the first viewer still gets heartbeats.
    newcomer = ViewerStream(ch, pb, [("session-token", "third")])
    newcomer.assignment()
    assert not bystander.ended.is_set()
    viewer.next_of("heartbeat", timeout=15)
    newcomer.cancel()
    assert_serving_and_nothing_leaked(server, ch, pb, before)


def test_capture_comes_back_when_the_sound_server_returns(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(1000, amplitude=0.5))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "replug")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    inp = ctl.add_input()
    ctl.subscribe(vid, ctl.add_analyzer("spectral", inp))

    def volume_reaches(level, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if abs(viewer.next_of("result").spectral.volume - level) < 0.02:
                return True
        return False

    assert volume_reaches(0.5)
    fake_sound.stop_daemon()
    lost = r"^failed to stream input \[INPUT,native,ALSA,default\]: "
    server.wait_for(lost, stream="stderr", timeout=30)
    fake_sound.restart_daemon()
    fake_sound.play(sound.tone(1000, amplitude=0.2))
    # The same analyzer, on the same subscription, hears the quieter tone.
    assert volume_reaches(0.2)
    server.wait_for(r"^streaming input \[INPUT,native,ALSA,default\] again$")
    assert len(server.wait_for(lost, stream="stderr")) == 1
    # The input is still the session's one: adding it again is refused.
    expect_status(ctl.add_input, grpc.StatusCode.ALREADY_EXISTS, "input stream already exists")


def test_led_device_vanishing_mid_frame(start_server, channel_to, pb, fake_sound, sound_env, sound, led_device):
    fake_sound.play(sound.beats(120, amplitude=0.9))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "leds")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    ctl.subscribe(vid, spectral)
    R = pb.remote
    ctl.call("ConnectLightsToAudioAnalyzer", R.ConnectLightsToAudioAnalyzerRequest(
        lights=R.Lights(serial_port=led_device.path, strips=[R.LightStrip(num_lights=60, pin=6)]),
        audio_analyzer_descriptor=spectral), R.InstanceSubscriptions)
    assert led_device.wait_for_colors(120, timeout=60)
    before = snapshot(server)

    # The device takes a frame and goes before acknowledging it.
    with led_device.lock:
        led_device.ack_colors = False
        frames = len(led_device.colors)
    assert led_device.wait_for_colors(frames + 1, timeout=10)
    led_device.vanish()
    server.wait_for("^(failed to update color|error): ", timeout=30)
    assert server.proc.poll() is None
    for _ in range(30):
        viewer.next_of("result")
    assert_serving_and_nothing_leaked(server, ch, pb, before)


# -- many sessions ----------------------------------------------------------------

def test_ten_thousand_sessions(start_server, channel_to, pb):
    """Sessions are kept for the server's life; creating many of them leaves
    no thread, descriptor or stream behind (bench/soak/sessions_memory.py
    reports the memory per session). A deployment that wants this many sets
    max_sessions: without it, unused sessions beyond the default ceiling make
    room for new ones."""
    server = start_server(max_sessions=20_000)
    ch = channel_to(server)
    sessions(ch, pb)
    before = snapshot(server)
    connect_call = ch.unary_stream(V + "Connect", request_serializer=pb.remote.ViewerConnectRequest.SerializeToString,
                                   response_deserializer=pb.remote.ViewerUpdate.FromString)
    disconnect = ch.unary_unary(V + "Disconnect", request_serializer=pb.remote.ViewerDisconnectRequest.SerializeToString,
                                response_deserializer=pb.remote.Empty.FromString)

    def one(i):
        call = connect_call(pb.remote.ViewerConnectRequest(), metadata=[("session-token", f"s{i:05d}")], timeout=30)
        first = next(call)
        iid = first.assignment.instance_id.id
        disconnect(pb.remote.ViewerDisconnectRequest(), metadata=[("session-token", f"s{i:05d}"),
                                                                   ("instance-id", iid)], timeout=30)
        call.cancel()

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(one, range(10_000)))
    assert len(sessions(ch, pb)) == 10_000
    assert_serving_and_nothing_leaked(server, ch, pb, before)
