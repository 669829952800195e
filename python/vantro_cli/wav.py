"""Reading WAV files: 16-, 24- and 32-bit integer and 32-bit float samples,
plain or in the extensible header form, as float32 frames in [-1, 1).

The standard library's `wave` module reads integer samples only, so the RIFF
chunks are parsed here."""
from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import BinaryIO, Iterator

import numpy as np

PCM = 0x0001
IEEE_FLOAT = 0x0003
EXTENSIBLE = 0xFFFE
# The extensible header's sub-format GUID is the format tag followed by
# these fixed bytes.
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"

_TAG_NAMES = {0x0002: "ADPCM", 0x0006: "A-law", 0x0007: "mu-law", 0x0011: "IMA ADPCM", 0x0055: "MP3"}
SUPPORTED = "16-, 24- or 32-bit integer or 32-bit float samples"


class WavError(ValueError):
    """The file is not a WAV file this reader can decode; the message says why."""


@dataclass(frozen=True)
class WavInfo:
    sample_rate: int
    channels: int
    bits: int
    is_float: bool
    frames: int
    data_offset: int
    block_align: int

    @property
    def duration(self) -> float:
        return self.frames / self.sample_rate

    @property
    def description(self) -> str:
        kind = "float" if self.is_float else "integer"
        return f"{self.sample_rate} Hz, {self.channels} channel{'s' if self.channels != 1 else ''}, {self.bits}-bit {kind}"


def _chunks(f: BinaryIO, file_size: int) -> Iterator[tuple[bytes, int, int]]:
    """(chunk id, offset of its body, declared body size) for each chunk."""
    pos = 12
    while pos + 8 <= file_size:
        f.seek(pos)
        header = f.read(8)
        if len(header) < 8:
            return
        cid, size = struct.unpack("<4sI", header)
        yield cid, pos + 8, size
        pos += 8 + size + (size & 1)  # bodies are padded to an even length


def read_info(path: str | os.PathLike) -> WavInfo:
    with open(path, "rb") as f:
        file_size = os.fstat(f.fileno()).st_size
        head = f.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
            raise WavError("not a WAV file (no RIFF/WAVE header)")
        if head[:4] == b"RF64":
            raise WavError("RF64 (64-bit size) WAV files are not supported")
        fmt = None
        data = None
        for cid, offset, size in _chunks(f, file_size):
            if cid == b"fmt ":
                f.seek(offset)
                fmt = f.read(min(size, 40))
            elif cid == b"data":
                # A streamed file may declare a size beyond its end; what is
                # there is what we read.
                data = (offset, min(size, file_size - offset))
            if fmt is not None and data is not None:
                break
        if fmt is None or len(fmt) < 16:
            raise WavError("no valid format chunk")
        if data is None:
            raise WavError("no data chunk")
        tag, channels, rate, _byte_rate, block_align, bits = struct.unpack("<HHIIHH", fmt[:16])
        if tag == EXTENSIBLE:
            if len(fmt) < 40:
                raise WavError("truncated extensible format chunk")
            sub = fmt[24:40]
            if sub[2:] != _GUID_TAIL:
                raise WavError("unsupported sample format (unknown extensible sub-format)")
            tag = struct.unpack("<H", sub[:2])[0]
        if tag not in (PCM, IEEE_FLOAT):
            name = _TAG_NAMES.get(tag, f"format tag 0x{tag:04x}")
            raise WavError(f"unsupported sample format: {name} (supported: {SUPPORTED})")
        is_float = tag == IEEE_FLOAT
        if (is_float and bits != 32) or (not is_float and bits not in (16, 24, 32)):
            kind = "float" if is_float else "integer"
            raise WavError(f"unsupported sample format: {bits}-bit {kind} (supported: {SUPPORTED})")
        if channels < 1 or rate < 1:
            raise WavError(f"invalid format: {channels} channels at {rate} Hz")
        if block_align != channels * bits // 8:
            raise WavError(f"invalid format: block size {block_align} for {channels} channels of {bits} bits")
        offset, size = data
        return WavInfo(rate, channels, bits, is_float, size // block_align, offset, block_align)


def decode(raw: bytes, info: WavInfo) -> np.ndarray:
    """Frames by channels, float32, integers scaled to [-1, 1)."""
    n = len(raw) // info.block_align
    raw = raw[: n * info.block_align]
    if info.is_float:
        x = np.frombuffer(raw, dtype="<f4").astype(np.float32)
        # Corrupt or generated files may carry NaN or infinities; they would
        # poison every later result.
        np.nan_to_num(x, copy=False, nan=0.0, posinf=1.0, neginf=-1.0)
    elif info.bits == 16:
        x = np.frombuffer(raw, dtype="<i2").astype(np.float32) / np.float32(32768.0)
    elif info.bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = (v ^ 0x800000) - 0x800000  # sign-extend
        x = v.astype(np.float32) / np.float32(8388608.0)
    else:
        x = (np.frombuffer(raw, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    return x.reshape(n, info.channels)


def blocks(path: str | os.PathLike, info: WavInfo, frames: int) -> Iterator[np.ndarray]:
    """The file's frames in blocks of `frames` (the last one may be shorter)."""
    with open(path, "rb") as f:
        f.seek(info.data_offset)
        left = info.frames
        while left > 0:
            n = min(frames, left)
            raw = f.read(n * info.block_align)
            if not raw:
                return
            block = decode(raw, info)
            if len(block) == 0:
                return
            left -= len(block)
            yield block
