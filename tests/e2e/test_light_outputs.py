"""Light outputs of ConnectLightsToAudioAnalyzer beyond the serial device:
network receivers on loopback fed by a server's analysis of the fake sound
device, and the request fields that describe outputs, effects, brightness
and delay. Receivers: light_receivers.py (a strict DDP parser, the sacn
package's E1.31 receiver)."""
import re

import grpc
import pytest

from controller_client import Controller, expect_status
from fixtures_server import free_port
from light_receivers import DdpParser, SacnReceiver, UdpReceiver, regular_flashes
from viewer_client import ViewerStream


def connect(ctl, pb, analyzer, **lights):
    R = pb.remote
    req = R.ConnectLightsToAudioAnalyzerRequest(lights=R.Lights(**lights), audio_analyzer_descriptor=analyzer)
    return ctl.call("ConnectLightsToAudioAnalyzer", req, R.InstanceSubscriptions)


def network(pb, protocol, port, leds, **fields):
    return pb.remote.NetworkLightOutput(protocol=protocol, host="127.0.0.1", port=port, leds=leds, **fields)


@pytest.fixture
def show(start_server, channel_to, pb, fake_sound, sound_env, sound):
    """A server whose spectral analyzer hears a loud 110 Hz tone: (server,
    controller, analyzer)."""
    fake_sound.play(sound.tone(110, amplitude=0.9))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "outputs")]).assignment()
    ctl = Controller(ch, pb, token)
    return server, ctl, ctl.add_analyzer("spectral", ctl.add_input())


def lit(frame: bytes) -> bool:
    return any(frame)


def test_network_outputs_draw_the_input_with_their_effect_and_limits(show, pb):
    server, ctl, analyzer = show
    leds = 48
    spectrum_port, color_port, dark_port = free_port(), free_port(), free_port()
    spectrum_rx = UdpReceiver(spectrum_port, DdpParser())
    color_rx = UdpReceiver(color_port, DdpParser())
    dark_rx = UdpReceiver(dark_port, DdpParser())
    E = pb.remote.LightEffect
    # No serial port and no strips: a network output needs neither.
    connect(ctl, pb, analyzer, network=network(pb, "ddp", spectrum_port, leds), effect=E(name="spectrum"))
    connect(ctl, pb, analyzer, network=network(pb, "ddp", color_port, leds), gamma=2.2)
    connect(ctl, pb, analyzer, network=network(pb, "ddp", dark_port, leds), max_brightness=0)
    server.wait_for(rf"^light output: ddp://127\.0\.0\.1:{spectrum_port}, 48 LEDs, effect spectrum$")
    server.wait_for(rf"^light output: ddp://127\.0\.0\.1:{color_port}, 48 LEDs, effect color$")

    # A low tone lights the low bands: the start of the strip, not its end.
    spectrum_rx.events.wait(lambda: sum(map(lit, spectrum_rx.frames)) >= 10, "10 lit spectrum frames")
    for f in (f for f in spectrum_rx.frames if lit(f)):
        assert len(f) == 3 * leds
        assert sum(f[:3 * leds // 4]) > sum(f[-3 * leds // 4:]), list(f)
    # `color` shows one colour on every LED.
    color_rx.events.wait(lambda: sum(map(lit, color_rx.frames)) >= 10, "10 lit colour frames")
    for f in color_rx.frames:
        assert f == f[:3] * leds, list(f[:12])
    # A cap of 0 keeps the strip dark however loud the input.
    dark = dark_rx.wait_frames(30)
    assert not any(map(lit, dark))
    for rx in (spectrum_rx, color_rx, dark_rx):
        rx.close()
        assert not rx.errors, rx.errors[:5]


def test_pulse_on_a_beat_tracker_flashes_on_each_tracked_beat(start_server, channel_to, pb, fake_sound, sound_env,
                                                              sound):
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "pulse")]).assignment()
    ctl = Controller(ch, pb, token)
    beat = ctl.add_analyzer("beat", ctl.add_input())
    port = free_port()
    E = pb.remote.LightEffect
    # Every other effect still needs a spectrum, as before.
    for name in ("", "spectrum", "level"):
        with pytest.raises(grpc.RpcError) as err:
            connect(ctl, pb, beat, network=network(pb, "ddp", port, 20), effect=E(name=name))
        assert err.value.code() == grpc.StatusCode.FAILED_PRECONDITION, name
        assert err.value.details().endswith("BeatTracker]) gives no spectrum: lights need a spectral analyzer")

    rx = UdpReceiver(port, DdpParser())
    connect(ctl, pb, beat, network=network(pb, "ddp", port, 20), effect=E(name="pulse"))
    server.wait_for(rf"^light output: ddp://127\.0\.0\.1:{port}, 20 LEDs, effect pulse$")
    # Silence: no steady beat, a dark strip (yet frames keep coming).
    assert not any(map(lit, rx.wait_frames(60)))

    # A 100 BPM track: once the tracker holds the beat, a full flash every
    # 0.6 s, dark again before the next. It may try another metrical level
    # first, so the test waits for five regular periods in a row; the
    # tolerance is wide, as frames arrive late on a loaded machine.
    fake_sound.play(sound.beats(100, amplitude=0.9))

    first = rx.events.wait(lambda: regular_flashes(rx, 0.6, 5), "five flashes 0.6 s apart", timeout=90)
    with rx.events.cond:
        levels = [f[0] for f, t in zip(rx.frames, rx.times) if t > first]
        frames = list(rx.frames)
    assert min(levels) < 20, levels  # dark between the flashes
    assert all(f == f[:3] * 20 for f in frames), "every LED alike"

    # The track stops: the tracker declines and the strip goes dark for good.
    fake_sound.stop_playing()
    quiet_from = len(rx.frames)
    rx.events.wait(lambda: len(rx.frames) >= quiet_from + 60 and not any(map(lit, rx.frames[-60:])),
                   "60 dark frames in a row after the track", timeout=60)
    rx.close()
    assert not rx.errors, rx.errors[:5]


