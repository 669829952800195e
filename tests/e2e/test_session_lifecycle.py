"""A session's graph described and taken apart, end to end: the fake sound
device, the real gRPC client, an emulated LED controller on a
pseudo-terminal, and the server's own process watched through /proc
(threads, file descriptors including the sound devices' handles, resident
memory)."""
import collections
import os
import pathlib
import re
import shutil
import tempfile
import time

import grpc
import pytest

from controller_client import Controller, expect_status
from viewer_client import ViewerStream

# ----------------------------------------------------------------- helpers


def fd_kinds(pid):
    """The process's open descriptors by kind: a path, or socket / pipe /
    anon_inode:[eventfd]... without the inode numbers."""
    kinds = collections.Counter()
    base = f"/proc/{pid}/fd"
    for fd in os.listdir(base):
        try:
            target = os.readlink(f"{base}/{fd}")
        except FileNotFoundError:  # closed while listing
            continue
        kinds[re.sub(r":\[\d+\]$", "", target)] += 1
    return kinds


# grpc core grows and shrinks pools of its own (timers, executor) with the
# load of calls; they belong to no session.
GRPC_CORE_THREADS = ("default-executo", "resolver-execu", "grpc_global_tim")


def thread_names(pid):
    """The process's threads by name, without grpc core's own pools."""
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except FileNotFoundError:  # ended while listing
            continue
        if name not in GRPC_CORE_THREADS:
            names[name] += 1
    return names


def resources(pid):
    with open(f"/proc/{pid}/status") as f:
        rss_kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return {"threads": thread_names(pid), "fds": fd_kinds(pid), "rss_kb": rss_kb}


# Resident memory may keep what the allocator holds for reuse; what a
# leaked graph holds (sound buffers, analysis windows, channels) is larger.
RSS_SLACK_KB = 16 * 1024
# Under AddressSanitizer freed memory waits in its quarantine (hundreds of
# MiB): there only threads and descriptors are compared.
RSS_COMPARED = "libasan" not in os.environ.get("LD_PRELOAD", "")


def wait_for_resources(pid, baseline, timeout=60.0):
    """Waits until threads and descriptors are back to `baseline` and the
    resident memory within the slack; fails with what is left over."""
    deadline = time.monotonic() + timeout
    while True:
        now = resources(pid)
        if (now["threads"] == baseline["threads"] and now["fds"] == baseline["fds"]
                and (not RSS_COMPARED or now["rss_kb"] <= baseline["rss_kb"] + RSS_SLACK_KB)):
            return now
        if time.monotonic() > deadline:
            extra = now["fds"] - baseline["fds"]
            missing = baseline["fds"] - now["fds"]
            raise AssertionError(f"threads added {dict(now['threads'] - baseline['threads'])} "
                                 f"gone {dict(baseline['threads'] - now['threads'])}, "
                                 f"descriptors added {dict(extra)} gone {dict(missing)}, "
                                 f"rss {baseline['rss_kb']} -> {now['rss_kb']} kB")
        time.sleep(0.05)


def input_text(d):
    return f"[INPUT,{d.backend},{d.host},{d.device}]"


