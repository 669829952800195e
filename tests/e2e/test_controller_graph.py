"""The controller's audio calls end to end: a server on the fake sound
device (real alsa-lib, PulseAudio null sink at real-time pace), the real
Python gRPC client, results delivered to viewers."""
import collections
import math
import time

import grpc
import pytest

from controller_client import Controller, expect_status
from viewer_client import ViewerStream


def input_text(d):
    return f"[INPUT,{d.backend},{d.host},{d.device}]"


def test_graph_calls_and_results_reach_viewers(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(1000, amplitude=0.5, seconds=2.0))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "show")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)

    inp = ctl.add_input()
    assert input_text(inp) == "[INPUT,native,ALSA,default]"
    server.wait_for('^new input stream: "show" "ctl"$')
    server.wait_for("^started$")
    expect_status(ctl.add_input, grpc.StatusCode.ALREADY_EXISTS, "input stream already exists")

    spectral = ctl.add_analyzer("spectral", inp)
    assert spectral.name == "SpectralAnalyzer" and spectral.input == inp
    bpm = ctl.add_analyzer("bpm", inp)
    assert bpm.name == "BpmDetectionAnalyzer"
    expect_status(lambda: ctl.add_analyzer("spectral", inp), grpc.StatusCode.ALREADY_EXISTS,
                  "audio analyzer already exists")

    ctl.subscribe(vid, spectral)
    server.wait_for(f'^\\["ctl"\\] subscribe to analyzer: "show" "{vid}"$')
    results = []
    deadline = time.monotonic() + 20
    while len(results) < 60 and time.monotonic() < deadline:
        results.append(viewer.next_of("result"))
    assert [r.seq for r in results[:5]] == [0, 1, 2, 3, 4]
    assert all(r.window_size == 2048 and r.WhichOneof("result") == "spectral" for r in results)
    assert all(len(r.spectral.bands) == 24 and r.spectral.num_bands == 24 for r in results)
    # Results come once per 16 ms of audio (as the buffers that complete each
    # 16 ms land, 10 or 20 ms apart): never faster on average (a loaded
    # machine may make them slower, which is not a fault).
    t0 = time.monotonic()
    for _ in range(30):
        viewer.next_of("result")
    per_result = (time.monotonic() - t0) / 30
    assert per_result > 0.010, per_result
    # A steady 1 kHz tone shows in the bands that hold 1 kHz: band 5 (828 to
    # 1189 Hz, peak at 999) and band 6 (999 to 1399 Hz).
    recent = results[-20:]
    loudest = collections.Counter(max(range(24), key=lambda b: r.spectral.bands[b]) for r in recent)
    assert loudest.most_common(1)[0][0] in (5, 6), loudest
    assert max(r.spectral.volume for r in recent) > 0.3

    # A second subscription delivers each result twice, each with its own count.
    first_run = viewer.next_of("result").seq
    ctl.subscribe(vid, spectral)
    seqs = [viewer.next_of("result").seq for _ in range(120)]
    old = [s for s in seqs if s > first_run]
    new = [s for s in seqs if s < first_run]
    assert new[:3] == [0, 1, 2] and new == sorted(new) and old == sorted(old)
    assert abs(len(old[-len(new):]) - len(new)) <= 3 and len(new) >= 40

    # Output stream on the same input; a second one is refused.
    out = ctl.call("AddAudioOutputStream", pb.remote.AddAudioOutputStreamRequest(input_descriptor=inp),
                   pb.remote.AudioOutputStream).output_descriptor
    assert out.input == inp and (out.backend, out.host) == ("native", "ALSA")
    server.wait_for("^the ring buffer size is: [0-9]+$")
    expect_status(lambda: ctl.call("AddAudioOutputStream", pb.remote.AddAudioOutputStreamRequest(input_descriptor=inp),
                                   pb.remote.AudioOutputStream),
                  grpc.StatusCode.ALREADY_EXISTS, "output stream already exists")


def test_tempo_of_a_beat_track(start_server, channel_to, pb, fake_sound, sound_env, sound):
    fake_sound.play(sound.beats(100))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "beat")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    bpm = ctl.add_analyzer("bpm", ctl.add_input())
    ctl.subscribe(vid, bpm)
    # The window is ten seconds long: wait until it is full of the track.
    deadline = time.monotonic() + 60
    tempo = None
    while time.monotonic() < deadline:
        r = viewer.next_of("result", timeout=30)
        assert r.WhichOneof("result") == "bpm"
        tempo = r.bpm.bpm
        if abs(tempo - 100) < 2:
            break
    assert tempo is not None and abs(tempo - 100) < 2, tempo
    server.wait_for("^guessed .* BPM$")


