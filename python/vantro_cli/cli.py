"""Command line of the `vantro` command."""
from __future__ import annotations

import argparse
import secrets
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

from . import messages
from .messages import PROG

CONTROL_KEY_ENV = "VANTRO_CONTROL_KEY"


def say(line: str, stream=None) -> None:
    """One whole line in one write: the server writes its own console lines
    to the same output, and the two must never interleave mid-line."""
    stream = stream or sys.stdout
    stream.write(line + "\n")
    stream.flush()


def fail(message: str, code: int = 1) -> int:
    say(messages.error(message), sys.stderr)
    return code


def beat_text(steady: bool, bpm: float, confidence: float, second_bpm: float) -> str:
    """A beat tracker's estimate in words: the tempo with its confidence (and
    the second-best tempo when there is one), or "no steady beat"."""
    if not steady:
        return f"no steady beat (confidence {confidence:.2f})"
    second = f", second best {second_bpm:.1f} BPM" if second_bpm > 0 else ""
    return f"{bpm:.1f} BPM, confidence {confidence:.2f}{second}"


def import_vantro():
    try:
        import vantro  # noqa: PLC0415
    except ImportError as e:
        raise SystemExit(fail(f"the vantro module cannot be imported ({e}); "
                              "install it with 'pip install .' in the project folder"))
    return vantro


# ---- the browser application's folder ----

def frontend_candidates() -> list[Path]:
    """Where the built browser application may be, best first: the project's
    own build when this package runs from the project's source tree, then the
    copy installed with the package."""
    here = Path(__file__).resolve().parent
    root = here.parents[1]
    found = []
    if (root / "www" / "package.json").is_file():
        found.append(root / "www" / "build")
    found.append(here / "build")
    return found


def default_frontend_dir() -> Path:
    candidates = frontend_candidates()
    for c in candidates:
        if (c / "index.html").is_file():
            return c
    return candidates[0]


# ---- vantro start ----

def positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return v


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (0 <= value <= 1e9):
        raise argparse.ArgumentTypeError(f"must be between 0 and 1e9 seconds: {text!r}")
    return value


def port_number(text: str) -> int:
    v = positive_int(text)
    if v > 65535:
        raise argparse.ArgumentTypeError(f"not a TCP port: {text!r}")
    return v


