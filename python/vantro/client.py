"""A small client of the Vantro remote API over gRPC.

    from vantro.client import Client, SPECTRAL

    with Client("127.0.0.1:9000") as client:
        show = client.join()                    # a new session, joined as a viewer
        mic = show.add_input()                  # the server's capture device
        bands = show.add_analyzer(mic, SPECTRAL)
        show.subscribe(bands)                   # send its results to this viewer
        for frame in show.spectrum():
            print(frame.volume, frame.bands)

The client talks to a server in another process (or on another machine) with
grpcio. Importing it loads the `vantro` extension, its parent package, but
starts nothing there: no thread, no socket, no server. It needs the packages grpcio and
protobuf (`pip install .[client]` in the repository installs both).

Threads: a Client may be shared between threads; a Show's update stream
(updates(), spectrum(), tempo()) has one reader at a time.
"""
from __future__ import annotations

import dataclasses
import datetime
import pathlib
import threading
import time
from collections.abc import Iterator, Sequence
from typing import Literal, Union

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

__all__ = [
    "SPECTRAL", "TEMPO", "BEAT", "Client", "Show",
    "InputStream", "OutputStream", "Analyzer", "LightStrip",
    "Assignment", "Heartbeat", "SpectrumFrame", "Tempo", "Beat", "Update",
    "ViewerInfo", "SessionInfo", "ShowGraph", "Subscription", "LightConnectionInfo", "lights_from_url",
    "ApiError", "InvalidArgument", "NotFound", "AlreadyExists", "FailedPrecondition",
    "Unavailable", "Internal", "Unimplemented", "DeadlineExceeded", "Cancelled",
]

SPECTRAL: Literal["spectral"] = "spectral"
TEMPO: Literal["tempo"] = "tempo"
BEAT: Literal["beat"] = "beat"

_ANALYZER_NAMES = {SPECTRAL: "SpectralAnalyzer", TEMPO: "BpmDetectionAnalyzer", BEAT: "BeatTracker"}
_VIEWER = "/proto.grpc.RemoteViewer/"
_CONTROLLER = "/proto.grpc.RemoteController/"


# ------------------------------------------------------------------ errors

class ApiError(Exception):
    """A call ended with a gRPC status other than OK.

    `code` is the grpc.StatusCode, `message` the server's status text (for
    example 'session "abcd" does not exist'). Each code the server uses has
    its own subclass, so `except NotFound:` works.
    """

    code: grpc.StatusCode = grpc.StatusCode.UNKNOWN

    def __init__(self, message: str, code: grpc.StatusCode | None = None):
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self) -> str:
        return f"{self.code.name}: {self.message}"


class InvalidArgument(ApiError):
    """Missing metadata or a missing or bad request field."""
    code = grpc.StatusCode.INVALID_ARGUMENT


class NotFound(ApiError):
    """A named session, viewer, input or analyzer does not exist."""
    code = grpc.StatusCode.NOT_FOUND


class AlreadyExists(ApiError):
    """The stream or analyzer to add exists already."""
    code = grpc.StatusCode.ALREADY_EXISTS


class FailedPrecondition(ApiError):
    """The named node cannot serve the call (lights on a tempo detector)."""
    code = grpc.StatusCode.FAILED_PRECONDITION


class Unavailable(ApiError):
    """A limit of the server is reached, the server is stopping, or it
    cannot be reached."""
    code = grpc.StatusCode.UNAVAILABLE


class Internal(ApiError):
    """The server failed."""
    code = grpc.StatusCode.INTERNAL


class Unimplemented(ApiError):
    """The server does not know the call."""
    code = grpc.StatusCode.UNIMPLEMENTED


class DeadlineExceeded(ApiError):
    """The call took longer than the client's time-out."""
    code = grpc.StatusCode.DEADLINE_EXCEEDED


class Cancelled(ApiError):
    """The call was cancelled."""
    code = grpc.StatusCode.CANCELLED


_ERRORS = {cls.code: cls for cls in (InvalidArgument, NotFound, AlreadyExists, FailedPrecondition, Unavailable,
                                     Internal, Unimplemented, DeadlineExceeded, Cancelled)}


def _error(code: grpc.StatusCode, message: str) -> ApiError:
    cls = _ERRORS.get(code)
    return cls(message) if cls else ApiError(message, code)


