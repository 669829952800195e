"""Calls in flight under abuse: many streams on one HTTP/2 connection, unary
calls bounded per connection and server-wide (RESOURCE_EXHAUSTED beyond),
places given back when calls are reset, and a rapid reset (HEADERS then
RST_STREAM) that gets its connection closed and leaves the server answering
others with its memory bounded; HTTP/2 connections count under the
per-address cap for as long as they are open."""
import os
import re
import select
import time
import urllib.parse

import grpc

import h2_client
from viewer_client import ViewerStream, unary

GET_SESSIONS = "/proto.grpc.RemoteController/GetSessions"
OK = 0
EXHAUSTED = (grpc.StatusCode.RESOURCE_EXHAUSTED.value[0], "too many calls in flight; try again later")
# The server's documented bounds.
PER_CONNECTION = 100
TOTAL = 1000
MAX_STREAMS = 1000


def rss_kib(server) -> int:
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def get_sessions(ch, pb):
    return unary(ch, pb, GET_SESSIONS, pb.remote.GetSessionsRequest(), pb.remote.Sessions)


def test_many_viewer_streams_share_one_connection(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)  # one channel: one HTTP/2 connection
    viewers = [ViewerStream(ch, pb, [("session-token", "crowd")]) for _ in range(300)]
    ids = {v.assignment(timeout=60)[1] for v in viewers}
    assert len(ids) == 300, "every stream past the old limit of 128 was answered"
    h2 = h2_client.Connection(server.port)
    try:
        h2.pump()  # the server's SETTINGS
        assert h2.conn.remote_settings.max_concurrent_streams == MAX_STREAMS
    finally:
        h2.close()
    for v in viewers:
        v.cancel()


def ended_streams(conns, want: int, timeout: float = 60.0) -> list[tuple[int, str]]:
    """Waits until `want` streams have ended across `conns` (streams opened
    with open_only end only when the server refuses them); returns their
    (grpc-status, grpc-message)."""
    deadline = time.monotonic() + timeout
    while True:
        ended = [(int(st["headers"].get("grpc-status", "-1")), urllib.parse.unquote(st["headers"].get("grpc-message", "")))
                 for c in conns for st in c.streams.values() if st["ended"]]
        if len(ended) >= want:
            return ended
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(ended)} of {want} streams ended"
        for c in select.select([c.sock for c in conns], [], [], left)[0]:
            next(x for x in conns if x.sock is c).pump()


