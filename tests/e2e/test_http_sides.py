"""The HTTP/1.1 sides of a running server: the file port's caching and
precompressed answers, the gRPC-Web origin policy, requests a proxy could read
differently, connection caps per address, stalled downloads and the
descriptor limit."""
import gzip
import http.client
import os
import pathlib
import resource
import select
import shutil
import socket
import subprocess
import sys
import time

import pytest
from fixtures_server import BUILD_PYTHON

ROOT = pathlib.Path(__file__).resolve().parents[2]


def raw_exchange(port: int, request: bytes, source: str = "127.0.0.1", timeout: float = 20.0) -> bytes:
    """Sends `request` and returns every byte until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(request)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            pass  # closed with our request unread: a reset instead of an end
        return out


@pytest.fixture
def page(tmp_path):
    """A built page: index.html and a content-hashed script, with the build's
    precompressed copies beside them."""
    www = tmp_path / "www"
    (www / "assets").mkdir(parents=True)
    (www / "index.html").write_text("<!doctype html><title>show</title>" + "<p>lights</p>" * 100)
    (www / "assets" / "index-BcD3fG7h.js").write_text("console.log('beat');" * 100)
    if shutil.which("node"):
        subprocess.run(["node", str(ROOT / "www" / "scripts" / "precompress.mjs"), str(www)], check=True,
                       capture_output=True)
    return www


def test_file_port_answers_head_validators_caching_and_gzip(start_server, page):
    if not (page / "index.html.gz").exists():
        pytest.skip("node is needed for the build's precompression step")
    server = start_server(frontend_dir=str(page))
    conn = http.client.HTTPConnection("127.0.0.1", server.frontend_port, timeout=20)
    conn.request("GET", "/")
    plain = conn.getresponse()
    body = plain.read()
    assert plain.status == 200 and body == (page / "index.html").read_bytes()
    assert plain.getheader("Cache-Control") == "no-cache"
    assert plain.getheader("Vary") == "Accept-Encoding"
    assert plain.getheader("Date") and plain.getheader("Last-Modified")
    etag = plain.getheader("ETag")
    assert etag.startswith('"') and etag.endswith('"')

    # HEAD: the same head, no body; the connection goes on after it.
    conn.request("HEAD", "/")
    head = conn.getresponse()
    assert head.status == 200 and head.read() == b""
    assert head.getheader("Content-Length") == str(len(body)) and head.getheader("ETag") == etag

    conn.request("GET", "/", headers={"If-None-Match": etag})
    cached = conn.getresponse()
    assert cached.status == 304 and cached.read() == b""

    conn.request("GET", "/assets/index-BcD3fG7h.js", headers={"Accept-Encoding": "gzip"})
    packed = conn.getresponse()
    data = packed.read()
    assert packed.status == 200 and packed.getheader("Content-Encoding") == "gzip"
    assert gzip.decompress(data) == (page / "assets" / "index-BcD3fG7h.js").read_bytes()
    assert packed.getheader("Cache-Control") == "public, max-age=31536000, immutable"
    assert packed.getheader("ETag") not in (etag, None)
    conn.close()


def preflight(port: int, origin: str, host: str = "127.0.0.1") -> tuple[int, dict]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("OPTIONS", "/proto.grpc.RemoteController/GetSessions",
                 headers={"Host": host, "Origin": origin, "Access-Control-Request-Method": "POST",
                          "Access-Control-Request-Headers": "content-type,x-grpc-web"})
    res = conn.getresponse()
    res.read()
    conn.close()
    return res.status, {k.lower(): v for k, v in res.getheaders()}


def test_grpc_web_allows_the_pages_own_origins_and_listed_ones(start_server):
    server = start_server(cors_origins=["https://dash.example"])
    own = f"http://127.0.0.1:{server.frontend_port}"
    by_name = f"http://show.lan:{server.frontend_port}"
    cases = [
        (own, "127.0.0.1", True),
        (f"http://localhost:{server.frontend_port}", "127.0.0.1", True),
        (by_name, f"show.lan:{server.port}", True),  # the name the page was reached by
        (by_name, "127.0.0.1", False),
        (f"http://127.0.0.1:{server.port}", "127.0.0.1", False),  # not the page's port
        ("https://dash.example", "127.0.0.1", True),
        ("http://evil.example", "127.0.0.1", False),
        ("null", "127.0.0.1", False),
    ]
    for origin, host, allowed in cases:
        status, headers = preflight(server.port, origin, host)
        assert "access-control-allow-credentials" not in headers, origin
        if allowed:
            assert status == 204 and headers.get("access-control-allow-origin") == origin, origin
        else:
            assert status == 403 and "access-control-allow-origin" not in headers, origin


def test_an_open_policy_is_one_option_away(start_server):
    server = start_server(cors_origins=["*"])
    status, headers = preflight(server.port, "http://evil.example")
    assert status == 204 and headers["access-control-allow-origin"] == "http://evil.example"
    assert "access-control-allow-credentials" not in headers


def test_cors_origins_must_be_origins():
    bad = [["show.lan"], ["http://a/path"], "http://a", [1], ["null"]]
    r = subprocess.run(
        [sys.executable, "-c",
         "import vantro\n"
         f"for value in {bad!r}:\n"
         "    try:\n        vantro.Server.with_options(cors_origins=value); print('accepted', value)\n"
         "    except ValueError as e:\n        print('ValueError', e)\n"
         "vantro.Server.with_options(cors_origins=['*', 'https://dash.example:8443', 'http://[::1]:8888/'])\n"
         "print(vantro.Server.defaults()['cors_origins'])\n"],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=str(BUILD_PYTHON)))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(bad) + 1
    assert all(l.startswith("ValueError invalid value for cors_origins") for l in lines[:-1]), lines
    assert lines[-1] == "[]"


@pytest.mark.parametrize("request_bytes", [
    b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
    b"GET / HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
], ids=["obs-fold", "no Host", "two Hosts", "unknown coding"])
def test_both_ports_refuse_what_a_proxy_could_read_differently(start_server, request_bytes):
    server = start_server()
    for port in (server.port, server.frontend_port):
        answer = raw_exchange(port, request_bytes)  # returns once the server has closed
        assert answer.startswith(b"HTTP/1.1 400 "), (port, answer[:80])


def test_one_address_cannot_take_every_connection(start_server, channel_to, pb):
    """256 connections per address: the 257th from the same address is closed
    on arrival while another address is served on both ports."""
    server = start_server()
    held = []
    try:
        for port in (server.frontend_port, server.port):
            for _ in range(256):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=20,
                                                     source_address=("127.0.0.2", 0)))
            # Accepted in order: by the time this one is, the 256 above hold their places.
            assert raw_exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", source="127.0.0.2") == b""
        conn = http.client.HTTPConnection("127.0.0.1", server.frontend_port, timeout=20)
        conn.request("GET", "/")
        assert conn.getresponse().status == 404  # served (the folder is empty)
        conn.close()
        stub = pb.remote_grpc.RemoteControllerStub(channel_to(server))
        stub.GetSessions(pb.remote.GetSessionsRequest(), timeout=20)
    finally:
        for s in held:
            s.close()


def stalled_download(port: int, path: str) -> socket.socket:
    """A client from 127.0.0.2 that asks for `path` and never reads: a small
    receive buffer, and a small segment size so the server's send buffer
    stays small too."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.bind(("127.0.0.2", 0))
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return s