def _from_rpc(e: grpc.RpcError) -> ApiError:
    return _error(e.code(), e.details() or "")  # type: ignore[attr-defined]


# ------------------------------------------------------------------ values

@dataclasses.dataclass(frozen=True)
class InputStream:
    """A capture stream of a session (what AddAudioInputStream returned)."""
    backend: str
    device: str
    host: str


@dataclasses.dataclass(frozen=True)
class OutputStream:
    """A playback stream of a session, playing `input`."""
    backend: str
    device: str
    host: str
    input: InputStream | None


@dataclasses.dataclass(frozen=True)
class Analyzer:
    """An analyzer of a session: `name` is "SpectralAnalyzer",
    "BpmDetectionAnalyzer" or "BeatTracker"; `input` the capture stream it
    reads."""
    name: str
    input: InputStream | None

    @property
    def kind(self) -> str:
        """SPECTRAL, TEMPO, BEAT, or the server's name for another kind."""
        for kind, name in _ANALYZER_NAMES.items():
            if name == self.name:
                return kind
        return self.name


@dataclasses.dataclass(frozen=True)
class LightStrip:
    """One LED strip: its length and the controller's data pin."""
    num_lights: int
    pin: int


@dataclasses.dataclass(frozen=True)
class Assignment:
    """The identity the server gave a newly registered viewer."""
    session: str
    instance: str


@dataclasses.dataclass(frozen=True)
class Heartbeat:
    """Keep-alive, every 5 seconds; `seq` counts from 0 per viewer."""
    seq: int


@dataclasses.dataclass(frozen=True)
class SpectrumFrame:
    """One result of a spectral analyzer.

    `volume`: peak absolute sample of the window, 0.0 to 1.0 (full scale).
    `bands`: mel bands, lowest first, each normalised against its own recent
    history. `seq` counts the results of one subscription from 0;
    `window_size` is the number of frames analysed (2048).
    """
    seq: int
    window_size: int
    volume: float
    bands: tuple[float, ...]


@dataclasses.dataclass(frozen=True)
class Tempo:
    """One result of a tempo detector: `bpm` in beats per minute."""
    seq: int
    window_size: int
    bpm: float


@dataclasses.dataclass(frozen=True)
class Beat:
    """One result of a beat tracker.

    `steady` False means "no steady beat" (confidence below 0.25, silence, or
    nothing setting in); `bpm`, `second_bpm` and `since_last_beat` are then 0.
    `bpm`: 60 to 200; `confidence`: 0 to 1; `second_bpm`: the best other
    tempo (0 when none); `since_last_beat`: seconds from the last beat to the
    end of the audio the result was made from.
    """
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
    """A viewer as listed by Client.sessions()."""
    session: str
    instance: str
    connected: bool
    connected_since: datetime.datetime | None


@dataclasses.dataclass(frozen=True)
class SessionInfo:
    """A session as listed by Client.sessions()."""
    token: str
    created_at: datetime.datetime
    viewers: tuple[ViewerInfo, ...]


@dataclasses.dataclass(frozen=True)
class Subscription:
    """A viewer of the session fed by an analyzer."""
    viewer: str
    analyzer: Analyzer


@dataclasses.dataclass(frozen=True)
class LightConnectionInfo:
    """A light connection of the session: its id (for disconnect_lights),
    the analyzer it follows, where it sends (a serial port, or
    "protocol://host:port"), and its state: "connecting", "running",
    "retrying" or "failed", with the last problem in `error`."""
    id: str
    analyzer: Analyzer
    output: str
    state: str
    error: str


@dataclasses.dataclass(frozen=True)
class ShowGraph:
    """What a session runs, as Show.describe() found it."""
    inputs: tuple[InputStream, ...]
    outputs: tuple[OutputStream, ...]
    analyzers: tuple[Analyzer, ...]
    subscriptions: tuple[Subscription, ...]
    lights: tuple[LightConnectionInfo, ...]


# ---------------------------------------------------------------- messages