def test_unary_calls_in_flight_are_bounded_per_connection_and_in_all(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    conns = [h2_client.Connection(server.port) for _ in range(TOTAL // PER_CONNECTION + 1)]
    try:
        # Calls whose request never comes stay in flight; one more than a
        # connection's share is refused (the server may take the streams in
        # any order: which one is refused is not fixed).
        first = conns[0]
        held = [first.open_only(GET_SESSIONS) for _ in range(PER_CONNECTION + 1)]
        assert ended_streams([first], 1) == [EXHAUSTED], "one connection holds at most its share"
        assert len(get_sessions(ch, pb).sessions) == 0, "other connections are still answered"

        # Reset calls give their places back.
        for sid in held:
            if not first.streams[sid]["ended"]:
                first.reset(sid)
        first.streams.clear()
        # (A reset call gives its place back once the server has ended it:
        # asked until answered.)
        deadline = time.monotonic() + 30
        while (status := first.unary(GET_SESSIONS)[:2]) != (OK, ""):
            assert status == EXHAUSTED and time.monotonic() < deadline, status
        first.streams.clear()

        # Server-wide: ten connections hold their share, one call more on
        # the eleventh is refused.
        for conn in conns[:-1]:
            for _ in range(PER_CONNECTION):
                conn.open_only(GET_SESSIONS)
        conns[-1].open_only(GET_SESSIONS)
        assert ended_streams(conns, 1) == [EXHAUSTED]
        # Viewers are not unary calls: they still join.
        assert ViewerStream(ch, pb, [("session-token", "still")]).assignment()[0] == "still"
    finally:
        for conn in conns:
            conn.close()
    # Closing the connections frees every place (the server learns of the
    # closes in its own time: asked until answered).
    deadline = time.monotonic() + 30
    while True:
        try:
            assert len(get_sessions(ch, pb).sessions) == 1
            break
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED and time.monotonic() < deadline


def under_asan() -> bool:
    # An instrumented build keeps freed memory in a quarantine: sizes mean nothing.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# The documented rule: more than this many streams reset before their answer
# within the window closes the connection.
RESETS_ALLOWED = 200
CLOSED_LINE = (r"^closed HTTP/2 connection from 127\.0\.0\.1: more than 200 streams reset before their answer "
               r"within 10 s$")
CONNECT = "/proto.grpc.RemoteViewer/Connect"


def reset_streams(conn, n: int) -> int:
    """Opens and at once resets up to `n` streams (HEADERS then RST_STREAM) on
    `conn`; returns how many were sent before the server closed it."""
    for i in range(n):
        try:
            sid = conn.open_only(GET_SESSIONS)
            conn.reset(sid)
            if i % 64 == 0:
                conn.drain()
        except OSError:  # ConnectionError included
            return i
        if conn.closed:
            return i
    return n


def closed_by_server(conn, timeout: float = 30.0) -> bool:
    """Whether the server ends the connection within `timeout` (what it sends
    before the end is read and dropped)."""
    deadline = time.monotonic() + timeout
    try:
        while not conn.closed and time.monotonic() < deadline:
            if select.select([conn.sock], [], [], deadline - time.monotonic())[0]:
                conn.pump()
    except OSError:
        return True
    return conn.closed


def test_rapid_reset_closes_the_connection_keeps_memory_bounded_and_others_answered(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)  # a normal client, on a connection of its own
    get_sessions(ch, pb)
    before = rss_kib(server)
    peak = before
    sent = cut = 0
    attacker = h2_client.Connection(server.port)
    try:
        # One client, 20,000 streams reset at once, opening a new connection
        # whenever the server closes one.
        while sent < 20_000:
            n = reset_streams(attacker, 1000)
            sent += n
            if n < 1000 or closed_by_server(attacker, timeout=0):
                cut += 1
                attacker.close()
                attacker = h2_client.Connection(server.port)
            # The normal client is answered meanwhile, never refused
            # (RESOURCE_EXHAUSTED would raise here).
            assert get_sessions(ch, pb) is not None
            peak = max(peak, rss_kib(server))
    finally:
        attacker.close()
    print(f"rapid reset: {sent} streams, {cut} connections closed, resident memory {before / 1024:.0f} MiB "
          f"before, {peak / 1024:.0f} MiB at most during")
    assert cut >= 1, "a connection resetting streams this fast is closed"
    server.wait_for(CLOSED_LINE, stream="stderr")
    assert get_sessions(ch, pb) is not None
    if under_asan():
        return
    # The peak depends on how far grpc++ reads ahead of the calls it has
    # handed over before a connection is closed, which a loaded machine
    # stretches (usually +30 to +45 MiB here, once in a while about twice
    # that); without the rule it was above +1 GiB. The bound leaves room for
    # the scheduler, not for a flood that is never stopped.
    assert (peak - before) / 1024 < 192, f"resident memory peaked {(peak - before) / 1024:.0f} MiB above its start"
    # What the burst used is handed back soon after it (asked until so).
    deadline = time.monotonic() + 30
    while (grown := (rss_kib(server) - before) / 1024) >= 32:
        assert time.monotonic() < deadline, f"resident memory stays {grown:.0f} MiB above its start"
        get_sessions(ch, pb)


def test_streams_reset_slowly_or_after_their_answer_leave_the_connection_open(start_server, pb):
    server = start_server()
    conn = h2_client.Connection(server.port)
    try:
        # As many early resets as the rule allows.
        assert reset_streams(conn, RESETS_ALLOWED) == RESETS_ALLOWED
        # Viewers that got their first update and are then reset (a dashboard
        # closing its views) do not count, however many.
        viewers = [conn.start(CONNECT, metadata=[("session-token", "dash")], end=True)
                   for _ in range(2 * RESETS_ALLOWED)]
        deadline = time.monotonic() + 60
        while not all(conn.streams[sid]["data"] for sid in viewers):
            assert time.monotonic() < deadline, "every viewer gets its assignment"
            conn.pump()
        for sid in viewers:
            conn.reset(sid)
        status, message, _ = conn.unary(GET_SESSIONS)
        assert (status, message) == (OK, ""), "the connection still serves calls"
        assert not closed_by_server(conn, timeout=1)
    finally:
        conn.close()
    assert not any(re.match(CLOSED_LINE, line) for line in server.stderr_lines)


def test_http2_connections_count_under_the_per_address_cap(start_server, channel_to, pb):
    server = start_server()
    per_address = 256  # the documented cap per client address
    held = []
    try:
        for _ in range(per_address):
            conn = h2_client.Connection(server.port)
            conn.pump()  # the server's SETTINGS: grpc++ has the connection
            assert not conn.closed
            held.append(conn)
        extra = h2_client.Connection(server.port)
        assert closed_by_server(extra), "a connection beyond the cap is closed"
        extra.close()
        # Closing one gives its place back (once the server has seen the
        # close: tried until a new one stays).
        held.pop().close()
        deadline = time.monotonic() + 30
        while True:
            conn = h2_client.Connection(server.port)
            try:
                conn.pump()
            except OSError:
                conn.closed = True
            if not conn.closed:
                break
            conn.close()
            assert time.monotonic() < deadline, "the place of a closed connection is given back"
        held.append(conn)
        status, message, _ = conn.unary(GET_SESSIONS)
        assert (status, message) == (OK, "")
    finally:
        for conn in held:
            conn.close()