def test_stalled_downloads_are_let_go_and_leave_both_ports_answering(start_server, channel_to, pb, tmp_path):
    """300 downloads from one address that never read: the address's 256
    places fill, other clients are served on both ports meanwhile, and every
    stalled download is closed once its write has waited 20 s (the server
    gives its descriptors back)."""
    www = tmp_path / "www"
    www.mkdir()
    (www / "big.bin").write_bytes(os.urandom(4 << 20))
    server = start_server(frontend_dir=str(www))
    stub = pb.remote_grpc.RemoteControllerStub(channel_to(server))
    stub.GetSessions(pb.remote.GetSessionsRequest(), timeout=20)  # its connection stays
    idle_fds = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
    stalled = [stalled_download(server.frontend_port, "/big.bin") for _ in range(300)]
    try:
        conn = http.client.HTTPConnection("127.0.0.1", server.frontend_port, timeout=20)
        conn.request("GET", "/big.bin")
        answer = conn.getresponse()
        assert answer.status == 200 and len(answer.read()) == 4 << 20
        conn.close()
        stub.GetSessions(pb.remote.GetSessionsRequest(), timeout=20)
        plain = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert plain.startswith(b"HTTP/1.1 "), plain[:80]

        # Closed by the server: a reset or an end, seen without reading (a
        # read would let the download go on).
        waiting = select.poll()
        for s in stalled:
            waiting.register(s, select.POLLRDHUP)
        open_ = {s.fileno() for s in stalled}
        deadline = time.monotonic() + 300
        while open_ and time.monotonic() < deadline:
            for fd, _ in waiting.poll(1000):
                open_.discard(fd)
                waiting.unregister(fd)
        assert not open_, f"{len(open_)} stalled downloads still open"
    finally:
        for s in stalled:
            s.close()
    # Its descriptors are given back (closing ours lets the last ones go).
    deadline = time.monotonic() + 60
    while len(os.listdir(f"/proc/{server.proc.pid}/fd")) > idle_fds and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(os.listdir(f"/proc/{server.proc.pid}/fd")) <= idle_fds


def test_descriptor_limit_is_raised_to_the_hard_limit(start_server):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard <= 1024:
        pytest.skip("the hard limit leaves nothing to raise")
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))  # the child inherits it
    try:
        server = start_server()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    limits = pathlib.Path(f"/proc/{server.proc.pid}/limits").read_text()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)], line
