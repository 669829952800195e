"""`vantro show`: a whole show from the command line, without a browser.

The server runs in a child process (`vantro start` on free loopback ports):
the module's own gRPC stack and the client's grpcio stay in separate
processes. This process then builds the show through the public client,
as any controller would: a viewer joins a new session (and stays, so the
session lives as long as the show), the capture device is recorded, a
spectral analyzer reads it, and each `--lights` URL becomes one light
output. A `pulse` output follows a beat tracker instead (flashing on its
beats), added when the first such output or `--tempo` needs one; with
`--tempo` the viewer hears the beat tracker and prints its tempo as it
changes, beside the tempo detector's own lines from the server. Ctrl-C (or
SIGTERM) ends the show: each light connection is removed (an E1.31 receiver
is told the stream ended), then the child is asked to stop.
"""
from __future__ import annotations

import argparse
import os
import secrets
import signal
import subprocess
import sys
import threading
import time

from . import messages
from .cli import CONTROL_KEY_ENV, PROG, beat_text, fail, free_port, say, stop_on_signals, wait_listening


def _server_command(args: argparse.Namespace, port: int, frontend_port: int) -> list[str]:
    cmd = [sys.executable, "-m", "vantro_cli", "start", "--host", "127.0.0.1", "--port", str(port),
           "--frontend-port", str(frontend_port)]
    if args.input_device:
        cmd += ["--input-device", args.input_device]
    if args.output_device:
        cmd += ["--output-device", args.output_device]
    return cmd


class TempoLines:
    """The beat tracker's estimate as terminal lines, one per change rather
    than one per result (about 60 a second). The first result is shown at
    once; after that a change shows once it has held for `hold_s` seconds,
    so an estimate that wavers about the confidence threshold, or by a
    fraction of a BPM, does not fill the screen. A change is the tracker
    finding or losing a steady beat, or the tempo moving by `min_step_bpm`
    or more from the one shown."""

    def __init__(self, hold_s: float = 1.0, min_step_bpm: float = 1.0):
        self.hold_s = hold_s
        self.min_step_bpm = min_step_bpm
        self._shown = None  # (steady, bpm) of the last line
        self._changed_at: float | None = None

    def _same(self, steady: bool, bpm: float) -> bool:
        shown_steady, shown_bpm = self._shown
        return steady == shown_steady and (not steady or abs(bpm - shown_bpm) < self.min_step_bpm)

    def update(self, beat, now: float) -> str | None:
        """The line to print for one result received at `now` (seconds,
        monotonic), or None."""
        if self._shown is not None and self._same(beat.steady, beat.bpm):
            self._changed_at = None
            return None
        if self._shown is not None:
            if self._changed_at is None:
                self._changed_at = now
            if now - self._changed_at < self.hold_s:
                return None
        self._shown = (beat.steady, beat.bpm)
        self._changed_at = None
        return f"{PROG}: beat tracker: " + beat_text(beat.steady, beat.bpm, beat.confidence, beat.second_bpm)


def _keep_reading(show, api, tempo_lines: TempoLines | None) -> None:
    """Reads the viewer's stream (heartbeats, and the beat tracker's results
    with --tempo) so the server sees it alive."""
    try:
        for update in show.updates():
            if tempo_lines is not None and isinstance(update, api.Beat):
                line = tempo_lines.update(update, time.monotonic())
                if line:
                    say(line)
    except Exception:  # the stream ends with the show; nothing to report
        pass


def follows_beats(lights) -> bool:
    """Whether a light output (its Lights message) follows a beat tracker
    rather than the spectrum: the pulse does."""
    return lights.effect.name == "pulse"


def cmd_show(args: argparse.Namespace) -> int:
    try:
        from vantro import client as api  # noqa: PLC0415
    except ImportError as e:
        return fail(f"the vantro client cannot be imported ({e}); install it with 'pip install .[client]'")
    # The form of every URL is checked before anything starts.
    for url in args.lights:
        try:
            api.lights_from_url(url)
        except ValueError as e:
            return fail(f"--lights {url}: {e}", 2)

    stop = stop_on_signals()

    port, frontend_port = args.port or free_port(), free_port()
    # A session of its own: Ctrl-C at a terminal reaches this process only,
    # which then stops the server once.
    # The child's control key comes from here, through its environment.
    key = secrets.token_urlsafe(24)
    server = subprocess.Popen(_server_command(args, port, frontend_port), start_new_session=True,
                              env={**os.environ, CONTROL_KEY_ENV: key})
    code = 0
    try:
        code = _run_show(args, api, server, port, stop, key)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                say(messages.SERVER_STOP_TIMEOUT, sys.stderr)
                server.kill()
                server.wait()
    if code == 0 and server.returncode not in (0, None):
        return fail(f"the server ended with status {server.returncode}")
    return code


