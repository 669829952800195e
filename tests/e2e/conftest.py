"""Shared set-up of the end-to-end tests.

Every file named fixtures_*.py in this folder is loaded as a pytest plugin, so
each area keeps its fixtures (server process, fake sound device, LED device
emulator...) in a module of its own.
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

pytest_plugins = sorted(p.stem for p in HERE.glob("fixtures_*.py"))
