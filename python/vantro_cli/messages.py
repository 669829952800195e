"""The lines the `vantro` command writes, as users and tests see them.

Operators and scripts watch for these lines (the address to open, the show
running, a light output's state), and the end-to-end tests wait for them:
they must not change. Add new lines here rather than changing old ones.
"""
from __future__ import annotations

PROG = "vantro"


def error(message: str) -> str:
    return f"{PROG}: error: {message}"


def no_browser_app(frontend_dir) -> str:
    return (f"{PROG}: warning: no browser application in {frontend_dir} "
            "(build it with 'npm ci && npm run build' in the project's www folder); serving it anyway")


def serving(frontend_dir) -> str:
    return f"{PROG}: serving {frontend_dir}"


def api_not_listening(port: int) -> str:
    return f"{PROG}: warning: the API is not listening on port {port} yet (see the lines above)"


def open_address(address: str) -> str:
    return f"{PROG}: open {address} (Ctrl-C stops the server)"


STOPPING = f"{PROG}: stopping"
SERVER_STOP_TIMEOUT = f"{PROG}: the server did not stop within 30 s; ending it"


def show_running(session: str, outputs: int) -> str:
    return f"{PROG}: show running in session {session}: {outputs} light output(s) (Ctrl-C stops it)"


STOPPING_SHOW = f"{PROG}: stopping the show"


def light_disconnect_failed(connection: str, error) -> str:
    return f"{PROG}: warning: light connection {connection}: {error}"


def light_state(output: str, state: str, error: str) -> str:
    """A light output's state, with the reason when there is one."""
    return f"{PROG}: lights {output}: {state}" + (f" ({error})" if error else "")
