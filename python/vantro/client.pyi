"""Typing stubs of vantro.client: the public API only (see client.py)."""
import dataclasses
import datetime
from collections.abc import Iterator, Sequence
from typing import Literal, Union

import grpc

__all__ = [
    "SPECTRAL", "TEMPO", "BEAT", "Client", "Show",
    "InputStream", "OutputStream", "Analyzer", "LightStrip",
    "Assignment", "Heartbeat", "SpectrumFrame", "Tempo", "Beat", "Update",
    "ViewerInfo", "SessionInfo", "ShowGraph", "Subscription", "LightConnectionInfo", "lights_from_url",
    "ApiError", "InvalidArgument", "NotFound", "AlreadyExists", "FailedPrecondition",
    "Unavailable", "Internal", "Unimplemented", "DeadlineExceeded", "Cancelled",
]

SPECTRAL: Literal["spectral"]
TEMPO: Literal["tempo"]
BEAT: Literal["beat"]

class ApiError(Exception):
    code: grpc.StatusCode
    message: str
    def __init__(self, message: str, code: grpc.StatusCode | None = None) -> None: ...

class InvalidArgument(ApiError): ...
class NotFound(ApiError): ...
class AlreadyExists(ApiError): ...
class FailedPrecondition(ApiError): ...
class Unavailable(ApiError): ...
class Internal(ApiError): ...
class Unimplemented(ApiError): ...
class DeadlineExceeded(ApiError): ...
class Cancelled(ApiError): ...

@dataclasses.dataclass(frozen=True)
class InputStream:
    backend: str
    device: str
    host: str

@dataclasses.dataclass(frozen=True)
class OutputStream:
    backend: str
    device: str
    host: str
    input: InputStream | None

@dataclasses.dataclass(frozen=True)
class Analyzer:
    name: str
    input: InputStream | None
    @property
    def kind(self) -> str: ...

@dataclasses.dataclass(frozen=True)
class LightStrip:
    num_lights: int
    pin: int

@dataclasses.dataclass(frozen=True)
class Assignment:
    session: str
    instance: str

@dataclasses.dataclass(frozen=True)
class Heartbeat:
    seq: int

@dataclasses.dataclass(frozen=True)
class SpectrumFrame:
    seq: int
    window_size: int
    volume: float
    bands: tuple[float, ...]

@dataclasses.dataclass(frozen=True)
class Tempo:
    seq: int
    window_size: int
    bpm: float

@dataclasses.dataclass(frozen=True)
class Beat:
    seq: int
    window_size: int
    steady: bool
    bpm: float
    confidence: float
    second_bpm: float
    since_last_beat: float

Update = Union[Assignment, Heartbeat, SpectrumFrame, Tempo, Beat]

@dataclasses.dataclass(frozen=True)
class ViewerInfo:
    session: str
    instance: str
    connected: bool
    connected_since: datetime.datetime | None

@dataclasses.dataclass(frozen=True)
class SessionInfo:
    token: str
    created_at: datetime.datetime
    viewers: tuple[ViewerInfo, ...]

@dataclasses.dataclass(frozen=True)
class Subscription:
    viewer: str
    analyzer: Analyzer

@dataclasses.dataclass(frozen=True)
class LightConnectionInfo:
    id: str
    analyzer: Analyzer
    output: str
    state: str
    error: str

@dataclasses.dataclass(frozen=True)
class ShowGraph:
    inputs: tuple[InputStream, ...]
    outputs: tuple[OutputStream, ...]
    analyzers: tuple[Analyzer, ...]
    subscriptions: tuple[Subscription, ...]
    lights: tuple[LightConnectionInfo, ...]

def lights_from_url(url: str) -> object: ...

class Client:
    target: str
    timeout: float
    reconnect_timeout: float
    control_key: str | None
    def __init__(self, target: str = "127.0.0.1:9000", *, timeout: float = 30.0,
                 reconnect_timeout: float = 30.0, channel: grpc.Channel | None = None,
                 control_key: str | None = None) -> None: ...
    def __enter__(self) -> Client: ...
    def __exit__(self, *exc: object) -> None: ...
    def close(self) -> None: ...
    def sessions(self) -> list[SessionInfo]: ...
    def join(self, session: str | None = None, instance: str | None = None) -> Show: ...
    def control(self, session: str, instance: str) -> Show: ...

class Show:
    client: Client
    session: str
    instance: str
    # Made by Client.join() and Client.control(), not by hand.
    def __init__(self, client: Client, session: str, instance: str, *, call: object) -> None: ...
    def __enter__(self) -> Show: ...
    def __exit__(self, *exc: object) -> None: ...
    @property
    def metadata(self) -> list[tuple[str, str]]: ...
    def add_input(self) -> InputStream: ...
    def add_output(self, input: InputStream) -> OutputStream: ...
    def add_analyzer(self, input: InputStream, kind: Literal["spectral", "tempo", "beat"] = "spectral") -> Analyzer: ...
    def subscribe(self, analyzer: Analyzer, viewer: str | None = None) -> None: ...
    def connect_lights(self, analyzer: Analyzer, serial_port: str, strips: Sequence[LightStrip]) -> None: ...
    def connect_light_url(self, analyzer: Analyzer, url: str) -> str: ...
    def disconnect_lights(self, light_connection_id: str) -> None: ...
    def describe(self) -> ShowGraph: ...
    def remove(self, piece: InputStream | OutputStream | Analyzer) -> None: ...
    def unsubscribe(self, analyzer: Analyzer, viewer: str | None = None) -> None: ...
    def leave(self) -> None: ...
    def close(self) -> None: ...
    def updates(self) -> Iterator[Update]: ...
    def spectrum(self) -> Iterator[SpectrumFrame]: ...
    def tempo(self) -> Iterator[Tempo]: ...
    def beats(self) -> Iterator[Beat]: ...