class _Messages:
    """The API's message classes, built from the schema shipped beside this
    module, in a pool of their own so they never clash with other copies of
    the same schema in the process."""

    def __init__(self) -> None:
        files = descriptor_pb2.FileDescriptorSet.FromString(
            pathlib.Path(__file__).with_name("schema.binpb").read_bytes())
        pool = descriptor_pool.DescriptorPool()
        for f in files.file:  # dependencies come first
            pool.AddSerializedFile(f.SerializeToString())
        self._pool = pool

    def __getattr__(self, name: str) -> type:
        package = "proto.audio.analysis" if name.startswith("Analysis") else "proto.grpc"
        full = f"{package}.{name.removeprefix('Analysis')}"
        cls = message_factory.GetMessageClass(self._pool.FindMessageTypeByName(full))
        setattr(self, name, cls)
        return cls


_pb_lock = threading.Lock()
_pb_instance: _Messages | None = None


def _pb() -> _Messages:
    global _pb_instance
    with _pb_lock:
        if _pb_instance is None:
            _pb_instance = _Messages()
        return _pb_instance


def _time(ts) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(ts.seconds + ts.nanos / 1e9, tz=datetime.timezone.utc)


def _input_value(m) -> InputStream:
    return InputStream(backend=m.backend, device=m.device, host=m.host)


def _input_message(value: InputStream):
    return _pb().AudioInputDescriptor(backend=value.backend, device=value.device, host=value.host)


def _output_value(d) -> OutputStream:
    return OutputStream(backend=d.backend, device=d.device, host=d.host,
                        input=_input_value(d.input) if d.HasField("input") else None)


def _output_message(value: OutputStream):
    m = _pb().AudioOutputDescriptor(backend=value.backend, device=value.device, host=value.host)
    if value.input is not None:
        m.input.CopyFrom(_input_message(value.input))
    return m


def _analyzer_value(d) -> Analyzer:
    return Analyzer(name=d.name, input=_input_value(d.input) if d.HasField("input") else None)


_LIGHT_STATES = ("connecting", "running", "retrying", "failed")


def _light_output(lights) -> str:
    if lights.HasField("network"):
        n = lights.network
        return f"{n.protocol}://{n.host or 'multicast'}" + (f":{n.port}" if n.port else "")
    return lights.serial_port


def _analyzer_message(value: Analyzer):
    m = _pb().AudioAnalyzerDescriptor(name=value.name)
    if value.input is not None:
        m.input.CopyFrom(_input_message(value.input))
    return m


def _update_value(m) -> Update | None:
    kind = m.WhichOneof("update")
    if kind == "heartbeat":
        return Heartbeat(seq=m.heartbeat.seq)
    if kind == "assignment":
        return Assignment(session=m.assignment.session_token.token, instance=m.assignment.instance_id.id)
    if kind == "result":
        r = m.result
        which = r.WhichOneof("result")
        if which == "spectral":
            return SpectrumFrame(seq=r.seq, window_size=r.window_size, volume=r.spectral.volume,
                                 bands=tuple(r.spectral.bands))
        if which == "bpm":
            return Tempo(seq=r.seq, window_size=r.window_size, bpm=r.bpm.bpm)
        if which == "beat":
            b = r.beat
            return Beat(seq=r.seq, window_size=r.window_size, steady=b.steady, bpm=b.bpm,
                        confidence=b.confidence, second_bpm=b.second_bpm, since_last_beat=b.since_last_beat)
    return None  # a kind this client does not know


# ------------------------------------------------------------------ light URLs

# Setting name in a light URL -> (message path in Lights, value type).
_LIGHT_SETTINGS = {
    "leds": ("network.leds", int),
    "universe": ("network.universe", int),
    "priority": ("network.priority", int),
    "source_name": ("network.source_name", str),
    "multicast": ("network.multicast", bool),
    "interface": ("network.multicast_interface", str),
    "effect": ("effect.name", str),
    "palette": ("effect.palette", str),
    "mirror": ("effect.mirror", bool),
    "speed": ("effect.speed", float),
    "reverse": ("effect.reverse", bool),
    "max_brightness": ("max_brightness", int),
    "budget_ma": ("power_budget.milliamps", int),
    "ma_per_channel": ("power_budget.milliamps_per_channel", float),
    "gamma": ("gamma", float),
    "auto_gain": ("auto_gain", bool),
    "delay_ms": ("delay_ms", int),
}