def test_beat_tracker_on_a_beat_track(start_server, channel_to, pb, fake_sound, sound_env, sound, led_device):
    fake_sound.play(sound.beats(100))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "beat")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    inp = ctl.add_input()
    beat = ctl.add_analyzer("beat", inp)
    assert (beat.name, beat.input) == ("BeatTracker", inp)
    expect_status(lambda: ctl.add_analyzer("beat", inp), grpc.StatusCode.ALREADY_EXISTS,
                  "audio analyzer already exists")
    ctl.subscribe(vid, beat)
    # Results come every cycle from the start; the tracker needs a few
    # seconds of the track before it hears a steady beat, and may try
    # another metrical level on the way. Once at 100 it holds it.
    def next_beat():
        r = viewer.next_of("result", timeout=30)
        assert r.WhichOneof("result") == "beat" and r.window_size == 441000
        b = r.beat
        assert 0.0 <= b.confidence <= 1.0
        if not b.steady:
            assert (b.bpm, b.second_bpm, b.since_last_beat) == (0.0, 0.0, 0.0)
        return b

    deadline = time.monotonic() + 60
    b = next_beat()
    while time.monotonic() < deadline and not (b.steady and abs(b.bpm - 100) <= 4):
        b = next_beat()
    assert b.steady and abs(b.bpm - 100) <= 4, f"no steady 100 BPM within a minute: {b}"
    for _ in range(120):  # about two seconds
        b = next_beat()
        assert b.steady and abs(b.bpm - 100) <= 4, b
        assert b.confidence >= 0.25
        assert 0.0 <= b.since_last_beat < 0.6 + 0.05  # within one period of 0.6 s

    # Serial lights need a spectrum: a beat tracker is refused as a tempo
    # detector is (only a network output's pulse follows beats).
    req = pb.remote.ConnectLightsToAudioAnalyzerRequest(
        lights=pb.remote.Lights(serial_port=led_device.path, strips=[pb.remote.LightStrip(pin=6, num_lights=60)]),
        audio_analyzer_descriptor=beat)
    with pytest.raises(grpc.RpcError) as err:
        ctl.call("ConnectLightsToAudioAnalyzer", req, pb.remote.InstanceSubscriptions)
    assert err.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert err.value.details().endswith("BeatTracker]) gives no spectrum: lights need a spectral analyzer")


def test_request_checks_and_messages(start_server, channel_to, pb, fake_sound, sound_env):
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "chk")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    stranger = Controller(ch, pb, "nope")
    inp = ctl.add_input()
    spectral = ctl.add_analyzer("spectral", inp)
    R = pb.remote
    ghost = R.AudioInputDescriptor(backend="x", device="y", host="z")
    ghost_an = R.AudioAnalyzerDescriptor(name="SpectralAnalyzer", input=ghost)
    NF, IA = grpc.StatusCode.NOT_FOUND, grpc.StatusCode.INVALID_ARGUMENT
    spectral_choice = pb.analysis.AudioAnalyzer(spectral=pb.analysis.SpectralAudioAnalyzer())
    cases = [
        (ctl, "AddAudioInputStream", R.AddAudioInputStreamRequest(), R.AudioInputStream, [], IA,
         'missing "session-token" metadata'),
        (stranger, "AddAudioInputStream", R.AddAudioInputStreamRequest(), R.AudioInputStream, None, NF,
         'session "nope" does not exist'),
        (stranger, "AddAudioOutputStream", R.AddAudioOutputStreamRequest(), R.AudioOutputStream, None, NF,
         'session "nope" does not exist'),
        (ctl, "AddAudioOutputStream", R.AddAudioOutputStreamRequest(), R.AudioOutputStream, None, IA,
         "missing input stream descriptor"),
        (ctl, "AddAudioOutputStream", R.AddAudioOutputStreamRequest(input_descriptor=ghost), R.AudioOutputStream,
         None, NF, "no input [INPUT,x,z,y] found"),
        (stranger, "AddAudioAnalyzer", R.AddAudioAnalyzerRequest(input_descriptor=inp), R.AudioAnalyzer, None, IA,
         "missing audio analyzer"),
        (ctl, "AddAudioAnalyzer", R.AddAudioAnalyzerRequest(analyzer=spectral_choice), R.AudioAnalyzer, None, IA,
         "missing input stream descriptor"),
        (ctl, "AddAudioAnalyzer", R.AddAudioAnalyzerRequest(analyzer=spectral_choice, input_descriptor=ghost),
         R.AudioAnalyzer, None, NF, "no input [INPUT,x,z,y] found"),
        (ctl, "AddAudioAnalyzer", R.AddAudioAnalyzerRequest(analyzer=pb.analysis.AudioAnalyzer(), input_descriptor=inp),
         R.AudioAnalyzer, None, IA, "missing analyzer"),
        (stranger, "SubscribeToAudioAnalyzer", R.SubscribeToAudioAnalyzerRequest(), R.InstanceSubscriptions, None,
         IA, "missing instance id"),
        (ctl, "SubscribeToAudioAnalyzer", R.SubscribeToAudioAnalyzerRequest(instance_id=R.InstanceId(id=vid)),
         R.InstanceSubscriptions, None, IA, "missing audio analyzer descriptor"),
        (ctl, "SubscribeToAudioAnalyzer",
         R.SubscribeToAudioAnalyzerRequest(instance_id=R.InstanceId(id="9"), audio_analyzer_descriptor=ghost_an),
         R.InstanceSubscriptions, None, NF,
         'no audio analyzer (Some(AudioInputDescriptor { backend: "x", device: "y", host: "z" }) -> '
         '[ANALYZER,SpectralAnalyzer]) found'),
        (ctl, "SubscribeToAudioAnalyzer",
         R.SubscribeToAudioAnalyzerRequest(instance_id=R.InstanceId(id="9"), audio_analyzer_descriptor=spectral),
         R.InstanceSubscriptions, None, NF, 'no viewer instance "9" found'),
        (ctl, "ConnectLightsToAudioAnalyzer", R.ConnectLightsToAudioAnalyzerRequest(), R.InstanceSubscriptions,
         None, IA, "missing lights"),
        (ctl, "ConnectLightsToAudioAnalyzer",
         R.ConnectLightsToAudioAnalyzerRequest(lights=R.Lights(strips=[R.LightStrip(num_lights=1, pin=6)])),
         R.InstanceSubscriptions, None, IA, "missing light serial connection port"),
        (stranger, "ConnectLightsToAudioAnalyzer",
         R.ConnectLightsToAudioAnalyzerRequest(lights=R.Lights(serial_port="/dev/null")), R.InstanceSubscriptions,
         None, IA, "no light strips"),
        (ctl, "ConnectLightsToAudioAnalyzer",
         R.ConnectLightsToAudioAnalyzerRequest(lights=R.Lights(serial_port="/x", strips=[R.LightStrip()])),
         R.InstanceSubscriptions, None, IA, "missing audio analyzer descriptor"),
        (ctl, "ConnectLightsToAudioAnalyzer",
         R.ConnectLightsToAudioAnalyzerRequest(lights=R.Lights(serial_port="/x",
                                                               strips=[R.LightStrip(num_lights=1, pin=6)]),
                                               audio_analyzer_descriptor=ghost_an),
         R.InstanceSubscriptions, None, NF,
         'no audio analyzer (Some(AudioInputDescriptor { backend: "x", device: "y", host: "z" }) -> '
         '[ANALYZER,SpectralAnalyzer]) found'),
    ]
    for who, method, req, resp, md, code, message in cases:
        expect_status(lambda: who.call(method, req, resp, md=md), code, message)


