"""The module, the server runtime and the call conventions, end to end with
the real Python gRPC client against a server in its own process."""
import os
import socket
import subprocess
import sys

import grpc
import pytest

from fixtures_server import BUILD_PYTHON


def run_python(code: str, timeout: float = 60) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)


def test_module_basics():
    r = run_python(
        "import vantro\n"
        "print(vantro.sum_as_string(1, 2), vantro.sum_as_string(a=5, b=0),"
        " vantro.sum_as_string(18446744073709551615, 1))\n"
        "vantro.Parameterizer(); vantro.Analyzer()\n"
        "for bad in [lambda: vantro.Server(1), lambda: vantro.sum_as_string(-1, 1)]:\n"
        "    try:\n"
        "        bad(); print('accepted')\n"
        "    except TypeError:\n"
        "        print('TypeError')\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["3", "5", "0", "TypeError", "TypeError"]


@pytest.mark.parametrize("option,value", [
    ("port", 0), ("port", 65536), ("frontend_port", -1), ("port", "9000"),
    ("viewer_timeout", 0), ("viewer_timeout", 1.5), ("heartbeat_interval", 0),
    ("heartbeat_interval", -1.0), ("max_sessions", 0), ("max_viewers", -3),
    ("serial_ports", "/dev/ttyUSB*"), ("serial_ports", ["/dev/ttyUSB*", ""]), ("serial_ports", [3]),
    ("session_idle_timeout", 0), ("session_idle_timeout", -5), ("session_idle_timeout", 2e9),
    ("session_idle_timeout", True), ("session_idle_timeout", "300"),
])
def test_with_options_rejects_bad_values(option, value):
    r = run_python(
        "import vantro\n"
        f"try:\n    vantro.Server.with_options(**{{{option!r}: {value!r}}})\n"
        "except ValueError as e:\n    print('ValueError', e)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ValueError") and option in r.stdout and repr(value) in r.stdout


def test_import_starts_nothing_and_exit_is_clean_without_stop(tmp_path):
    # Import alone: no thread besides the main one.
    r = run_python("import threading, os, vantro\nprint(len(os.listdir('/proc/self/task')))")
    assert r.returncode == 0 and r.stdout.strip() == "1", (r.stdout, r.stderr)
    # A serving server left running at exit: the process ends cleanly.
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    r = run_python(
        "import socket, time, vantro\n"
        f"s = vantro.Server.with_options(host='127.0.0.1', port={port}, frontend_port={port}, "
        f"frontend_dir={str(tmp_path)!r})\n"
        "s.start()\n"
        "for _ in range(200):\n"
        "    try:\n"
        f"        socket.create_connection(('127.0.0.1', {port}), timeout=1).close(); break\n"
        "    except OSError:\n"
        "        time.sleep(0.05)\n"
        "print('serving')\n")
    assert r.returncode == 0, r.stderr
    assert "serving" in r.stdout


def test_listening_lines_and_call_conventions(start_server, channel_to, pb):
    server = start_server()
    server.wait_for(f"^grpc listening at 127.0.0.1:{server.port}$")
    server.wait_for(f"^frontend served at 127.0.0.1:{server.frontend_port}$")
    ch = channel_to(server)
    disconnect = ch.unary_unary("/proto.grpc.RemoteViewer/Disconnect",
                                request_serializer=pb.remote.ViewerDisconnectRequest.SerializeToString,
                                response_deserializer=pb.remote.Empty.FromString)
    cases = [
        ([], grpc.StatusCode.INVALID_ARGUMENT, 'missing "session-token" metadata'),
        ([("session-token", "abcd")], grpc.StatusCode.INVALID_ARGUMENT, 'missing "instance-id" metadata'),
        ([("instance-id", "1")], grpc.StatusCode.INVALID_ARGUMENT, 'missing "session-token" metadata'),
    ]
    for metadata, code, message in cases:
        with pytest.raises(grpc.RpcError) as err:
            disconnect(pb.remote.ViewerDisconnectRequest(), metadata=metadata, timeout=10)
        assert err.value.code() == code
        assert err.value.details() == message

    for path in ["/proto.grpc.RemoteViewer/connect", "/proto.grpc.RemoteViewer/Nope",
                 "/proto.grpc.Unknown/Connect", "/proto.grpc.remotecontroller/GetSessions"]:
        call = ch.unary_unary(path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        with pytest.raises(grpc.RpcError) as err:
            call(b"", timeout=10)
        assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED, path


def test_undecodable_request_is_internal(start_server, channel_to):
    server = start_server()
    ch = channel_to(server)
    call = ch.unary_unary("/proto.grpc.RemoteController/AddAudioAnalyzer",
                          request_serializer=lambda b: b, response_deserializer=lambda b: b)
    bodies = [
        b"\x0a\x05\x01",                  # truncated
        b"\x00\x01",                      # field number 0
        b"\x52\x03\x0a\x02\xff\xfe"[:5],  # cut inside a nested message
        b"\x55\x00\x00\x00\x00",          # known field 10 with a foreign wire type
        # bpm{config as a varint}, then spectral{} replacing it: the bad field
        # is gone from the parsed message but was still on the wire
        b"\x0a\x04\x12\x02\x08\x00\x0a\x02\x0a\x00",
    ]
    for body in bodies:
        with pytest.raises(grpc.RpcError) as err:
            call(body, timeout=10)
        assert err.value.code() == grpc.StatusCode.INTERNAL, body
        assert "decode" in err.value.details()


def test_garbage_and_silent_connections_leave_server_serving(start_server, channel_to, pb):
    server = start_server()
    silent = socket.create_connection(("127.0.0.1", server.port))
    garbage = socket.create_connection(("127.0.0.1", server.port))
    garbage.sendall(b"\x00\x01\x02\xffnot a protocol")
    garbage.settimeout(10)
    try:  # closed by the server (reset, since its bytes were never read)
        assert garbage.recv(100) == b""
    except ConnectionResetError:
        pass
    sessions = channel_to(server).unary_unary(
        "/proto.grpc.RemoteController/GetSessions",
        request_serializer=pb.remote.GetSessionsRequest.SerializeToString,
        response_deserializer=pb.remote.Sessions.FromString)
    assert list(sessions(pb.remote.GetSessionsRequest(), timeout=10).sessions) == []
    silent.close()
    garbage.close()


def test_stop_refuses_new_connections_and_process_stays_healthy(start_server, channel_to, pb):
    server = start_server()
    server.command("stop")
    # The gRPC port closes once the shutdown has run.
    import time
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            time.sleep(0.05)
        except ConnectionRefusedError:
            break
    else:
        pytest.fail("gRPC port still accepting after stop")
    server.command("stop")  # a second stop has no further effect
    assert server.proc.poll() is None
    assert server.close() == 0
    assert not [l for l in server.stderr_lines if "failed" in l]


def test_start_twice_keeps_the_first_server(start_server, channel_to, pb):
    server = start_server()
    server.command("start")
    server.wait_for("^failed to run vantro: error binding ", stream="stderr")
    sessions = channel_to(server).unary_unary(
        "/proto.grpc.RemoteController/GetSessions",
        request_serializer=pb.remote.GetSessionsRequest.SerializeToString,
        response_deserializer=pb.remote.Sessions.FromString)
    assert list(sessions(pb.remote.GetSessionsRequest(), timeout=10).sessions) == []
    assert server.close() == 0


@pytest.mark.parametrize("served_first", [True, False], ids=["start-stop-start", "stop-start"])
def test_start_after_stop_raises_and_serves_nothing(start_server, served_first):
    server = start_server(autostart=served_first, wait=served_first)
    server.command("stop")
    server.command("start")
    [raised] = server.wait_for("^raised RuntimeError: ")
    assert "stopped" in raised and "new Server" in raised
    # Nothing was started: no second listening line, the port stays closed.
    assert len([l for l in server.stdout_lines if l.startswith("grpc listening at ")]) == int(served_first)
    import time
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
        except ConnectionRefusedError:
            break
        assert time.monotonic() < deadline, "gRPC port still accepting after stop"
        time.sleep(0.05)
    assert server.proc.poll() is None
    assert server.close() == 0
    assert server.stderr_lines == []


def test_dropping_server_stops_grpc_side(start_server):
    server = start_server()
    server.command("drop")
    server.wait_for("^failed to run vantro: failed to shutdown$", stream="stderr")
    assert server.close() == 0
