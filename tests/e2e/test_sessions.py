"""Sessions, viewers and the controller's session queries, end to end with
the real Python gRPC client."""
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


def test_limits(start_server, channel_to, pb):
    server = start_server(max_sessions=1, max_viewers=1)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb).assignment()
    refused = ViewerStream(ch, pb)
    err = refused.wait_end()
    assert err.code() == grpc.StatusCode.UNAVAILABLE
    assert err.details() == "maximum number of sessions (1) exceeded"
    # A client-chosen token still creates its session.
    assert ViewerStream(ch, pb, [("session-token", "mine")]).assignment() == ("mine", "1")
    err = ViewerStream(ch, pb, [("session-token", token)]).wait_end()
    assert err.code() == grpc.StatusCode.UNAVAILABLE
    assert err.details() == "maximum number of viewers (1) exceeded"
    # The limit applies only to assigned ids.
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
