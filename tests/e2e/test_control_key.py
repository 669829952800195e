"""The control key: with one set, every controller call (session listing
included) needs "authorization: Bearer KEY", over gRPC and gRPC-Web alike;
viewers join without it."""
import grpc
import pytest

import grpc_web_client
from controller_client import Controller
from viewer_client import ViewerStream

KEY = "k3y_-.~Z9abcdefghijklmnopqrstuv"
MISSING = ("missing control key: this server lets only callers with its control key control sessions "
           '(send "authorization: Bearer <key>" metadata; the key is in the address the server printed at '
           "start, after #key=)")
WRONG = "wrong control key"
C = "/proto.grpc.RemoteController/"


def controller_methods(pb):
    service = pb.remote.DESCRIPTOR.services_by_name["RemoteController"]
    return [(m.name, m.server_streaming) for m in service.methods]


def raw_call(ch, name, streaming, metadata, body=b""):
    """Calls a controller method with raw request bytes; returns the status
    code and details (OK when the call succeeded)."""
    try:
        if streaming:
            for _ in ch.unary_stream(C + name)(body, metadata=metadata, timeout=20):
                pass
        else:
            ch.unary_unary(C + name)(body, metadata=metadata, timeout=20)
    except grpc.RpcError as e:
        return e.code(), e.details()
    return grpc.StatusCode.OK, ""


BAD_CREDENTIALS = [
    ([], MISSING),
    ([("authorization", "Bearer wrong")], WRONG),
    ([("authorization", "Bearer " + KEY[:-1])], WRONG),       # a prefix of the key
    ([("authorization", "Bearer " + KEY + "x")], WRONG),      # the key and more
    ([("authorization", KEY)], WRONG),                        # no scheme
    ([("authorization", "Basic " + KEY)], WRONG),
    ([("authorization", "Bearer")], WRONG),
    ([("x-control-key", KEY)], MISSING),                     # another header is no key
]


def test_every_controller_call_needs_the_key_over_grpc(start_server, channel_to, pb):
    server = start_server(control_key=KEY)
    ch = channel_to(server)
    methods = controller_methods(pb)
    assert {"GetSessions", "AddAudioInputStream", "ConnectLightsToAudioAnalyzer", "Connect"} <= {m for m, _ in methods}
    for name, streaming in methods:
        for metadata, message in BAD_CREDENTIALS:
            assert raw_call(ch, name, streaming, metadata) == (grpc.StatusCode.UNAUTHENTICATED, message), \
                (name, metadata)
        # Refused before the request is read: a body that does not decode
        # changes nothing.
        assert raw_call(ch, name, streaming, [], body=b"\xff\xff") == (grpc.StatusCode.UNAUTHENTICATED, MISSING)
        # With the key the call runs (whatever it then says of its empty request).
        for scheme in ("Bearer", "bearer", "BEARER"):
            code, _ = raw_call(ch, name, streaming, [("authorization", f"{scheme} {KEY}")])
            assert code != grpc.StatusCode.UNAUTHENTICATED, (name, scheme)

    # Viewers need no key; the controller with the key drives their session.
    viewer = ViewerStream(ch, pb, [("session-token", "show")])
    token, viewer_id = viewer.assignment()
    ctl = Controller(ch, pb, token)
    ctl.md = ctl.md + [("authorization", "Bearer " + KEY)]
    sessions = ctl.call("GetSessions", pb.remote.GetSessionsRequest(), pb.remote.Sessions)
    assert [s.token.token for s in sessions.sessions] == ["show"]
    # A wrong value beside the right one does not lock the caller out.
    both = ctl.md + [("authorization", "Bearer wrong")]
    assert ctl.call("GetSessions", pb.remote.GetSessionsRequest(), pb.remote.Sessions, md=both) == sessions

    every_line = server.stdout_lines + server.stderr_lines
    assert not any(KEY in line for line in every_line), "the key is never printed"


def test_the_key_passes_through_grpc_web(start_server, channel_to, pb):
    server = start_server(control_key=KEY)
    ViewerStream(channel_to(server), pb, [("session-token", "web")]).assignment()
    request = pb.remote.GetSessionsRequest().SerializeToString()
    path = C + "GetSessions"
    for metadata, message in BAD_CREDENTIALS:
        code, details, messages = grpc_web_client.call(server.port, path, request, metadata)
        assert (code, details, messages) == (grpc.StatusCode.UNAUTHENTICATED.value[0], message, []), metadata
    code, details, messages = grpc_web_client.call(server.port, path, request, [("Authorization", "Bearer " + KEY)])
    assert (code, details) == (0, "")
    assert [s.token.token for s in pb.remote.Sessions.FromString(messages[0]).sessions] == ["web"]


def test_without_a_key_nothing_is_asked(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    for metadata in ([], [("authorization", "Bearer anything")]):
        assert raw_call(ch, "GetSessions", False, metadata) == (grpc.StatusCode.OK, "")


@pytest.mark.parametrize("value", ["", "two words", "tab\there", "caf\u00e9", 42, b"bytes"])
def test_a_control_key_must_be_visible_ascii_and_is_never_echoed(value):
    import os
    import subprocess
    import sys

    from fixtures_server import BUILD_PYTHON

    code = ("import vantro\n"
            f"try:\n    vantro.Server.with_options(control_key={value!r})\n"
            "except ValueError as e:\n    print('ValueError', e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": str(BUILD_PYTHON)}, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == ("ValueError invalid value for control_key: use a str of visible ASCII characters, "
                                "no spaces")