class Show:
    """A controller of one session with the calls of this file."""

    def __init__(self, ctl, pb, viewer_id):
        self.ctl, self.pb, self.R, self.viewer_id = ctl, pb, pb.remote, viewer_id

    def describe(self):
        return self.ctl.call("DescribeSession", self.R.DescribeSessionRequest(), self.R.SessionGraph)

    def connect_lights(self, port, analyzer):
        req = self.R.ConnectLightsToAudioAnalyzerRequest(
            lights=self.R.Lights(serial_port=port, strips=[self.R.LightStrip(num_lights=60, pin=6)]),
            audio_analyzer_descriptor=analyzer)
        return self.ctl.call("ConnectLightsToAudioAnalyzer", req, self.R.InstanceSubscriptions).light_connection_id

    def build(self, led_path):
        """input, output, spectral and tempo analyzers, the viewer subscribed
        to the spectrum, lights on the spectrum."""
        R = self.R
        g = {"input": self.ctl.add_input()}
        g["output"] = self.ctl.call("AddAudioOutputStream", R.AddAudioOutputStreamRequest(input_descriptor=g["input"]),
                                    R.AudioOutputStream).output_descriptor
        g["spectral"] = self.ctl.add_analyzer("spectral", g["input"])
        g["tempo"] = self.ctl.add_analyzer("bpm", g["input"])
        self.ctl.subscribe(self.viewer_id, g["spectral"])
        g["lights"] = self.connect_lights(led_path, g["spectral"])
        return g

    def remove(self, piece, g):
        """The call that removes `piece`, as a function; and the NOT_FOUND
        message a second call gets."""
        R = self.R
        calls = {
            "input": ("RemoveAudioInputStream", R.RemoveAudioInputStreamRequest(input_descriptor=g["input"]),
                      f"no input {input_text(g['input'])} found"),
            "output": ("RemoveAudioOutputStream", R.RemoveAudioOutputStreamRequest(output_descriptor=g["output"]),
                       f"no output ({self.some(g['input'])} -> [OUTPUT,{g['output'].backend},"
                       f"{g['output'].host},{g['output'].device}]) found"),
            "spectral": ("RemoveAudioAnalyzer", R.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=g["spectral"]),
                         f"no audio analyzer ({self.some(g['input'])} -> [ANALYZER,SpectralAnalyzer]) found"),
            "tempo": ("RemoveAudioAnalyzer", R.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=g["tempo"]),
                      f"no audio analyzer ({self.some(g['input'])} -> [ANALYZER,BpmDetectionAnalyzer]) found"),
            "subscription": ("UnsubscribeFromAudioAnalyzer", R.UnsubscribeFromAudioAnalyzerRequest(
                instance_id=R.InstanceId(id=self.viewer_id), audio_analyzer_descriptor=g["spectral"]),
                f'no subscription of viewer "{self.viewer_id}" to audio analyzer '
                f"({self.some(g['input'])} -> [ANALYZER,SpectralAnalyzer]) found"),
            "lights": ("DisconnectLights", R.DisconnectLightsRequest(light_connection_id=g["lights"]),
                       f'no light connection "{g["lights"]}" found'),
        }
        method, request, not_found = calls[piece]
        return (lambda: self.ctl.call(method, request, R.Empty)), not_found

    @staticmethod
    def some(d):
        return f'Some(AudioInputDescriptor {{ backend: "{d.backend}", device: "{d.device}", host: "{d.host}" }})'


def summary(graph):
    """What a SessionGraph lists, by piece name."""
    names = {"SpectralAnalyzer": "spectral", "BpmDetectionAnalyzer": "tempo"}
    out = collections.Counter()
    out["input"] = len(graph.inputs)
    out["output"] = len(graph.outputs)
    for a in graph.analyzers:
        out[names[a.analyzer.name]] += 1
    out["subscription"] = len(graph.subscriptions)
    out["lights"] = len(graph.lights)
    return +out


# What each removal takes with it.
TAKES = {
    "input": {"input", "output", "spectral", "tempo", "subscription", "lights"},
    "output": {"output"},
    "spectral": {"spectral", "subscription", "lights"},
    "tempo": {"tempo"},
    "subscription": {"subscription"},
    "lights": {"lights"},
}
EVERYTHING = set(TAKES)


# ------------------------------------------------------------------- tests


def test_describe_lists_what_the_session_runs(start_server, channel_to, pb, fake_sound, sound_env, led_device):
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "show")])
    token, vid = viewer.assignment()
    show = Show(Controller(ch, pb, token), pb, vid)
    R = pb.remote

    empty = show.describe()
    assert empty.token.token == "show"
    assert summary(empty) == {}
    assert [v.info.instance_id.id for v in empty.viewers] == [vid]

    g = show.build(led_device.path)
    assert g["lights"] == "1"  # ids count per session, from 1
    graph = show.describe()
    assert summary(graph) == {p: 1 for p in EVERYTHING}
    assert list(graph.inputs) == [g["input"]] and list(graph.outputs) == [g["output"]]
    kinds = {a.analyzer.name: a.kind for a in graph.analyzers}
    assert kinds == {"SpectralAnalyzer": R.ANALYZER_KIND_SPECTRAL, "BpmDetectionAnalyzer": R.ANALYZER_KIND_TEMPO}
    assert all(a.analyzer.input == g["input"] for a in graph.analyzers)
    (sub,) = graph.subscriptions
    assert (sub.viewer.id, sub.analyzer) == (vid, g["spectral"])
    (light,) = graph.lights
    assert (light.id, light.analyzer) == ("1", g["spectral"])
    assert light.lights == R.Lights(serial_port=led_device.path, strips=[R.LightStrip(num_lights=60, pin=6)])
    # The controller answers the handshake at once, then the host drains
    # for 10 s of silence before it configures the strips.
    assert light.state in (R.CONNECTING, R.RUNNING)
    assert led_device.wait_for(lambda d: d.configurations, timeout=60)
    deadline = time.monotonic() + 30
    while show.describe().lights[0].state != R.RUNNING:
        assert time.monotonic() < deadline, show.describe().lights[0]
        time.sleep(0.1)
    assert show.describe().lights[0].error == ""

    # A second subscription is listed twice; one unsubscribe ends both.
    show.ctl.subscribe(vid, g["spectral"])
    assert len(show.describe().subscriptions) == 2

    # The beat tracker is listed with a kind of its own.
    beat = show.ctl.add_analyzer("beat", g["input"])
    assert {a.analyzer.name: a.kind for a in show.describe().analyzers if a.analyzer == beat} == {
        "BeatTracker": R.ANALYZER_KIND_BEAT}

    # Another session sees none of it, and an unknown session is NOT_FOUND.
    other_token, _ = ViewerStream(ch, pb, [("session-token", "other")]).assignment()
    assert summary(Show(Controller(ch, pb, other_token), pb, "1").describe()) == {}
    expect_status(Show(Controller(ch, pb, "nope"), pb, "1").describe, grpc.StatusCode.NOT_FOUND,
                  'session "nope" does not exist')


