"""Sessions, viewers and the controller's session queries, end to end with
the real Python gRPC client."""
import os
import re
import socket
import threading
import time

import grpc
import pytest

from viewer_client import ViewerStream, unary

V = "/proto.grpc.RemoteViewer/"
C = "/proto.grpc.RemoteController/"


def disconnect(ch, pb, token, iid):
    return unary(ch, pb, V + "Disconnect", pb.remote.ViewerDisconnectRequest(), pb.remote.Empty,
                 metadata=[("session-token", token), ("instance-id", iid)])


def sessions(ch, pb):
    return unary(ch, pb, C + "GetSessions", pb.remote.GetSessionsRequest(), pb.remote.Sessions).sessions


def test_ids_tokens_heartbeats_and_disconnect(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.3)
    ch = channel_to(server)
    first = ViewerStream(ch, pb)
    token, iid = first.assignment()
    assert re.fullmatch("[a-z]{4}", token) and iid == "1"
    server.wait_for("^there are 0 sessions$")
    second = ViewerStream(ch, pb, [("session-token", token)])
    assert second.assignment() == (token, "2")
    server.wait_for(f'^session "{token}" has 1 viewers$')

    seqs = [first.next_of("heartbeat").seq for _ in range(3)]
    assert seqs == [0, 1, 2]

    disconnect(ch, pb, token, "1")
    server.wait_for(f'^\\[viewer\\] disconnect: "{token}" "1"$')
    with pytest.raises(grpc.RpcError) as err:
        disconnect(ch, pb, token, "1")
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == 'viewer instance "1" does not exist'
    with pytest.raises(grpc.RpcError) as err:
        disconnect(ch, pb, "zzzz-unknown", "1")
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == 'session "zzzz-unknown" does not exist'

    third = ViewerStream(ch, pb, [("session-token", token)])
    assert third.assignment() == (token, "1")
    # The disconnected viewer's stream keeps its heartbeats until it goes.
    first.next_of("heartbeat")


def test_session_listing_and_controller_calls(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.2)
    ch = channel_to(server)
    assert list(sessions(ch, pb)) == []
    before = time.time()
    viewer = ViewerStream(ch, pb, [("session-token", "Mixed Case!"), ("instance-id", "007")])
    assert viewer.assignment() == ("Mixed Case!", "007")
    viewer.next_of("heartbeat")
    # Controller Connect: ends at once with OK and no message; registers nothing.
    ctl = ch.unary_stream(C + "Connect", request_serializer=pb.remote.ControllerConnectRequest.SerializeToString,
                          response_deserializer=pb.remote.ControllerUpdate.FromString)
    call = ctl(pb.remote.ControllerConnectRequest(), timeout=10)
    assert list(call) == []
    assert call.code() == grpc.StatusCode.OK
    unary(ch, pb, C + "Disconnect", pb.remote.ControllerDisconnectRequest(), pb.remote.Empty,
          metadata=[("session-token", "nope"), ("instance-id", "x")])
    with pytest.raises(grpc.RpcError) as err:
        unary(ch, pb, C + "Disconnect", pb.remote.ControllerDisconnectRequest(), pb.remote.Empty)
    assert err.value.code() == grpc.StatusCode.INVALID_ARGUMENT

    listed = {s.token.token: s for s in sessions(ch, pb)}
    s = listed["Mixed Case!"]
    assert list(s.controllers) == []
    assert abs(s.created_at.seconds - before) < 30
    [v] = s.viewers
    assert v.info.instance_id.id == "007" and v.info.session_token.token == "Mixed Case!"
    assert v.info.status == pb.remote.CONNECTED and v.info.HasField("connected_since")


def test_limits_apply_to_every_new_session_and_viewer(start_server, channel_to, pb):
    server = start_server(max_sessions=1, max_viewers=1, heartbeat_interval=0.3)
    ch = channel_to(server)
    first = ViewerStream(ch, pb)
    token, iid = first.assignment()

    def refused(metadata):
        err = ViewerStream(ch, pb, metadata).wait_end()
        assert err is not None, metadata
        assert err.code() == grpc.StatusCode.UNAVAILABLE, metadata
        return err.details()

    sessions_full = "maximum number of sessions (1) exceeded"
    viewers_full = "maximum number of viewers (1) exceeded"
    # New sessions, whether the server or the client names them.
    assert refused([]) == sessions_full
    assert refused([("session-token", "mine")]) == sessions_full
    assert refused([("session-token", "mine"), ("instance-id", "1")]) == sessions_full
    # New viewers of the existing session, whether the server or the client
    # chooses the id.
    assert refused([("session-token", token)]) == viewers_full
    assert refused([("session-token", token), ("instance-id", "9")]) == viewers_full
    assert [s.token.token for s in sessions(ch, pb)] == [token]
    [listed] = sessions(ch, pb)
    assert [v.info.instance_id.id for v in listed.viewers] == [iid]

    # Reconnecting an existing viewer is not a new one.
    again = ViewerStream(ch, pb, [("session-token", token), ("instance-id", iid)])
    server.wait_for(f'^instance "{iid}" in session "{token}" reconnected$')
    assert again.next(5).WhichOneof("update") == "heartbeat"

    # Room freed by a disconnect is room for a client-chosen id.
    disconnect(ch, pb, token, iid)
    assert ViewerStream(ch, pb, [("session-token", token), ("instance-id", "9")]).assignment() == (token, "9")


