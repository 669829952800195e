"""Tests of what client developers use: the Python client (vantro.client),
the examples in examples/, and the API reference.

Servers run in processes of their own with the fake sound device, through
the end-to-end fixtures; this process holds the clients. The module under
test is imported from VANTRO_PYTHON_DIR (build/python by default).
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from fixtures_audio import fake_sound, sound, sound_env  # noqa: E402,F401
from fixtures_server import BUILD_PYTHON, ROOT, channel_to, free_port, start_server  # noqa: E402,F401

sys.path.insert(0, str(BUILD_PYTHON))
