"""vantro.audio_devices() lists the sound devices through the real alsa-lib."""
import json
import os
import subprocess
import sys

from fixtures_server import BUILD_PYTHON

LIST = "import json, vantro; print(json.dumps(vantro.audio_devices()))"


def audio_devices(env: dict) -> list:
    env = dict(env, PYTHONPATH=str(BUILD_PYTHON))
    out = subprocess.run([sys.executable, "-c", LIST], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # alsa-lib's own messages stay silent
    return json.loads(out.stdout)


def test_lists_names_descriptions_and_directions(tmp_path, sound):
    conf = sound.write_alsa_config(tmp_path / "asound.conf", {
        "default": sound.null_pcm("Everything"),
        "mic": sound.null_pcm("Studio microphone", ioid="Input"),
        "speaker": sound.playback_only("type null", description="Desk speaker"),
        "hidden": "type null",  # not listed: no hint
    })
    devices = audio_devices(dict(os.environ, ALSA_CONFIG_PATH=str(conf)))
    assert devices == [
        {"name": "default", "description": "Everything", "capture": True, "playback": True},
        {"name": "mic", "description": "Studio microphone", "capture": True, "playback": False},
        {"name": "speaker", "description": "Desk speaker", "capture": False, "playback": True},
    ]


def test_fake_sound_device_is_the_listed_default(sound_env):
    devices = audio_devices(sound_env)
    assert [d["name"] for d in devices] == ["default"]
    assert devices[0]["capture"] and devices[0]["playback"]