def _run_show(args, api, server: subprocess.Popen, port: int, stop: threading.Event, key: str) -> int:
    server_gone = threading.Event()
    threading.Thread(target=lambda: (server.wait(), server_gone.set(), stop.set()), daemon=True).start()
    if not wait_listening("127.0.0.1", port, stop, timeout=30.0):
        if stop.is_set() and not server_gone.is_set():
            return 0
        return fail("the server did not start (see the lines above)")
    connections: list[str] = []
    with api.Client(f"127.0.0.1:{port}", control_key=key) as client:
        try:
            show = client.join()
            source = show.add_input()
            if args.play:
                show.add_output(source)
            bands = show.add_analyzer(source, api.SPECTRAL)
            beats = None
            if args.tempo:
                tempo = show.add_analyzer(source, api.TEMPO)
                beats = show.add_analyzer(source, api.BEAT)
            for url in args.lights:
                analyzer = bands
                if follows_beats(api.lights_from_url(url)):
                    if beats is None:
                        beats = show.add_analyzer(source, api.BEAT)
                    analyzer = beats
                try:
                    connections.append(show.connect_light_url(analyzer, url))
                except api.InvalidArgument as e:
                    return fail(f"--lights {url}: {e.message}", 2)
        except api.ApiError as e:
            if server_gone.is_set():
                return fail("the server ended while the show was being built")
            return fail(str(e))
        threading.Thread(target=_keep_reading, args=(show, api, TempoLines() if args.tempo else None),
                         daemon=True).start()
        if args.tempo:
            show.subscribe(tempo)
            show.subscribe(beats)
        say(messages.show_running(show.session, len(args.lights)))
        _report_lights(show, stop, api)
        if server_gone.is_set():
            return fail(f"the server ended with status {server.returncode}")
        say(messages.STOPPING_SHOW)
        # Each output let go on its own first, so receivers hear the stream
        # end (E1.31's stream-terminated flag) rather than see it stop.
        for connection in connections:
            try:
                show.disconnect_lights(connection)
            except api.ApiError as e:
                say(messages.light_disconnect_failed(connection, e), sys.stderr)
        show.close()
    return 0


def _report_lights(show, stop: threading.Event, api) -> None:
    """Until the show stops: one line each time a light output's state
    changes (running, retrying with the reason, failed), from the server's
    description of the session."""
    seen: dict[str, tuple[str, str]] = {}
    while not stop.wait(1.0):
        try:
            lights = show.describe().lights
        except api.ApiError:
            continue
        for light in lights:
            now = (light.state, light.error)
            if seen.get(light.id) != now:
                seen[light.id] = now
                say(messages.light_state(light.output, light.state, light.error))


def add_parser(sub) -> None:
    show = sub.add_parser(
        "show", help="run a show without a browser: capture, analysis and light outputs",
        description="Start a server on loopback, record the capture device, analyse it and drive every "
                    "--lights output from the analysis; Ctrl-C stops it all.",
        epilog="Light URLs: ddp://HOST[:PORT]?leds=N, e131://HOST[:PORT]?leds=N&universe=U, "
               "e131://?leds=N&multicast=1, artnet://HOST[:PORT]?leds=N&universe=U; settings: effect "
               "(color, spectrum, level, pulse, scroll; pulse flashes on the beats of a beat tracker), palette, mirror, speed, reverse, max_brightness, "
               "budget_ma, ma_per_channel, gamma, auto_gain, delay_ms.")
    show.add_argument("--lights", action="append", required=True, metavar="URL",
                      help="a network LED output, e.g. ddp://10.0.0.7:4048?leds=120&effect=spectrum (repeatable)")
    show.add_argument("--input-device", metavar="NAME", help="capture device (see 'vantro devices')")
    show.add_argument("--output-device", metavar="NAME", help="playback device (with --play)")
    show.add_argument("--play", action="store_true", help="also play the capture on the playback device")
    show.add_argument("--tempo", action="store_true",
                      help="also print the tempo: the beat tracker's (with its confidence, or \"no steady beat\") "
                           "as it changes, and the tempo detector's")
    show.add_argument("--port", type=int, metavar="PORT", help="the server's API port (default: a free one)")
    show.set_defaults(run=cmd_show)