@pytest.mark.parametrize("order", [
    ["input"],
    ["subscription", "lights", "spectral", "tempo", "output", "input"],
    ["spectral", "tempo", "input"],
    ["output", "lights", "input"],
    ["tempo", "spectral", "output", "input"],
], ids=lambda order: "-".join(order))
def test_removal_in_any_order_gives_back_threads_descriptors_and_memory(
        order, start_server, channel_to, pb, fake_sound, sound_env, make_led_device):
    server = start_server(env=sound_env, heartbeat_interval=0.2)
    pid = server.proc.pid
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "life")])
    token, vid = viewer.assignment()
    show = Show(Controller(ch, pb, token), pb, vid)

    # A first show built and taken down: what stays for the process's life
    # (the device pool's threads, loaded sound plugins) is there before the
    # baseline.
    g = show.build(make_led_device().path)
    show.remove("input", g)[0]()  # answers once everything has stopped
    baseline = resources(pid)

    g = show.build(make_led_device().path)
    viewer.next_of("result", timeout=20)
    assert resources(pid)["threads"].total() > baseline["threads"].total()
    present = set(EVERYTHING)
    for piece in order:
        remove, not_found = show.remove(piece, g)
        remove()
        present -= TAKES[piece]
        assert set(summary(show.describe())) == present, piece
        expect_status(remove, grpc.StatusCode.NOT_FOUND, not_found)
        if piece == "subscription":
            # Results stop: what was already queued for the viewer may still
            # come (a handful, around a heartbeat), then nothing but
            # heartbeats. A live subscription sends a result every ~16 ms, so
            # three heartbeats (0.2 s apart) in a row never come while it runs.
            kinds = []
            while kinds[-3:] != ["heartbeat"] * 3:
                kinds.append(viewer.next(timeout=10).WhichOneof("update"))
                assert kinds.count("result") <= 32, kinds
    assert not present
    wait_for_resources(pid, baseline)

    # One line per call, naming the piece and what stopped with it.
    if order == ["input"]:
        server.wait_for(f'^\\["ctl"\\] removed input stream {re.escape(input_text(g["input"]))} in session "life": '
                        "stopped 1 input stream, 1 output stream, 2 analyzers, 1 subscription, 1 light connection$",
                        count=2)
    # No subscriber was left to find its channel closed under it.
    assert not [l for l in server.stderr_lines + server.stdout_lines
                if "failed to receive update" in l or "output receive error" in l]
    # The viewer's stream is still open and beating.
    viewer.next_of("heartbeat")


def light_states(show):
    return {l.id: (l.state, l.error) for l in show.describe().lights}


