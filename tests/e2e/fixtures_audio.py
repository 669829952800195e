"""Fixtures: fake sound devices for server processes, reached through the
real alsa-lib (see scripts/fake_sound.py).

* fake_sound: a private PulseAudio daemon with a null sink, started for the
  test; ALSA's `default` device plays into the sink and records its monitor
  at real-time pace. It plays silence until `fake_sound.play(...)` loops a
  signal (`sound.tone(1000)`, `sound.beats(100)`, ...).
* sound_env: the environment for a server process using that device (pass
  it as `env=` to start_server or subprocess.Popen).
* raw_sound_env(data): the paceless variant, ALSA's file plugin over null
  reading `data` (interleaved float32, 44100 Hz stereo at the default
  configuration; `sound.float32_raw` makes it); past its end the plugin
  repeats stale data.
* no_capture_env: a machine whose only device can play but not record.
* mic_only_env(data): a machine whose only device records `data` (as
  raw_sound_env, no pace) and cannot play.

Every process started here is stopped by its process id at the end of the
test.
"""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import fake_sound as sound_lib  # noqa: E402


@pytest.fixture
def sound():
    """The signal makers and configuration writers of scripts/fake_sound.py."""
    return sound_lib


@pytest.fixture
def fake_sound():
    """A running FakeSoundDevice (silent until .play); stopped after the test."""
    device = sound_lib.FakeSoundDevice()
    device.start()
    try:
        yield device
    finally:
        device.stop()


@pytest.fixture
def sound_env(fake_sound):
    """The whole environment for a process that should use the fake device."""
    env = dict(os.environ)
    env.update(fake_sound.env)
    return env


@pytest.fixture
def raw_sound_env(tmp_path):
    """raw_sound_env(data: bytes) -> environment whose default device reads
    `data` through the file plugin (no pace, no daemon)."""
    count = 0

    def make(data: bytes) -> dict:
        nonlocal count
        count += 1
        raw = tmp_path / f"input-{count}.raw"
        raw.write_bytes(data)
        env = dict(os.environ)
        env.update(sound_lib.write_file_config(tmp_path / f"asound-raw-{count}.conf", raw))
        return env

    return make


@pytest.fixture
def no_capture_env(tmp_path):
    """Environment of a machine with a playback device and no capture device."""
    conf = sound_lib.write_alsa_config(tmp_path / "asound-no-capture.conf", {
        "default": sound_lib.playback_only("type null", description="Speaker without microphone"),
    })
    env = dict(os.environ)
    env["ALSA_CONFIG_PATH"] = str(conf)
    return env


@pytest.fixture
def mic_only_env(tmp_path):
    """mic_only_env(data: bytes) -> environment of a machine whose only device
    is a microphone reading `data` through the file plugin (no pace)."""
    def make(data: bytes) -> dict:
        raw = tmp_path / "mic.raw"
        raw.write_bytes(data)
        conf = sound_lib.write_alsa_config(tmp_path / "asound-mic-only.conf", {
            "default": sound_lib.capture_only(sound_lib.file_pcm(str(raw)), description="Microphone only"),
        })
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = str(conf)
        return env

    return make
