"""A server process for the end-to-end tests.

Started by the fixtures as `python server_host.py '<json options>'`; reads
commands from standard input, one per line:
  stop   -> Server.stop()
  drop   -> drops the Python Server object
  start  -> Server.start() again
  exit   -> leaves the process (without stop)
and answers each with "ok <command>" on standard output.
"""
import json
import os
import sys

import vantro


def say(text: str) -> None:
    # One write per line, so it never interleaves with the server's own lines.
    os.write(1, (text + "\n").encode())


def main() -> None:
    options = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    autostart = options.pop("autostart", True)
    server = vantro.Server.with_options(**options)
    if autostart:
        server.start()
    say("ok start")
    for line in sys.stdin:
        command = line.strip()
        if command == "stop":
            server.stop()
        elif command == "start":
            try:
                server.start()
            except RuntimeError as e:
                say(f"raised RuntimeError: {e}")
        elif command == "drop":
            server = None
        elif command == "exit":
            say("ok exit")
            return
        say("ok " + command)


if __name__ == "__main__":
    main()