def wait_for_light(show, light_id, state, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        now = light_states(show)[light_id]
        if now[0] == state:
            return now
        assert time.monotonic() < deadline, now
        time.sleep(0.05)


def test_lights_on_a_missing_or_unusable_port_show_why(start_server, channel_to, pb, fake_sound, sound_env,
                                                       make_led_device, request):
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, vid = ViewerStream(ch, pb, [("session-token", "dark")]).assignment()
    show = Show(Controller(ch, pb, token), pb, vid)
    R = pb.remote
    spectral = show.ctl.add_analyzer("spectral", show.ctl.add_input())

    # A port that is not there (an allowed name, nothing behind it) is looked
    # for again and again; a path that can never be a serial device fails.
    missing = make_led_device()
    missing.vanish()
    # (Lights open only allowed paths: the tests' LED devices live in
    # vantro-led-* folders of the temporary directory.)
    not_a_device = pathlib.Path(tempfile.mkdtemp(prefix="vantro-led-"))
    request.addfinalizer(lambda: shutil.rmtree(not_a_device))
    (not_a_device / "tty").write_bytes(b"keep")
    cases = [
        (missing.path, R.RETRYING, "error: serial port is not available: No such file or directory"),
        (str(not_a_device / "tty"), R.FAILED, "error: serial port configuration failed: not a terminal device"),
    ]
    ids = [show.connect_lights(port, spectral) for port, _, _ in cases]  # the call answers at once
    assert ids == ["1", "2"]
    for light_id, (port, state, error) in zip(ids, cases):
        assert wait_for_light(show, light_id, state) == (state, error), port

    # The missing device comes back: the same connection sets it up and runs.
    missing.restore()
    assert wait_for_light(show, "1", R.RUNNING, timeout=60) == (R.RUNNING, "")

    for light_id in ids:
        show.ctl.call("DisconnectLights", R.DisconnectLightsRequest(light_connection_id=light_id), R.Empty)
        server.wait_for(f'^\\["ctl"\\] removed light connection "{light_id}" in session "dark": '
                        "stopped 1 light connection$")
    assert light_states(show) == {}
    expect_status(lambda: show.ctl.call("DisconnectLights", R.DisconnectLightsRequest(light_connection_id="1"),
                                        R.Empty), grpc.StatusCode.NOT_FOUND, 'no light connection "1" found')
    expect_status(lambda: show.ctl.call("DisconnectLights", R.DisconnectLightsRequest(), R.Empty),
                  grpc.StatusCode.INVALID_ARGUMENT, "missing light connection id")
    assert (not_a_device / "tty").read_bytes() == b"keep"


def test_removal_calls_check_fields_then_session(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    R = pb.remote
    token, _ = ViewerStream(ch, pb, [("session-token", "here")]).assignment()
    some_input = R.AudioInputDescriptor(backend="native", device="default", host="ALSA")
    analyzer = R.AudioAnalyzerDescriptor(name="SpectralAnalyzer", input=some_input)
    output = R.AudioOutputDescriptor(backend="native", device="default", host="ALSA", input=some_input)
    viewer = R.InstanceId(id="1")
    cases = [
        ("RemoveAudioInputStream", R.RemoveAudioInputStreamRequest(), "missing input stream descriptor",
         R.RemoveAudioInputStreamRequest(input_descriptor=some_input), "no input [INPUT,native,ALSA,default] found"),
        ("RemoveAudioOutputStream", R.RemoveAudioOutputStreamRequest(), "missing output stream descriptor",
         R.RemoveAudioOutputStreamRequest(output_descriptor=output),
         f"no output ({Show.some(some_input)} -> [OUTPUT,native,ALSA,default]) found"),
        ("RemoveAudioAnalyzer", R.RemoveAudioAnalyzerRequest(), "missing audio analyzer descriptor",
         R.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer),
         f"no audio analyzer ({Show.some(some_input)} -> [ANALYZER,SpectralAnalyzer]) found"),
        ("UnsubscribeFromAudioAnalyzer", R.UnsubscribeFromAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer),
         "missing instance id",
         R.UnsubscribeFromAudioAnalyzerRequest(instance_id=viewer, audio_analyzer_descriptor=analyzer),
         f'no subscription of viewer "1" to audio analyzer ({Show.some(some_input)} -> [ANALYZER,SpectralAnalyzer]) '
         "found"),
        ("DisconnectLights", R.DisconnectLightsRequest(), "missing light connection id",
         R.DisconnectLightsRequest(light_connection_id="7"), 'no light connection "7" found'),
    ]
    known = Controller(ch, pb, token)
    unknown = Controller(ch, pb, "nope")
    for method, empty, missing, full, not_found in cases:
        # Metadata first, then the request's fields, then the session, then
        # the piece.
        expect_status(lambda: known.call(method, full, R.Empty, md=[]), grpc.StatusCode.INVALID_ARGUMENT,
                      'missing "session-token" metadata')
        expect_status(lambda: unknown.call(method, empty, R.Empty), grpc.StatusCode.INVALID_ARGUMENT, missing)
        expect_status(lambda: unknown.call(method, full, R.Empty), grpc.StatusCode.NOT_FOUND,
                      'session "nope" does not exist')
        expect_status(lambda: known.call(method, full, R.Empty), grpc.StatusCode.NOT_FOUND, not_found)