def test_reconnected_stream_opens_at_once(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=3.0)
    ch = channel_to(server)
    token, iid = ViewerStream(ch, pb, [("session-token", "open")]).assignment()
    started = time.monotonic()
    new = ViewerStream(channel_to(server), pb, [("session-token", token), ("instance-id", iid)])
    new.call.initial_metadata()  # the headers, without waiting for the next heartbeat
    assert time.monotonic() - started < 1.5


def test_reconnection_continues_heartbeats(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.2)
    ch = channel_to(server)
    old = ViewerStream(ch, pb, [("session-token", "reco")])
    token, iid = old.assignment()
    last = old.next_of("heartbeat").seq
    new = ViewerStream(channel_to(server), pb, [("session-token", token), ("instance-id", iid)])
    server.wait_for(f'^instance "{iid}" in session "{token}" reconnected$')
    server.wait_for("^exiting$")
    first_new = new.next(5)
    assert first_new.WhichOneof("update") == "heartbeat"  # no new assignment
    assert first_new.heartbeat.seq > last
    assert new.next_of("heartbeat").seq == first_new.heartbeat.seq + 1
    assert old.wait_end() is None  # the old stream ended normally


def test_vanished_viewer_is_marked_and_removed(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.2, viewer_timeout=1)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "gone")])
    token, iid = viewer.assignment()
    viewer.next_of("heartbeat")
    viewer.cancel()
    who = f'"{token}" "{iid}"'

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        [s] = [s for s in sessions(ch, pb) if s.token.token == token]
        if s.viewers and s.viewers[0].info.status == pb.remote.NOT_CONNECTED:
            assert not s.viewers[0].info.HasField("connected_since")
            break
        time.sleep(0.05)
    else:
        pytest.fail("viewer never became NOT_CONNECTED")
    server.wait_for(f"^can no longer send to {who}$", stream="stderr")
    server.wait_for(f"^removed {who}$", stream="stderr")
    [s] = [s for s in sessions(ch, pb) if s.token.token == token]
    assert list(s.viewers) == []  # the session itself stays


def test_disconnected_then_vanished_viewer_reports_failed_removal(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.2, viewer_timeout=1)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "dd")])
    token, iid = viewer.assignment()
    disconnect(ch, pb, token, iid)
    # A newer viewer under the same id must survive the old forwarder's give-up.
    newer = ViewerStream(channel_to(server), pb, [("session-token", token), ("instance-id", iid)])
    assert newer.assignment() == (token, iid)
    viewer.cancel()
    server.wait_for(f'^failed to remove "{token}" "{iid}"$', stream="stderr", timeout=15)
    newer.next_of("heartbeat")
    [s] = [s for s in sessions(ch, pb) if s.token.token == token]
    assert [v.info.instance_id.id for v in s.viewers] == [iid]


def test_concurrent_new_viewers_get_distinct_ids(start_server, channel_to, pb):
    server = start_server()
    channels = [channel_to(server) for _ in range(4)]
    viewers = [ViewerStream(channels[i % 4], pb, [("session-token", "busy")]) for i in range(40)]
    ids = [v.assignment()[1] for v in viewers]
    assert sorted(ids, key=int) == [str(i) for i in range(1, 41)]


def test_stop_ends_forwarders_and_streams(start_server, channel_to, pb):
    server = start_server(heartbeat_interval=0.2)
    ch = channel_to(server)
    viewers = [ViewerStream(ch, pb, [("session-token", "stop")]) for _ in range(3)]
    for v in viewers:
        v.assignment()
    started = time.monotonic()
    server.command("stop")
    server.wait_for("^shutdown from open connection$", count=3)
    for v in viewers:
        err = v.wait_end(timeout=15)
        assert err is not None and err.code() == grpc.StatusCode.UNAVAILABLE
    assert time.monotonic() - started < 12
    time.sleep(0.5)
    assert len([l for l in server.stdout_lines if l == "shutdown from open connection"]) == 3
    assert server.close() == 0