def _setting_value(key: str, text: str, kind: type):
    try:
        if kind is bool:
            if text in ("1", "true"):
                return True
            if text in ("0", "false"):
                return False
            raise ValueError
        return kind(text)
    except ValueError:
        what = {int: "a whole number", float: "a number", bool: "0 or 1"}[kind]
        raise ValueError(f"{key} must be {what} (got {text!r})") from None


def lights_from_url(url: str):
    """The Lights message of a network output described in one line:

        ddp://HOST[:PORT]?leds=N[&setting=value...]
        e131://HOST[:PORT]?leds=N&universe=U&priority=P&source_name=NAME
        e131://?leds=N&multicast=1[&interface=ADDR]
        artnet://HOST[:PORT]?leds=N&universe=U

    Settings: effect (color, spectrum, level, pulse, scroll), palette and
    mirror (spectrum), speed and reverse (scroll), max_brightness, budget_ma
    and ma_per_channel, gamma, auto_gain, delay_ms. Only the form is checked
    here (ValueError); the server checks every value's range."""
    from urllib.parse import parse_qsl, urlsplit  # noqa: PLC0415

    parts = urlsplit(url)
    if not parts.scheme or (parts.path not in ("", "/")) or parts.fragment or parts.username:
        raise ValueError(f"not a light URL like ddp://host:4048?leds=120 (got {url!r})")
    try:
        port = parts.port or 0
    except ValueError:
        raise ValueError(f"port must be a whole number from 1 to 65535 (in {url!r})") from None
    pb = _pb()
    lights = pb.Lights(network=pb.NetworkLightOutput(protocol=parts.scheme, host=parts.hostname or "", port=port))
    seen = set()
    for key, text in parse_qsl(parts.query, keep_blank_values=True, strict_parsing=bool(parts.query)):
        if key in seen:
            raise ValueError(f"{key} is given twice")
        seen.add(key)
        if key not in _LIGHT_SETTINGS:
            raise ValueError(f"{key} is not a light setting (settings: {', '.join(_LIGHT_SETTINGS)})")
        path, kind = _LIGHT_SETTINGS[key]
        *parents, field = path.split(".")
        target = lights
        for name in parents:
            target = getattr(target, name)
        setattr(target, field, _setting_value(key, text, kind))
    return lights


# ------------------------------------------------------------------ client

