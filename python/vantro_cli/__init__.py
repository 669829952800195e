"""The `vantro` command: start a server, list sound devices, analyse a WAV
file. Pure Python over the `vantro` extension module."""
from .cli import main

__all__ = ["main"]