def test_reconnection_while_old_connection_hangs_half_open(start_server, channel_to, pb):
    """The old stream's client stops reading (no window updates): sends to it
    back up. A reconnection must still complete at once."""
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings

    server = start_server(heartbeat_interval=0.001, viewer_timeout=600)
    sock = socket.create_connection(("127.0.0.1", server.port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", V + "Connect"),
                          (":authority", server.address), ("content-type", "application/grpc"),
                          ("te", "trailers"), ("session-token", "half"), ("instance-id", "1")])
    conn.send_data(1, b"\x00\x00\x00\x00\x00", end_stream=True)
    sock.sendall(conn.data_to_send())
    server.wait_for('^instance "1" in session "half" connected$')
    # The window is closed: the forwarder's send to this stream stays
    # pending, and the client never reads again (it is asleep).
    time.sleep(1)

    ch = channel_to(server)
    started = time.monotonic()
    new = ViewerStream(ch, pb, [("session-token", "half"), ("instance-id", "1")])
    server.wait_for('^instance "1" in session "half" reconnected$', timeout=5)
    new.next_of("heartbeat", timeout=5)
    assert time.monotonic() - started < 5
    # Other session calls are not held up either.
    assert any(s.token.token == "half" for s in sessions(ch, pb))
    sock.close()


def h2_zero_window_viewer(server, token, iid):
    """A viewer Connect over raw HTTP/2 whose client grants no flow-control
    window: it answers pings and settings (the connection stays healthy) but
    never takes a byte of the stream. Returns the socket and an event set
    when the server ends the stream (trailers or a reset)."""
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings

    sock = socket.create_connection(("127.0.0.1", server.port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", V + "Connect"),
                          (":authority", server.address), ("content-type", "application/grpc"),
                          ("te", "trailers"), ("session-token", token), ("instance-id", iid)])
    conn.send_data(1, b"\x00\x00\x00\x00\x00", end_stream=True)
    sock.sendall(conn.data_to_send())
    ended = threading.Event()

    def keep_alive():
        try:
            while data := sock.recv(65536):
                for event in conn.receive_data(data):
                    if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == 1:
                        ended.set()
                sock.sendall(conn.data_to_send())
        except OSError:
            pass

    threading.Thread(target=keep_alive, daemon=True).start()
    return sock, ended


