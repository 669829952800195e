"""Fixtures: the server in a process of its own, and gRPC stubs generated
from the project's proto files (the test process holds the client)."""
import os
import pathlib
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("VANTRO_PYTHON_DIR", ROOT / "build" / "python"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """Generated modules: pb.remote (proto.grpc) and pb.remote_grpc."""
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("stubs")
    args = ["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}", f"--grpc_python_out={out}",
            str(ROOT / "proto" / "remote.proto"), str(ROOT / "proto" / "audio_analysis.proto")]
    import grpc_tools

    args.insert(1, f"-I{pathlib.Path(grpc_tools.__file__).parent / '_proto'}")
    assert protoc.main(args) == 0
    sys.path.insert(0, str(out))
    import audio_analysis_pb2
    import remote_pb2
    import remote_pb2_grpc

    class Modules:
        remote = remote_pb2
        remote_grpc = remote_pb2_grpc
        analysis = audio_analysis_pb2

    return Modules


class ServerProcess:
    """A running server host; console lines are collected as they come."""

    def __init__(self, options: dict, env: dict | None = None, cwd: str | None = None):
        import json

        self.options = options
        self.port = options.get("port", 9000)
        self.frontend_port = options.get("frontend_port", 8888)
        self.address = f"127.0.0.1:{self.port}"
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = str(BUILD_PYTHON)
        full_env["PYTHONUNBUFFERED"] = "1"
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).with_name("server_host.py")), json.dumps(options)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=full_env, cwd=cwd)
        self.stdout_lines: list[str] = []
        self.stderr_lines: list[str] = []
        self._events: queue.Queue = queue.Queue()
        self._cond = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.stdout_lines), (self.proc.stderr, self.stderr_lines)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    def _pump(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern: str, stream: str = "stdout", timeout: float = 20.0, count: int = 1) -> list[str]:
        """Waits until `count` lines of `stream` match `pattern` (a regex); returns them."""
        sink = self.stdout_lines if stream == "stdout" else self.stderr_lines
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in sink if rx.search(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no {count} line(s) matching {pattern!r} on {stream} within {timeout}s; "
                        f"stdout={self.stdout_lines[-30:]} stderr={self.stderr_lines[-30:]}")
                self._cond.wait(left)

    def command(self, cmd: str, timeout: float = 20.0) -> None:
        before = len([l for l in self.stdout_lines if l == f"ok {cmd}"])
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        self.wait_for(f"^ok {cmd}$", timeout=timeout, count=before + 1)

    def wait_listening(self, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError(f"server not listening; stderr={self.stderr_lines}")

    def close(self, timeout: float = 20.0) -> int:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("exit\n")
                self.proc.stdin.flush()
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("server process did not exit")
        return self.proc.returncode


# The serial devices the server accepts by default, and the pseudo-terminals
# the tests' LED devices live on (the emulator's link in a vantro-led-*
# folder, the simulated board's terminal itself).
DEFAULT_SERIAL_PORTS = ["/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/serial/by-id/*"]
TEST_SERIAL_PORTS = DEFAULT_SERIAL_PORTS + ["/dev/pts/*", f"{tempfile.gettempdir()}/vantro-led-*/tty"]


@pytest.fixture
def start_server(tmp_path):
    """start_server(**options) -> ServerProcess bound to 127.0.0.1 on free ports."""
    started: list[ServerProcess] = []

    def start(env: dict | None = None, cwd: str | None = None, wait: bool = True, **options) -> ServerProcess:
        options.setdefault("host", "127.0.0.1")
        options.setdefault("port", free_port())
        options.setdefault("frontend_port", free_port())
        options.setdefault("frontend_dir", str(tmp_path / "www"))
        options.setdefault("serial_ports", TEST_SERIAL_PORTS)
        server = ServerProcess(options, env=env, cwd=cwd)
        started.append(server)
        server.wait_for("^ok start$")
        if wait:
            server.wait_listening()
        return server

    yield start
    for server in started:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()


@pytest.fixture
def channel_to():
    """channel_to(server) -> grpc.Channel, closed after the test."""
    import grpc

    channels = []

    def make(server):
        ch = grpc.insecure_channel(server.address)
        channels.append(ch)
        return ch

    yield make
    for ch in channels:
        ch.close()