def test_e131_output_reaches_the_sacn_receiver_over_consecutive_universes(show, pb):
    server, ctl, analyzer = show
    port = free_port()
    rx = SacnReceiver(port, [3, 4])
    try:
        connect(ctl, pb, analyzer, network=network(pb, "e131", port, 200, universe=3, priority=150,
                                                   source_name="stage left"))
        rx.events.wait(lambda: len(rx.of(3)) >= 5 and len(rx.of(4)) >= 5, "packets on universes 3 and 4")
    finally:
        rx.stop()
    packets = rx.of(3) + rx.of(4)
    assert {p.sourceName for p in packets} == {"stage left"}
    assert {p.priority for p in packets} == {150}
    assert len({p.cid for p in packets}) == 1
    # 170 LEDs on universe 3, the other 30 on universe 4: one colour on all.
    for p in rx.of(3):
        assert bytes(p.dmxData[:510]) == bytes(p.dmxData[:3]) * 170
    for p in rx.of(4):
        assert bytes(p.dmxData[:90]) == bytes(p.dmxData[:3]) * 30


def test_receiver_that_goes_and_comes_back_gets_frames_again(show, pb):
    server, ctl, analyzer = show
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    connect(ctl, pb, analyzer, network=network(pb, "ddp", port, 30))
    rx.wait_frames(5)
    rx.close()
    refused = rf"^failed to send frames to ddp://127\.0\.0\.1:{port}: Connection refused$"
    server.wait_for(refused)
    back = UdpReceiver(port, DdpParser(resync=True))
    back.wait_frames(10)
    server.wait_for(rf"^failed to send frames to ddp://127\.0\.0\.1:{port}: ended after \d+ times$")
    back.close()
    assert len([l for l in server.stdout_lines if re.search(refused, l)]) == 1