class Client:
    """A connection to one server.

    `target` is "host:port" (the gRPC port, 9000 by default). `timeout` is
    the deadline of each unary call in seconds; `reconnect_timeout` how long
    a Show's update stream keeps trying to reconnect after a drop. Pass
    `channel` to use a grpc.Channel of your own (the Client then does not
    close it). `control_key` is the server's control key, if it has one
    (`vantro start` prints it in the page address after "#key="): it goes
    with every controller call as "authorization: Bearer KEY".
    """

    def __init__(self, target: str = "127.0.0.1:9000", *, timeout: float = 30.0,
                 reconnect_timeout: float = 30.0, channel: grpc.Channel | None = None,
                 control_key: str | None = None):
        self.target = target
        self.control_key = control_key
        self.timeout = timeout
        self.reconnect_timeout = reconnect_timeout
        self._own_channel = channel is None
        self._channel = channel if channel is not None else grpc.insecure_channel(target)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; open update streams end."""
        if self._own_channel:
            self._channel.close()

    # Calls -----------------------------------------------------------------

    def _unary(self, path: str, request, response_type: type, metadata: Sequence[tuple[str, str]] = ()):
        call = self._channel.unary_unary(path, request_serializer=type(request).SerializeToString,
                                         response_deserializer=response_type.FromString)
        try:
            metadata = list(metadata)
            if self.control_key is not None and path.startswith(_CONTROLLER):
                metadata.append(("authorization", f"Bearer {self.control_key}"))
            return call(request, metadata=metadata, timeout=self.timeout)
        except grpc.RpcError as e:
            raise _from_rpc(e) from None

    def _connect(self, metadata: Sequence[tuple[str, str]]):
        pb = _pb()
        call = self._channel.unary_stream(_VIEWER + "Connect",
                                          request_serializer=pb.ViewerConnectRequest.SerializeToString,
                                          response_deserializer=pb.ViewerUpdate.FromString)
        return call(pb.ViewerConnectRequest(), metadata=list(metadata))

    def sessions(self) -> list[SessionInfo]:
        """Every session of the server with its viewers."""
        pb = _pb()
        reply = self._unary(_CONTROLLER + "GetSessions", pb.GetSessionsRequest(), pb.Sessions)
        out = []
        for s in reply.sessions:
            viewers = tuple(
                ViewerInfo(session=v.info.session_token.token, instance=v.info.instance_id.id,
                           connected=v.info.status == 0,
                           connected_since=_time(v.info.connected_since) if v.info.HasField("connected_since")
                           else None)
                for v in s.viewers)
            out.append(SessionInfo(token=s.token.token, created_at=_time(s.created_at), viewers=viewers))
        return out

    def join(self, session: str | None = None, instance: str | None = None) -> Show:
        """Joins a session as a viewer and returns its Show, whose update
        stream is open.

        Without `session` the server creates a session with a fresh token;
        a token it does not know creates a session under that text. Without
        `instance` the server assigns the viewer the lowest free id. Giving
        both of a viewer that exists resumes it (same subscriptions).
        Raises Unavailable at a limit of the server.
        """
        metadata = []
        if session is not None:
            metadata.append(("session-token", session))
        if instance is not None:
            metadata.append(("instance-id", instance))
        call = self._connect(metadata)
        try:
            if session is None or instance is None:
                first = _update_value(next(call))
                if not isinstance(first, Assignment):
                    raise Internal(f"the stream did not start with an assignment: {first!r}")
                session, instance = first.session, first.instance
            else:
                # Headers come at once, also for a resumed viewer that gets no
                # assignment; a refused call has ended by then.
                call.initial_metadata()
                if call.done() and call.code() != grpc.StatusCode.OK:
                    raise _error(call.code(), call.details() or "")
        except grpc.RpcError as e:
            raise _from_rpc(e) from None
        except StopIteration:
            raise Internal("the stream ended before the assignment") from None
        return Show(self, session, instance, call=call)

    def control(self, session: str, instance: str) -> Show:
        """A Show for controller calls in an existing session, with no update
        stream: `instance` names the caller in the server's log."""
        return Show(self, session, instance, call=None)


