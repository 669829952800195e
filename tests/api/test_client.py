"""vantro.client against a real server in its own process (fake sound
device), and its installed form."""
import itertools
import os
import re
import subprocess
import sys

import pytest

from fixtures_server import free_port
from tcp_cutter import TcpCutter


@pytest.fixture
def client_mod():
    import vantro.client
    return vantro.client


def test_installed_client_imports_without_starting_anything(tmp_path):
    """The layout a wheel installs (cmake --install, as the wheel build does):
    the extension and the folder `vantro` beside it. `import vantro.client`
    resolves there and starts no thread; the extension's API is unchanged."""
    from fixtures_server import ROOT, BUILD_PYTHON
    prefix = tmp_path / "site"
    subprocess.run(["cmake", "--install", str(BUILD_PYTHON.parent), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    installed = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if "vantro" in p.as_posix())
    assert [p for p in installed if p.startswith("vantro/")] == [
        "vantro/__init__.pyi", "vantro/analysis.pyi", "vantro/client.py", "vantro/client.pyi",
        "vantro/py.typed", "vantro/schema.binpb"]
    probe = (
        "import threading, vantro.client, vantro, vantro.analysis\n"
        "print(threading.active_count())\n"
        "print(vantro.client.__file__)\n"
        "print(vantro.__file__)\n"
        "print(vantro.sum_as_string(1, 2), callable(vantro.Server))\n"
        "print(vantro.client._pb().ViewerUpdate.DESCRIPTOR.full_name)\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(prefix)
    out = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    assert out[0] == "1"
    assert out[1] == str(prefix / "vantro" / "client.py")
    assert out[2].startswith(str(prefix / "vantro.cpython-"))
    assert out[3:] == ["3 True", "proto.grpc.ViewerUpdate"]


def test_a_show_from_join_to_spectrum(start_server, fake_sound, sound_env, sound, client_mod):
    c = client_mod
    fake_sound.play(sound.tone(1000, amplitude=0.5, seconds=2.0))
    server = start_server(env=sound_env)
    with c.Client(server.address, timeout=60) as client:
        show = client.join()
        assert re.fullmatch("[a-z]{4}", show.session) and show.instance == "1"
        mic = show.add_input()
        assert isinstance(mic, c.InputStream) and mic.host == "ALSA"
        bands = show.add_analyzer(mic, c.SPECTRAL)
        assert (bands.name, bands.kind, bands.input) == ("SpectralAnalyzer", c.SPECTRAL, mic)
        tempo = show.add_analyzer(mic, c.TEMPO)
        assert (tempo.kind, tempo.input) == (c.TEMPO, mic)
        show.subscribe(bands)

        frames = list(itertools.islice(show.spectrum(), 40))
        assert [f.seq for f in frames] == list(range(40))
        assert all(len(f.bands) == 24 and f.window_size == 2048 for f in frames)
        assert max(f.volume for f in frames) == pytest.approx(0.5, abs=0.1)
        # Played back into the fake device, the capture would hear itself:
        # the output comes after the volume was checked.
        speaker = show.add_output(mic)
        assert isinstance(speaker, c.OutputStream) and (speaker.host, speaker.input) == ("ALSA", mic)

        [listed] = [s for s in client.sessions() if s.token == show.session]
        assert [(v.instance, v.connected) for v in listed.viewers] == [("1", True)]
        assert listed.viewers[0].connected_since is not None
        show.leave()
        [listed] = [s for s in client.sessions() if s.token == show.session]
        assert listed.viewers == ()


def test_errors_are_exceptions_with_status_and_message(start_server, fake_sound, sound_env, client_mod):
    c = client_mod
    server = start_server(env=sound_env, max_sessions=1)
    with c.Client(server.address, timeout=60) as client:
        show = client.join()
        mic = show.add_input()
        bands = show.add_analyzer(mic, c.SPECTRAL)
        tempo = show.add_analyzer(mic, c.TEMPO)
        stranger = client.control("none", "9")
        cases = [
            (lambda: stranger.add_input(), c.NotFound, 'session "none" does not exist'),
            (lambda: show.add_input(), c.AlreadyExists, "input stream already exists"),
            (lambda: show.add_analyzer(mic, c.SPECTRAL), c.AlreadyExists, "audio analyzer already exists"),
            (lambda: show.subscribe(bands, viewer="7"), c.NotFound, 'no viewer instance "7" found'),
            (lambda: show.connect_lights(tempo, "/dev/null", [c.LightStrip(num_lights=3, pin=6)]),
             c.FailedPrecondition, "gives no spectrum: lights need a spectral analyzer"),
            (lambda: show.connect_lights(bands, "/dev/null", [c.LightStrip(num_lights=0, pin=6)]),
             c.InvalidArgument, "light strip 0: num_lights 0 is not between 1 and 65535"),
            (lambda: client.join(), c.Unavailable, "maximum number of sessions (1) exceeded"),
        ]
        for call, error, text in cases:
            with pytest.raises(error) as caught:
                call()
            assert isinstance(caught.value, c.ApiError)
            assert caught.value.code is error.code
            assert text in caught.value.message and text in str(caught.value)
        with pytest.raises(ValueError):
            show.add_analyzer(mic, "loudness")
        with c.Client(f"127.0.0.1:{free_port()}", timeout=10) as nowhere, pytest.raises(c.Unavailable):
            nowhere.sessions()


def test_updates_resume_under_the_same_identity_after_a_drop(start_server, fake_sound, sound_env, sound, client_mod):
    c = client_mod
    fake_sound.play(sound.tone(1000, amplitude=0.5, seconds=2.0))
    server = start_server(env=sound_env, heartbeat_interval=0.5)
    relay = TcpCutter(server.port)
    try:
        with c.Client(f"127.0.0.1:{relay.port}", timeout=60, reconnect_timeout=60) as client:
            show = client.join()
            show.subscribe(show.add_analyzer(show.add_input(), c.SPECTRAL))
            updates = show.updates()
            before = [u for u in itertools.islice(updates, 200) if isinstance(u, c.SpectrumFrame)]
            relay.cut()
            after = list(itertools.islice(updates, 200))
            # The viewer resumed: same record (no new assignment), the
            # subscription kept numbering, heartbeats kept counting.
            assert not any(isinstance(u, c.Assignment) for u in after)
            frames = [u for u in after if isinstance(u, c.SpectrumFrame)]
            assert frames and frames[0].seq > before[-1].seq
            assert [f.seq for f in frames] == sorted(f.seq for f in frames)
            server.wait_for(rf'^instance "{show.instance}" in session "{show.session}" reconnected$')
            assert relay.accepted >= 2
            [listed] = [s for s in client.sessions() if s.token == show.session]
            assert [v.instance for v in listed.viewers] == [show.instance]
            show.close()
    finally:
        relay.close()


def test_a_stream_that_cannot_come_back_raises(start_server, fake_sound, sound_env, client_mod):
    """The server stops: the stream ends UNAVAILABLE, the client tries to
    reconnect for its reconnect_timeout, then raises with the status."""
    c = client_mod
    server = start_server(env=sound_env, heartbeat_interval=0.2)
    with c.Client(server.address, timeout=60, reconnect_timeout=1) as client:
        show = client.join()
        updates = show.updates()
        assert isinstance(next(updates), c.Heartbeat)
        server.command("stop")
        with pytest.raises(c.Unavailable) as caught:
            for _ in updates:
                pass
        assert caught.value.code.name == "UNAVAILABLE"


def test_tempo_results_arrive_typed(start_server, fake_sound, sound_env, sound, client_mod):
    """A tempo detector's results come out of tempo() as Tempo values; the
    window is ten seconds, so early estimates may differ from the track's."""
    c = client_mod
    fake_sound.play(sound.beats(100))
    server = start_server(env=sound_env)
    with c.Client(server.address, timeout=60) as client:
        show = client.join(session="beat", instance="drummer")
        assert (show.session, show.instance) == ("beat", "drummer")
        show.subscribe(show.add_analyzer(show.add_input(), c.TEMPO))
        tempi = []
        for t in itertools.islice(show.tempo(), 3000):  # about a minute of results
            assert isinstance(t, c.Tempo) and t.seq == len(tempi)
            tempi.append(t.bpm)
            if abs(t.bpm - 100) < 2:
                break
        assert abs(tempi[-1] - 100) < 2


def test_beat_results_arrive_typed(start_server, fake_sound, sound_env, sound, client_mod):
    """A beat tracker's results come out of beats() as Beat values: "no steady
    beat" until it has heard a few beats of the track, then its tempo."""
    c = client_mod
    fake_sound.play(sound.beats(100))
    server = start_server(env=sound_env)
    with c.Client(server.address, timeout=60) as client:
        show = client.join()
        tracker = show.add_analyzer(show.add_input(), c.BEAT)
        assert (tracker.name, tracker.kind) == ("BeatTracker", c.BEAT)
        show.subscribe(tracker)
        seen = []
        for b in itertools.islice(show.beats(), 3000):  # about a minute of results
            assert isinstance(b, c.Beat) and b.seq == len(seen)
            seen.append(b)
            if b.steady and abs(b.bpm - 100) <= 4:
                break
        assert seen[-1].steady and abs(seen[-1].bpm - 100) <= 4, seen[-1]
        assert 0.25 <= seen[-1].confidence <= 1.0  # steady: at least the documented threshold


def test_a_show_described_and_taken_apart_with_the_control_key(start_server, fake_sound, sound_env, client_mod):
    c = client_mod
    server = start_server(env=sound_env, control_key="k3y")
    with c.Client(server.address, timeout=60) as keyless:
        with pytest.raises(c.ApiError) as refused:
            keyless.join().add_input()
        assert "missing control key" in refused.value.message
    with c.Client(server.address, timeout=60, control_key="k3y") as client:
        show = client.join()
        mic = show.add_input()
        speaker = show.add_output(mic)
        bands = show.add_analyzer(mic, c.SPECTRAL)
        beat = show.add_analyzer(mic, c.BEAT)
        show.subscribe(bands)
        lights = show.connect_light_url(bands, "ddp://127.0.0.1:9?leds=3")

        graph = show.describe()
        assert (graph.inputs, graph.outputs, set(graph.analyzers)) == ((mic,), (speaker,), {bands, beat})
        assert graph.subscriptions == (c.Subscription(viewer=show.instance, analyzer=bands),)
        [light] = graph.lights
        assert (light.id, light.analyzer, light.output) == (lights, bands, "ddp://127.0.0.1:9")
        assert light.state in ("connecting", "running", "retrying")

        show.unsubscribe(bands)
        show.remove(beat)
        show.remove(speaker)
        graph = show.describe()
        assert (graph.outputs, graph.analyzers, graph.subscriptions) == ((), (bands,), ())
        show.remove(mic)  # with the spectral analyzer and its lights
        assert show.describe() == c.ShowGraph((), (), (), (), ())
        for piece in (mic, speaker, bands):
            with pytest.raises(c.NotFound):
                show.remove(piece)
        with pytest.raises(c.NotFound):
            show.disconnect_lights(lights)