def test_bad_outputs_are_refused_naming_the_field(start_server, channel_to, pb, raw_sound_env, sound):
    server = start_server(env=raw_sound_env(sound.float32_raw([0.0] * 4410)))
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "refused")]).assignment()
    ctl = Controller(ch, pb, token)
    analyzer = ctl.add_analyzer("spectral", ctl.add_input())
    R = pb.remote
    ddp = R.NetworkLightOutput(protocol="ddp", host="127.0.0.1", leds=10)
    strip = [R.LightStrip(num_lights=60, pin=6)]
    cases = [
        (dict(network=R.NetworkLightOutput(protocol="ddp", host="127.0.0.1")),
         'lights.network.leds must be a whole number from 1 to 65535 (got "0")'),
        (dict(network=R.NetworkLightOutput(protocol="sacn", host="h", leds=1)),
         'lights.network.protocol must be ddp, e131 or artnet (got "sacn")'),
        (dict(network=ddp, serial_port="/dev/ttyUSB0"), "lights.serial_port must be empty for a network output"),
        (dict(network=ddp, effect=R.LightEffect(name="spectrum", palette="neon")),
         'lights.effect.palette must be one of rainbow, fire, ocean (got "neon")'),
        (dict(network=ddp, delay_ms=2500), 'lights.delay_ms must be a whole number from 0 to 2000 (got "2500")'),
        (dict(serial_port="/dev/ttyUSB0", strips=strip, effect=R.LightEffect(name="level")),
         "lights.effect.name level needs a network output (serial lights show one colour)"),
        (dict(serial_port="/dev/ttyUSB0", strips=strip, max_brightness=300),
         'lights.max_brightness must be a whole number from 0 to 255 (got "300")'),
        # The older fields' own checks come first, with their old messages.
        (dict(strips=strip, max_brightness=300), "missing light serial connection port"),
        (dict(serial_port="/dev/ttyUSB0", gamma=0.0), "no light strips"),
    ]
    for lights, message in cases:
        expect_status(lambda: connect(ctl, pb, analyzer, **lights), grpc.StatusCode.INVALID_ARGUMENT, message)
    assert not any(l.startswith("light output: ") for l in server.stdout_lines)


def test_serial_lights_take_the_brightness_cap_too(show, pb, led_device):
    server, ctl, analyzer = show
    R = pb.remote
    connect(ctl, pb, analyzer, serial_port=led_device.path, strips=[R.LightStrip(num_lights=60, pin=6)],
            max_brightness=40)
    assert led_device.wait_for(lambda d: d.configurations, timeout=60)
    assert led_device.wait_for_colors(40, timeout=30)
    # The five dark colours the queue starts with, then the loud tone's
    # colours, none brighter than the cap.
    assert led_device.colors[:5] == [(0, 0, 0)] * 5
    assert any(c != (0, 0, 0) for c in led_device.colors[5:])
    assert max(max(c) for c in led_device.colors) <= 40


def test_subscribed_viewers_see_a_preview_of_the_frames_sent(start_server, channel_to, pb, fake_sound, sound_env,
                                                              sound):
    fake_sound.play(sound.tone(110, amplitude=0.9))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    viewer = ViewerStream(ch, pb, [("session-token", "preview")])
    token, viewer_id = viewer.assignment()
    ctl = Controller(ch, pb, token)
    analyzer = ctl.add_analyzer("spectral", ctl.add_input())
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    connect(ctl, pb, analyzer, network=network(pb, "ddp", port, 10), effect=pb.remote.LightEffect(name="spectrum"))
    ctl.subscribe(viewer_id, analyzer)
    previews = []
    while len([p for p in previews if any(p.rgb)]) < 5:
        previews.append(viewer.next_of("light_preview", timeout=30))
    for p in previews:
        assert (p.output, p.leds, len(p.rgb)) == (f"ddp://127.0.0.1:{port}", 10, 30)
    # A preview shows a frame the receiver really got.
    lit = [p.rgb for p in previews if any(p.rgb)]
    rx.events.wait(lambda: set(lit) & set(rx.frames), "a previewed frame among those received")
    rx.close()


def test_disconnecting_an_e131_output_sends_stream_terminated(show, pb):
    server, ctl, analyzer = show
    port = free_port()
    rx = SacnReceiver(port, [1])
    R = pb.remote
    try:
        reply = connect(ctl, pb, analyzer, network=network(pb, "e131", port, 20))
        rx.events.wait(lambda: len(rx.of(1)) >= 3, "packets on universe 1")
        assert not rx.of(1, True), "no termination while the output runs"
        ctl.call("DisconnectLights", R.DisconnectLightsRequest(light_connection_id=reply.light_connection_id),
                 R.Empty)
        terminated = rx.events.wait(lambda: rx.of(1, True), "stream-terminated packets")
    finally:
        rx.stop()
    assert not any(terminated[0].dmxData), "a stopping source leaves its LEDs dark"
    assert terminated[0].cid == rx.of(1)[0].cid