class Show:
    """One identity (session token and instance id) on a server: the
    controller calls that build the session's show, and, when made by
    Client.join(), the viewer's update stream."""

    def __init__(self, client: Client, session: str, instance: str, *, call):
        self.client = client
        self.session = session
        self.instance = instance
        self._call = call
        self._closed = False

    def __enter__(self) -> Show:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def metadata(self) -> list[tuple[str, str]]:
        """The metadata that names this identity in every call."""
        return [("session-token", self.session), ("instance-id", self.instance)]

    def _call_controller(self, method: str, request, response_type: type):
        return self.client._unary(_CONTROLLER + method, request, response_type, self.metadata)

    # Building the show --------------------------------------------------------

    def add_input(self) -> InputStream:
        """Starts recording from the server's capture device."""
        pb = _pb()
        reply = self._call_controller("AddAudioInputStream", pb.AddAudioInputStreamRequest(), pb.AudioInputStream)
        return _input_value(reply.input_descriptor)

    def add_output(self, input: InputStream) -> OutputStream:
        """Plays `input` on the server's playback device."""
        pb = _pb()
        request = pb.AddAudioOutputStreamRequest(input_descriptor=_input_message(input))
        d = self._call_controller("AddAudioOutputStream", request, pb.AudioOutputStream).output_descriptor
        return OutputStream(backend=d.backend, device=d.device, host=d.host,
                            input=_input_value(d.input) if d.HasField("input") else None)

    def add_analyzer(self, input: InputStream, kind: Literal["spectral", "tempo", "beat"] = SPECTRAL) -> Analyzer:
        """Runs an analysis of `input`: SPECTRAL (bands and volume), TEMPO or
        BEAT (tempo with confidence and beat phase)."""
        pb = _pb()
        if kind not in _ANALYZER_NAMES:
            raise ValueError(f"unknown analyzer kind {kind!r}: use {SPECTRAL!r}, {TEMPO!r} or {BEAT!r}")
        choice = pb.AnalysisAudioAnalyzer()
        if kind == SPECTRAL:
            choice.spectral.SetInParent()
        elif kind == BEAT:
            choice.beat.SetInParent()
        else:
            choice.bpm.SetInParent()
        request = pb.AddAudioAnalyzerRequest(analyzer=choice, input_descriptor=_input_message(input))
        d = self._call_controller("AddAudioAnalyzer", request, pb.AudioAnalyzer).descriptor
        return Analyzer(name=d.name, input=_input_value(d.input) if d.HasField("input") else None)

    def subscribe(self, analyzer: Analyzer, viewer: str | None = None) -> None:
        """Sends every later result of `analyzer` to a viewer of the session
        (this Show's own instance unless `viewer` names another)."""
        pb = _pb()
        request = pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=self.instance if viewer is None else viewer),
            audio_analyzer_descriptor=_analyzer_message(analyzer))
        self._call_controller("SubscribeToAudioAnalyzer", request, pb.InstanceSubscriptions)

    def connect_lights(self, analyzer: Analyzer, serial_port: str, strips: Sequence[LightStrip]) -> None:
        """Colours the LED strips of the controller on `serial_port` (a path
        on the server's machine) from a spectral analyzer."""
        pb = _pb()
        lights = pb.Lights(serial_port=serial_port,
                           strips=[pb.LightStrip(num_lights=s.num_lights, pin=s.pin) for s in strips])
        request = pb.ConnectLightsToAudioAnalyzerRequest(lights=lights,
                                                         audio_analyzer_descriptor=_analyzer_message(analyzer))
        self._call_controller("ConnectLightsToAudioAnalyzer", request, pb.InstanceSubscriptions)

    def connect_light_url(self, analyzer: Analyzer, url: str) -> str:
        """Drives a network LED receiver from a spectral analyzer, the output
        described in one line (see lights_from_url), for example
        `ddp://10.0.0.7:4048?leds=120&effect=spectrum`; an output with
        `effect=pulse` may follow a BEAT analyzer instead, flashing on each
        beat it tracks. Returns the light
        connection's id (for disconnect_lights). Raises ValueError for a URL
        of the wrong form, InvalidArgument (naming the field) for a value
        the server refuses."""
        pb = _pb()
        request = pb.ConnectLightsToAudioAnalyzerRequest(lights=lights_from_url(url),
                                                         audio_analyzer_descriptor=_analyzer_message(analyzer))
        reply = self._call_controller("ConnectLightsToAudioAnalyzer", request, pb.InstanceSubscriptions)
        return reply.light_connection_id

    def disconnect_lights(self, light_connection_id: str) -> None:
        """Stops a light connection of the session; a network receiver is
        told the stream ended where its protocol can say so (E1.31)."""
        pb = _pb()
        request = pb.DisconnectLightsRequest(light_connection_id=light_connection_id)
        self._call_controller("DisconnectLights", request, pb.Empty)

    # Inspecting and taking apart ------------------------------------------

    def describe(self) -> ShowGraph:
        """What the session runs: inputs, outputs, analyzers, subscriptions
        and light connections with their state."""
        pb = _pb()
        g = self._call_controller("DescribeSession", pb.DescribeSessionRequest(), pb.SessionGraph)
        return ShowGraph(
            inputs=tuple(_input_value(d) for d in g.inputs),
            outputs=tuple(_output_value(d) for d in g.outputs),
            analyzers=tuple(_analyzer_value(a.analyzer) for a in g.analyzers),
            subscriptions=tuple(Subscription(viewer=s.viewer.id, analyzer=_analyzer_value(s.analyzer))
                                for s in g.subscriptions),
            lights=tuple(LightConnectionInfo(id=l.id, analyzer=_analyzer_value(l.analyzer),
                                             output=_light_output(l.lights),
                                             state=_LIGHT_STATES[l.state] if l.state < len(_LIGHT_STATES)
                                             else str(l.state),
                                             error=l.error)
                         for l in g.lights))

    def remove(self, piece: InputStream | OutputStream | Analyzer) -> None:
        """Stops a piece of the show with everything built on it: an input
        with its outputs, analyzers, subscriptions and lights; an analyzer
        with its subscriptions and lights. Raises NotFound when it is gone."""
        pb = _pb()
        if isinstance(piece, InputStream):
            self._call_controller("RemoveAudioInputStream",
                                  pb.RemoveAudioInputStreamRequest(input_descriptor=_input_message(piece)), pb.Empty)
        elif isinstance(piece, OutputStream):
            self._call_controller("RemoveAudioOutputStream",
                                  pb.RemoveAudioOutputStreamRequest(output_descriptor=_output_message(piece)),
                                  pb.Empty)
        elif isinstance(piece, Analyzer):
            self._call_controller("RemoveAudioAnalyzer",
                                  pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=_analyzer_message(piece)),
                                  pb.Empty)
        else:
            raise TypeError(f"cannot remove a {type(piece).__name__}")

    def unsubscribe(self, analyzer: Analyzer, viewer: str | None = None) -> None:
        """Stops feeding a viewer (this Show's own unless `viewer` names
        another) from `analyzer`."""
        pb = _pb()
        request = pb.UnsubscribeFromAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=self.instance if viewer is None else viewer),
            audio_analyzer_descriptor=_analyzer_message(analyzer))
        self._call_controller("UnsubscribeFromAudioAnalyzer", request, pb.Empty)

    # The viewer --------------------------------------------------------------

    def leave(self) -> None:
        """Removes this viewer from its session and closes the stream."""
        pb = _pb()
        try:
            self.client._unary(_VIEWER + "Disconnect", pb.ViewerDisconnectRequest(), pb.Empty, self.metadata)
        finally:
            self.close()

    def close(self) -> None:
        """Closes the update stream (the viewer stays in its session until the
        server's viewer time-out)."""
        self._closed = True
        if self._call is not None:
            self._call.cancel()

    def updates(self) -> Iterator[Update]:
        """Every item of the viewer's stream: Assignment, Heartbeat,
        SpectrumFrame, Tempo and Beat values.

        After a drop (connection lost, server restarting) the stream is
        opened again under the same session token and instance id, for up to
        the client's reconnect_timeout; the viewer keeps its subscriptions.
        Ends when close() is called or another Connect of this identity took
        over; raises ApiError when the server ends the stream with an error
        or cannot be reached again in time.
        """
        if self._call is None:
            raise ValueError("this Show has no update stream: make it with Client.join()")
        while not self._closed:
            try:
                for message in self._call:
                    value = _update_value(message)
                    if value is not None:
                        yield value
                return  # ended with OK: another stream of this identity took over
            except grpc.RpcError as e:
                if self._closed:
                    return
                if e.code() != grpc.StatusCode.UNAVAILABLE:  # type: ignore[attr-defined]
                    raise _from_rpc(e) from None
                self._reconnect(_from_rpc(e))

    def _reconnect(self, cause: ApiError) -> None:
        deadline = time.monotonic() + self.client.reconnect_timeout
        pause = 0.05
        while not self._closed:
            # A server that is going away may leave its port half open: wait
            # for a working connection no longer than the time-out allows.
            try:
                grpc.channel_ready_future(self.client._channel).result(
                    timeout=max(0.0, deadline - time.monotonic()))
            except grpc.FutureTimeoutError:
                raise _error(grpc.StatusCode.UNAVAILABLE,
                             f"no connection within the reconnect time-out ({self.client.reconnect_timeout} s)") from cause
            call = self.client._connect(self.metadata)
            call.initial_metadata()  # headers at once when the server took the stream
            if not call.done() or call.code() == grpc.StatusCode.OK:
                self._call = call
                return
            if call.code() != grpc.StatusCode.UNAVAILABLE or time.monotonic() + pause > deadline:
                raise _error(call.code(), call.details() or "") from cause
            time.sleep(pause)  # back-off between attempts, not synchronisation
            pause = min(pause * 2, 1.0)

    def spectrum(self) -> Iterator[SpectrumFrame]:
        """The spectral results among the updates (see updates())."""
        for u in self.updates():
            if isinstance(u, SpectrumFrame):
                yield u

    def tempo(self) -> Iterator[Tempo]:
        """The tempo results among the updates (see updates())."""
        for u in self.updates():
            if isinstance(u, Tempo):
                yield u

    def beats(self) -> Iterator[Beat]:
        """The beat tracker results among the updates (see updates())."""
        for u in self.updates():
            if isinstance(u, Beat):
                yield u