def session_tokens(ch, pb):
    sessions = Controller(ch, pb, "-").call("GetSessions", pb.remote.GetSessionsRequest(), pb.remote.Sessions, md=[])
    return {s.token.token for s in sessions.sessions}


def test_idle_sessions_are_torn_down_after_the_time_out_and_not_before(start_server, channel_to, pb, fake_sound,
                                                                       sound_env):
    timeout = 2.0
    server = start_server(env=sound_env, session_idle_timeout=timeout, heartbeat_interval=0.2)
    pid = server.proc.pid
    ch = channel_to(server)
    # A session built and removed first, so that what stays for the
    # process's life is in the baseline.
    warm_viewer = ViewerStream(ch, pb, [("session-token", "warm")])
    warm_token, warm_vid = warm_viewer.assignment()
    warm = Show(Controller(ch, pb, warm_token), pb, warm_vid)
    warm.ctl.call("RemoveAudioInputStream", pb.remote.RemoveAudioInputStreamRequest(input_descriptor=warm.ctl.add_input()),
                  pb.remote.Empty)
    warm_viewer.cancel()
    baseline = resources(pid)

    viewer = ViewerStream(ch, pb, [("session-token", "idle")])
    token, vid = viewer.assignment()
    show = Show(Controller(ch, pb, token), pb, vid)
    spectral = show.ctl.add_analyzer("spectral", show.ctl.add_input())
    show.ctl.subscribe(vid, spectral)
    viewer.next_of("result", timeout=20)

    # A connected viewer keeps its session: heartbeats for twice the time-out.
    start = time.monotonic()
    while time.monotonic() - start < 2 * timeout:
        viewer.next_of("heartbeat")
    assert "idle" in session_tokens(ch, pb)
    assert not [l for l in server.stdout_lines if l.startswith('session "idle" idle')]

    # Its viewer gone and no controller calling, it goes after the time-out
    # with everything it ran.
    left = time.monotonic()
    viewer.cancel()
    server.wait_for('^session "idle" idle for 2 s: torn down, stopped 1 input stream, 1 analyzer, 1 subscription$',
                    timeout=60)
    assert time.monotonic() - left >= timeout
    assert "idle" not in session_tokens(ch, pb)
    expect_status(show.describe, grpc.StatusCode.NOT_FOUND, 'session "idle" does not exist')
    # The warm-up session had no viewer connected and no calls either.
    server.wait_for('^session "warm" idle for 2 s: torn down$')
    wait_for_resources(pid, baseline)


def test_serial_port_listing_is_the_modules_within_the_allowed_patterns(start_server, channel_to, pb):
    import fnmatch
    import json
    import subprocess
    import sys

    from fixtures_server import BUILD_PYTHON

    # Only paths under /dev/pts are allowed here: whatever the machine has,
    # the call lists exactly the module's ports that match.
    server = start_server(serial_ports=["/dev/pts/*"])
    ch = channel_to(server)
    R = pb.remote
    listed = Controller(ch, pb, "-").call("ListSerialPorts", R.ListSerialPortsRequest(), R.SerialPorts, md=[])
    r = subprocess.run([sys.executable, "-c", "import json, vantro; print(json.dumps(vantro.serial_ports()))"],
                       capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(BUILD_PYTHON)), timeout=60)
    assert r.returncode == 0, r.stderr
    everything = json.loads(r.stdout)
    assert all(set(p) == {"path", "stable_path", "usb"} for p in everything)
    allowed = [p for p in everything
               if fnmatch.fnmatch(p["path"], "/dev/pts/*") or fnmatch.fnmatch(p["stable_path"], "/dev/pts/*")]
    assert [(p.path, p.stable_path, p.usb) for p in listed.ports] == \
        [(p["path"], p["stable_path"], p["usb"]) for p in allowed]
    # With the default patterns, every port the module lists under /dev/tty*
    # or /dev/serial is offered, USB ones first.
    default = start_server(serial_ports=["/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/serial/by-id/*"])
    offered = Controller(channel_to(default), pb, "-").call("ListSerialPorts", R.ListSerialPortsRequest(),
                                                             R.SerialPorts, md=[])
    assert [p.path for p in offered.ports] == [p["path"] for p in everything if p["path"].startswith("/dev/tty")
                                               or p["stable_path"]]
    usb = [p.usb for p in offered.ports]
    assert usb == sorted(usb, reverse=True)