def grpc_web_sleeping_viewer(server, token, iid):
    """A viewer Connect over gRPC-Web (HTTP/1.1) from a client with a small
    receive buffer that never reads."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # A small segment size keeps the server's send buffer small too (the
    # kernel sizes it from the segment size: on loopback, megabytes).
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.connect(("127.0.0.1", server.port))
    body = b"\x00\x00\x00\x00\x00"
    sock.sendall((f"POST {V}Connect HTTP/1.1\r\nHost: test\r\nContent-Type: application/grpc-web+proto\r\n"
                  f"X-Grpc-Web: 1\r\nsession-token: {token}\r\ninstance-id: {iid}\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
    return sock, None


# A closed HTTP/2 window stops the first send. Over HTTP/1.1 the kernel's
# buffers take what the client does not read (the sending side grows its
# buffer to hundreds of kilobytes on loopback), so heartbeats come very fast
# there: the server's sends stop being accepted within a minute or so.
@pytest.mark.parametrize("open_viewer, heartbeat_interval",
                         [(h2_zero_window_viewer, 0.05), (grpc_web_sleeping_viewer, 0.0002)],
                         ids=["http2-zero-window", "grpc-web-not-reading"])
def test_viewer_that_stops_reading_times_out(start_server, channel_to, pb, open_viewer, heartbeat_interval):
    server = start_server(heartbeat_interval=heartbeat_interval, viewer_timeout=2)
    ch = channel_to(server)
    token = "sleepy"
    reading = ViewerStream(ch, pb, [("session-token", token), ("instance-id", "awake")])
    reading.assignment()
    sock, stream_ended = open_viewer(server, token, "asleep")
    try:
        server.wait_for(f'^instance "asleep" in session "{token}" connected$')

        def viewers():
            [s] = [s for s in sessions(ch, pb) if s.token.token == token]
            return sorted(v.info.instance_id.id for v in s.viewers)

        assert viewers() == ["asleep", "awake"]
        who = f'"{token}" "asleep"'
        # The connection stays open and the client silent: only the time-out
        # can end it.
        server.wait_for(f"^can no longer send to {who}$", stream="stderr", timeout=600)
        server.wait_for(f"^removed {who}$", stream="stderr")
        assert viewers() == ["awake"]
        if stream_ended is not None:
            # The server let the stream go rather than keeping it half-used.
            assert stream_ended.wait(20), "the stream never ended"
        # The viewer that reads is not touched.
        reading.next_of("heartbeat")
        assert not reading.ended.is_set()
        assert not [l for l in server.stderr_lines if "awake" in l]
    finally:
        sock.close()


class GrpcWebCall:
    """One gRPC-Web call over a raw HTTP/1.1 socket, read on a thread until
    the server closes the connection; `ended` is set then."""

    def __init__(self, port, method, message=b"", metadata=()):
        import struct

        self.sock = socket.create_connection(("127.0.0.1", port))
        body = b"\x00" + struct.pack(">I", len(message)) + message
        head = (f"POST {method} HTTP/1.1\r\nHost: test\r\nContent-Type: application/grpc-web+proto\r\n"
                f"X-Grpc-Web: 1\r\nContent-Length: {len(body)}\r\n")
        head += "".join(f"{k}: {v}\r\n" for k, v in metadata)
        self.sock.sendall(head.encode() + b"\r\n" + body)
        self.raw = b""
        self.first_bytes = threading.Event()
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while data := self.sock.recv(65536):
                self.raw += data
                self.first_bytes.set()
        except OSError:
            pass
        self.ended.set()

    def trailers(self, timeout=20.0) -> dict:
        """The trailer frame of the finished call, as a dict."""
        import urllib.parse

        assert self.ended.wait(timeout), "the call did not end"
        head, _, chunked = self.raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), self.raw[:200]
        body = b""
        while chunked:
            size_line, _, rest = chunked.partition(b"\r\n")
            size = int(size_line, 16)
            body += rest[:size]
            chunked = rest[size + 2:]
            if size == 0:
                break
        at = 0
        while at + 5 <= len(body):
            flag, length = body[at], int.from_bytes(body[at + 1:at + 5], "big")
            payload = body[at + 5:at + 5 + length]
            at += 5 + length
            if flag & 0x80:
                lines = [l.split(":", 1) for l in payload.decode().split("\r\n") if l]
                out = {k.strip().lower(): v.strip() for k, v in lines}
                if "grpc-message" in out:
                    out["grpc-message"] = urllib.parse.unquote(out["grpc-message"])
                return out
        raise AssertionError(f"no trailer frame in {body!r}")

    def close(self):
        self.sock.close()


def test_stop_gives_grpc_web_calls_the_same_grace(start_server, channel_to, pb, sound, tmp_path):
    # A capture device whose open waits until the test lets it go: a named
    # pipe as the file the device reads, so AddAudioInputStream stays in
    # flight until the pipe gets a writer.
    fifo = tmp_path / "capture.fifo"
    os.mkfifo(fifo)
    env = dict(os.environ)
    env.update(sound.write_file_config(tmp_path / "asound-fifo.conf", fifo))
    server = start_server(env=env, heartbeat_interval=0.3)
    ch = channel_to(server)

    h2_viewer = ViewerStream(ch, pb, [("session-token", "grace"), ("instance-id", "h2")])
    h2_viewer.assignment()
    web_viewer = GrpcWebCall(server.port, V + "Connect",
                             metadata=[("session-token", "grace"), ("instance-id", "web")])
    assert web_viewer.first_bytes.wait(10)
    unary_call = GrpcWebCall(server.port, C + "AddAudioInputStream",
                             pb.remote.AddAudioInputStreamRequest().SerializeToString(),
                             metadata=[("session-token", "grace"), ("instance-id", "ctl")])
    server.wait_for('^new input stream: "grace" "ctl"$')

    server.command("stop")
    server.wait_for("^shutdown from open connection$", count=2)
    # The unary call was in flight when the stop came: it still gets its
    # own answer, and meanwhile the viewer streams stay open.
    # The writer stays open to the end: the capture waits for samples
    # instead of reading past the end of its input.
    writer = os.open(fifo, os.O_WRONLY)
    try:
        assert unary_call.trailers()["grpc-status"] == "0"
        assert not web_viewer.ended.is_set() and not h2_viewer.ended.is_set()
        # At the end of the grace both viewer streams end alike.
        web = web_viewer.trailers()
        assert (web["grpc-status"], web.get("grpc-message")) == ("14", "server shutting down")
        err = h2_viewer.wait_end(timeout=20)
        assert err is not None
        assert (err.code(), err.details()) == (grpc.StatusCode.UNAVAILABLE, "server shutting down")
        web_viewer.close()
        unary_call.close()
        server.proc.stdin.write("exit\n")
        server.proc.stdin.flush()
    finally:
        os.close(writer)
    assert server.close() == 0