def free_port() -> int:
    """A TCP port of the loopback interface that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in_use(host: str, port: int) -> str | None:
    """Why `port` cannot be bound on `host`, or None if it can (checked just
    before the server binds it, so a busy port is reported clearly instead of
    as a line of the server's own)."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as e:
        return f"cannot resolve host {host!r}: {e.strerror}"
    family, _, _, _, addr = infos[0]
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(addr)
        except OSError as e:
            return f"cannot listen on {host}:{port}: {e.strerror}"
    return None


def wait_listening(host: str, port: int, stop: threading.Event, timeout: float) -> bool:
    target = "127.0.0.1" if host in ("0.0.0.0", "") else "::1" if host == "::" else host
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not stop.is_set():
        try:
            with socket.create_connection((target, port), timeout=1.0):
                return True
        except OSError:
            stop.wait(0.05)
    return False


def page_address(host: str, port: int, frontend_port: int, control_key: str | None = None) -> str:
    shown = "localhost" if host in ("0.0.0.0", "::", "") else host
    if ":" in shown:
        shown = f"[{shown}]"
    url = f"http://{shown}:{frontend_port}/"
    if port != 9000:
        # The page looks for the API on port 9000 of its own host unless told.
        url += f"?api=:{port}"
    if control_key:
        # In the fragment: browsers never send it to a server, and the page
        # keeps it out of the links it shares.
        url += f"#key={control_key}"
    return url


def server_defaults() -> dict:
    """The server's option defaults, or nothing when the module cannot be
    imported (help still works; starting then reports the import error)."""
    try:
        import vantro  # noqa: PLC0415
    except ImportError:
        return {}
    return vantro.Server.defaults()


def stop_on_signals() -> threading.Event:
    """An event set by Ctrl-C or SIGTERM; a second one while stopping leaves at once."""
    stop = threading.Event()

    def on_signal(signum, _frame):
        if stop.is_set():
            os._exit(128 + signum)
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    return stop


def cmd_start(args: argparse.Namespace) -> int:
    vantro = import_vantro()
    for name, value in vantro.Server.defaults().items():
        if getattr(args, name, None) is None and name != "frontend_dir":
            setattr(args, name, value)
    frontend_dir = Path(args.frontend_dir).expanduser() if args.frontend_dir else default_frontend_dir()
    frontend_dir = frontend_dir.resolve()
    if args.port == args.frontend_port:
        return fail("--port and --frontend-port must differ")
    for p in (args.port, args.frontend_port):
        why = port_in_use(args.host, p)
        if why:
            return fail(why)
    if not (frontend_dir / "index.html").is_file():
        say(messages.no_browser_app(frontend_dir), sys.stderr)

    # A fresh key each start: whoever has the printed address controls the show,
    # everybody else on the network can only watch.
    # A program that starts the server for itself (vantro show) hands its own
    # key over in the environment, where other users cannot read it.
    control_key = None if args.no_control_key else (os.environ.get(CONTROL_KEY_ENV) or secrets.token_urlsafe(24))
    try:
        server = vantro.Server.with_options(
            host=args.host, port=args.port, frontend_port=args.frontend_port, frontend_dir=str(frontend_dir),
            max_sessions=args.max_sessions, max_viewers=args.max_viewers, viewer_timeout=args.viewer_timeout,
            input_device=args.input_device, output_device=args.output_device, serial_ports=args.serial_ports,
            cors_origins=args.cors_origins, session_idle_timeout=args.session_idle_timeout or None,
            control_key=control_key)
    except (ValueError, TypeError) as e:
        return fail(str(e), 2)

    stop = stop_on_signals()
    server.start()
    say(messages.serving(frontend_dir))
    # The server binds in the background; the address is worth printing once
    # the API answers.
    if not wait_listening(args.host, args.port, stop, timeout=20.0) and not stop.is_set():
        say(messages.api_not_listening(args.port), sys.stderr)
    address = page_address(args.host, args.port, args.frontend_port, control_key)
    say(messages.open_address(address))
    while not stop.wait(1.0):
        pass
    say(messages.STOPPING)
    server.stop()
    return 0


# ---- vantro devices ----

def _field(device, name, default=None):
    if isinstance(device, dict):
        return device.get(name, default)
    return getattr(device, name, default)


def cmd_devices(_args: argparse.Namespace) -> int:
    vantro = import_vantro()
    if not hasattr(vantro, "audio_devices"):
        return fail("this build of the vantro module has no sound device support")
    try:
        devices = list(vantro.audio_devices())
    except Exception as e:  # the sound system's own failure, reported as it is
        return fail(f"cannot list sound devices: {e}")
    for title, key in (("Capture devices (--input-device)", "capture"),
                       ("Playback devices (--output-device)", "playback")):
        print(title)
        rows = [d for d in devices if _field(d, key)]
        if not rows:
            print("  (none)")
        width = max((len(str(_field(d, "name", ""))) for d in rows), default=0)
        for d in rows:
            description = " · ".join(
                line.strip() for line in str(_field(d, "description", "") or "").splitlines() if line.strip())
            print(f"  {str(_field(d, 'name', '')):<{width}}  {description}".rstrip())
        print()
    print("Without --input-device / --output-device the server uses the device named 'default'.")
    return 0


# ---- vantro analyze ----

def cmd_analyze(args: argparse.Namespace) -> int:
    from . import analyze, wav  # noqa: PLC0415

    path = args.file
    if not os.path.exists(path):
        return fail(f"{path}: no such file")
    if os.path.isdir(path):
        return fail(f"{path}: is a folder, not a WAV file")
    vantro = import_vantro()
    analysis = getattr(vantro, "analysis", None)
    if analysis is None:
        return fail("this build of the vantro module has no analysis support")
    try:
        return analyze.analyze_file(path, progress=args.progress, analysis=analysis)
    except wav.WavError as e:
        return fail(f"{path}: {e}")
    except BrokenPipeError:
        raise
    except OSError as e:
        return fail(f"{path}: {e.strerror or e}")


# ---- entry point ----

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Real-time audio-reactive light server.")
    try:
        from importlib.metadata import version  # noqa: PLC0415

        v = version("vantro")
    except Exception:
        v = "unknown"
    parser.add_argument("--version", action="version", version=f"{PROG} {v}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    # The server's own defaults (vantro.Server.defaults()) fill what is not given.
    d = server_defaults()
    unknown = "the server's"
    start = sub.add_parser("start", help="start the server", description="Start the server; Ctrl-C stops it.")
    start.add_argument("--host", help=f"address to listen on (default: {d.get('host', unknown)})")
    start.add_argument("--port", type=port_number, metavar="PORT",
                       help=f"port of the gRPC and gRPC-Web API (default: {d.get('port', unknown)})")
    start.add_argument("--frontend-port", type=port_number, metavar="PORT",
                       help=f"port of the browser application (default: {d.get('frontend_port', unknown)})")
    start.add_argument("--frontend-dir", metavar="DIR",
                       help="folder of the browser application (default: the project's built application, "
                            f"now {default_frontend_dir()})")
    start.add_argument("--max-sessions", type=positive_int, metavar="N", help="refuse new sessions beyond N")
    start.add_argument("--max-viewers", type=positive_int, metavar="N", help="refuse new viewers of a session beyond N")
    start.add_argument("--viewer-timeout", type=positive_int, metavar="SECONDS",
                       help=f"how long an unreachable viewer is kept (default: {d.get('viewer_timeout', unknown)})")
    start.add_argument("--session-idle-timeout", type=seconds, default=300, metavar="SECONDS",
                       help="tear a session down after this long without a connected viewer or a controller "
                            "call; 0 never does (default: 300)")
    start.add_argument("--input-device", metavar="NAME", help="capture device (see 'vantro devices'; default: 'default')")
    start.add_argument("--output-device", metavar="NAME", help="playback device (default: 'default')")
    ports = " ".join(d.get("serial_ports", [])) or unknown
    start.add_argument("--serial-port", dest="serial_ports", action="append", metavar="PATTERN",
                       help="a serial device path (glob pattern) lights may open; repeat for more; replaces "
                            f"the default list ({ports})")
    start.add_argument("--cors-origin", dest="cors_origins", action="append", metavar="ORIGIN",
                       help="let pages from ORIGIN (scheme://host[:port]) call the API besides the server's own "
                            "page; repeatable; '*' allows every origin")
    start.add_argument("--no-control-key", action="store_true",
                       help="let anyone who reaches the API control sessions (by default only the address "
                            "printed at start, which carries a fresh key, controls; others can only watch; "
                            f"the key is taken from ${CONTROL_KEY_ENV} when that is set)")
    start.set_defaults(run=cmd_start)

    devices = sub.add_parser("devices", help="list the capture and playback devices")
    devices.set_defaults(run=cmd_devices)

    analyze = sub.add_parser("analyze", help="print the tempo and a band summary of a WAV file",
                             description="Run the server's analyzers over a WAV file (16-, 24- or 32-bit "
                                         "integer or 32-bit float samples): the tempo of every ten-second "
                                         "window and their median, and a summary of the 24 bands.")
    analyze.add_argument("file", metavar="FILE.wav")
    bar = analyze.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always show the progress bar (default: on a terminal, for files of ten seconds or more)")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    analyze.set_defaults(run=cmd_analyze)

    from . import show  # noqa: PLC0415

    show.add_parser(sub)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # Output piped into a command that stopped reading (e.g. head): the
        # rest goes nowhere, and nothing complains at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