def test_no_capture_device_is_internal(start_server, channel_to, pb, no_capture_env):
    server = start_server(env=no_capture_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "mute")])
    token, _ = viewer.assignment()
    expect_status(Controller(ch, pb, token).add_input, grpc.StatusCode.INTERNAL, "failed to create input stream")


def test_microphone_without_playback_device(start_server, channel_to, pb, mic_only_env, sound):
    # Half a second of a loud 1 kHz tone, read over and over without pace.
    frames = [0.8 * math.sin(2 * math.pi * 1000 * i / 44100) for i in range(22050)]
    server = start_server(env=mic_only_env(sound.float32_raw(frames)))
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "mic")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    inp = ctl.add_input()
    assert input_text(inp) == "[INPUT,native,ALSA,default]"
    ctl.subscribe(vid, ctl.add_analyzer("spectral", inp))
    deadline = time.monotonic() + 30
    volume = 0.0
    while volume < 0.7 and time.monotonic() < deadline:
        volume = viewer.next_of("result").spectral.volume
    assert volume == pytest.approx(0.8, abs=0.01)
    # Playing needs the playback device that the machine lacks.
    expect_status(lambda: ctl.call("AddAudioOutputStream", pb.remote.AddAudioOutputStreamRequest(input_descriptor=inp),
                                   pb.remote.AudioOutputStream),
                  grpc.StatusCode.INTERNAL, "failed to create output stream")


def test_subscription_to_a_gone_viewer_reports_once(start_server, channel_to, pb, fake_sound, sound_env):
    server = start_server(env=sound_env, heartbeat_interval=0.2, viewer_timeout=1)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "bye")])
    token, vid = viewer.assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    ctl.subscribe(vid, spectral)
    viewer.next_of("result")
    viewer.cancel()
    server.wait_for(f'^removed "{token}" "{vid}"$', stream="stderr", timeout=15)
    line = f'^\\["ctl"\\] failed to send update to viewer "{vid}" in session "{token}": channel closed$'
    server.wait_for(line, stream="stderr", timeout=10)
    time.sleep(1.0)  # about 60 more results were analysed meanwhile
    assert len(server.wait_for(line, stream="stderr")) == 1
