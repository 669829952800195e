"""A live spectrum bar in the terminal, from a running Vantro server.

    python examples/python/spectrum_bar.py [--server HOST:PORT] [--session TOKEN] [--frames N]

Joins a session as a viewer (a new one unless --session names one), adds
the server's capture device and a spectral analyzer to it, subscribes
itself, and draws each result: the volume and one column per mel band,
lowest band on the left. On a terminal the bar is redrawn in place; when
the output is a pipe each result is one line. Ctrl-C stops it. Needs the
vantro module with its client (`pip install .[client]`).
"""
import argparse
import sys

from vantro.client import SPECTRAL, AlreadyExists, ApiError, Client, SpectrumFrame

LEVELS = " ▁▂▃▄▅▆▇█"


def bar(frame: SpectrumFrame) -> str:
    """`volume |columns|`: each band as a block of eight heights, a band at
    1.0 or above drawn full."""
    columns = "".join(LEVELS[min(len(LEVELS) - 1, max(0, round(b * (len(LEVELS) - 1))))] for b in frame.bands)
    return f"{frame.volume:4.2f} |{columns}|"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Live spectrum bar from a Vantro server.")
    parser.add_argument("--server", default="127.0.0.1:9000", help="gRPC address (default 127.0.0.1:9000)")
    parser.add_argument("--session", help="join this session instead of creating one")
    parser.add_argument("--frames", type=int, default=0, help="stop after this many results (0: never)")
    args = parser.parse_args(argv)

    live = sys.stdout.isatty()
    try:
        with Client(args.server) as client:
            show = client.join(session=args.session)
            print(f"session {show.session}, viewer {show.instance}", flush=True)
            try:
                analyzer = show.add_analyzer(show.add_input(), SPECTRAL)
            except AlreadyExists as e:
                # The session's graph was built by someone else; this client
                # cannot learn its descriptors, so it says so and stops.
                print(f"this session already has its input or analyzer ({e.message}); "
                      "start without --session", file=sys.stderr)
                return 1
            show.subscribe(analyzer)
            for count, frame in enumerate(show.spectrum(), start=1):
                print(("\r" if live else "") + bar(frame), end="" if live else "\n", flush=True)
                if args.frames and count >= args.frames:
                    break
            if live:
                print()
    except ApiError as e:
        print(f"vantro: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
