"""Lights driven by analysis, end to end: the fake sound device, a spectral
analyzer, and an emulated LED controller on a pseudo-terminal. Connecting
takes at least 11 s (1 s after the handshake, 10 s of silence to drain)."""
import os
import re
import time

import grpc
import pytest

from controller_client import Controller, expect_status
from fixtures_server import DEFAULT_SERIAL_PORTS, TEST_SERIAL_PORTS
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
    # Allowed by pattern, so the light thread's own check is what refuses it.
    server = start_server(env=sound_env, serial_ports=TEST_SERIAL_PORTS + [f"{tmp_path}/*"])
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


def test_requests_the_device_could_never_follow_are_refused(start_server, channel_to, pb, raw_sound_env, sound,
                                                              led_device):
    server = start_server(env=raw_sound_env(sound.float32_raw([0.0] * 4410)))
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "refuse")]).assignment()
    ctl = Controller(ch, pb, token)
    source = ctl.add_input()
    spectral = ctl.add_analyzer("spectral", source)
    tempo = ctl.add_analyzer("bpm", source)
    R = pb.remote

    def lights(*strips):
        return R.Lights(serial_port=led_device.path,
                        strips=[R.LightStrip(pin=p, num_lights=n) for p, n in strips])

    INVALID = grpc.StatusCode.INVALID_ARGUMENT
    cases = [
        (lights((200, 60)), spectral, INVALID, "light strip 0: pin 200 does not fit a signed byte (-128 to 127)"),
        (lights((6, 60), (-129, 60)), spectral, INVALID,
         "light strip 1: pin -129 does not fit a signed byte (-128 to 127)"),
        (lights((6, 0)), spectral, INVALID, "light strip 0: num_lights 0 is not between 1 and 65535"),
        (lights((6, 60), (7, 70000)), spectral, INVALID, "light strip 1: num_lights 70000 is not between 1 and 65535"),
        # The checks that were there before come first.
        (lights((200, 0)), None, INVALID, "missing audio analyzer descriptor"),
        (R.Lights(serial_port=led_device.path), spectral, INVALID, "no light strips"),
    ]
    for light_msg, analyzer, code, message in cases:
        req = R.ConnectLightsToAudioAnalyzerRequest(lights=light_msg, audio_analyzer_descriptor=analyzer)
        expect_status(lambda: ctl.call("ConnectLightsToAudioAnalyzer", req, R.InstanceSubscriptions), code, message)

    # A tempo detector gives no spectrum to make colours of; the message names
    # it as the console line does.
    req = R.ConnectLightsToAudioAnalyzerRequest(lights=lights((6, 60)), audio_analyzer_descriptor=tempo)
    with pytest.raises(grpc.RpcError) as err:
        ctl.call("ConnectLightsToAudioAnalyzer", req, R.InstanceSubscriptions)
    named = server.wait_for(r"connect leds to analyzer .*BpmDetectionAnalyzer.* in session")[-1]
    text = re.search(r"connect leds to analyzer (.*) in session", named).group(1)
    assert (err.value.code(), err.value.details()) == (
        grpc.StatusCode.FAILED_PRECONDITION, f"audio analyzer {text} gives no spectrum: lights need a spectral analyzer")

    # Nothing was started for any of them: the port was never opened.
    assert not any(l.startswith("light serial port: ") for l in server.stdout_lines)
    assert not any(l.startswith("opening serial port: ") for l in server.stdout_lines)
    assert led_device.received == b""
    # The same device on the spectral analyzer is driven.
    connect_lights(ctl, pb, led_device.path, spectral)
    assert led_device.wait_for(lambda d: d.connects, timeout=30)


def test_only_allowed_serial_ports_open(start_server, channel_to, pb, raw_sound_env, sound, led_device):
    # The server's own default list: serial devices, no pseudo-terminals.
    server = start_server(env=raw_sound_env(sound.float32_raw([0.0] * 4410)), serial_ports=DEFAULT_SERIAL_PORTS)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "allow")]).assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    terminal = os.readlink(led_device.path)  # another login's terminal, as far as the server knows
    refused = [led_device.path, terminal, "/dev/ttyUSB0/../.." + terminal, "/dev/serial/by-id/../.." + terminal[4:],
               "ttyUSB0", "/dev/tty"]
    for path in refused:
        expect_status(lambda: connect_lights(ctl, pb, path, spectral), grpc.StatusCode.INVALID_ARGUMENT,
                      f'serial port "{path}" is not allowed: it matches none of the server\'s serial_ports patterns')
    # Other mistakes are still told first.
    expect_status(lambda: connect_lights(ctl, pb, terminal, None), grpc.StatusCode.INVALID_ARGUMENT,
                  "missing audio analyzer descriptor")
    # Nothing was opened, and not a byte reached the terminal.
    assert not any(l.startswith(("light serial port: ", "opening serial port: ")) for l in server.stdout_lines)
    assert led_device.received == b""

    # Naming the terminals in serial_ports lets the same device work.
    allowed = start_server(env=raw_sound_env(sound.float32_raw([0.0] * 4410)), serial_ports=["/dev/pts/*"])
    ch = channel_to(allowed)
    token, _ = ViewerStream(ch, pb, [("session-token", "allow")]).assignment()
    ctl = Controller(ch, pb, token)
    connect_lights(ctl, pb, terminal, ctl.add_analyzer("spectral", ctl.add_input()))
    assert led_device.wait_for(lambda d: d.connects, timeout=30)
