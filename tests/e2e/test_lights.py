"""Lights driven by analysis, end to end: the fake sound device, a spectral
analyzer, and an emulated LED controller on a pseudo-terminal. Connecting
takes at least 11 s (1 s after the handshake, 10 s of silence to drain)."""
import time

import grpc
import pytest

from controller_client import Controller, expect_status
from viewer_client import ViewerStream


def connect_lights(ctl, pb, port, analyzer):
    R = pb.remote
    req = R.ConnectLightsToAudioAnalyzerRequest(
        lights=R.Lights(serial_port=port, strips=[R.LightStrip(num_lights=60, pin=6)]),
        audio_analyzer_descriptor=analyzer)
    return ctl.call("ConnectLightsToAudioAnalyzer", req, R.InstanceSubscriptions)


def test_colours_follow_the_input_and_survive_a_replug(start_server, channel_to, pb, fake_sound, sound_env,
                                                         sound, led_device):
    fake_sound.play(sound.beats(120, amplitude=0.9))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "leds")]).assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    connect_lights(ctl, pb, led_device.path, spectral)
    server.wait_for(f"^light serial port: {led_device.path}$")
    server.wait_for("^num light strips: 1$")

    assert led_device.wait_for(lambda d: d.configurations, timeout=60)
    assert led_device.configurations[0] == [(6, 60)]
    assert led_device.wait_for_colors(60, timeout=30)
    assert led_device.colors[:5] == [(0, 0, 0)] * 5
    assert len(set(led_device.colors[5:60])) > 3  # the colours move with the beat

    # Pull the cable, plug it back: the lights come back on their own.
    configured = len(led_device.configurations)
    led_device.vanish()
    time.sleep(1.5)
    led_device.restore()
    assert led_device.wait_for(lambda d: len(d.configurations) > configured, timeout=60)
    before = len(led_device.colors)
    assert led_device.wait_for_colors(before + 30, timeout=30)


def test_lights_path_must_be_a_terminal(start_server, channel_to, pb, fake_sound, sound_env, tmp_path):
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "file")]).assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    target = tmp_path / "not-a-device"
    target.write_bytes(b"keep")
    connect_lights(ctl, pb, str(target), spectral)  # answered at once; the thread refuses the path
    server.wait_for("^error: ", timeout=20)
    assert target.read_bytes() == b"keep"
    expect_status(lambda: connect_lights(ctl, pb, "", spectral), grpc.StatusCode.INVALID_ARGUMENT,
                  "missing light serial connection port")
