from vantro import analysis as analysis


def sum_as_string(a: int, b: int) -> str: ...

class Server:
    def __init__(self) -> None: ...

    @staticmethod
    def with_options(*, host: str = '0.0.0.0', port: int = 9000, frontend_port: int = 8888, frontend_dir: str = '../../www/build', max_sessions: int | None = None, max_viewers: int | None = None, viewer_timeout: int = 30, heartbeat_interval: float = 5.0, input_device: str | None = None, output_device: str | None = None, serial_ports: list[str] | tuple[str, ...] | None = None, cors_origins: list[str] | None = None, session_idle_timeout: float | None = None, control_key: str | None = None) -> Server:
        """A Server with the given options instead of the defaults."""

    @staticmethod
    def defaults() -> dict[str, str | int | float | list[str] | None]:
        """The option values of a plain Server(), by option name."""

    def start(self) -> None:
        """
        Starts serving in the background and returns at once. Raises RuntimeError after stop.
        """

    def stop(self) -> None:
        """Shuts the gRPC side down gracefully."""

class Parameterizer:
    def __init__(self) -> None: ...

class Analyzer:
    def __init__(self) -> None: ...

def audio_devices() -> list[dict[str, str | bool]]:
    """
    audio_devices() -> list[dict]

    The sound devices (ALSA PCMs) this machine's configuration lists, in its order.
    Each is a dict with 'name' (str: the exact name to pass as input_device or
    output_device), 'description' (str, possibly several lines), 'capture' and
    'playback' (bool: whether the device can record / play). The default devices
    appear under the name 'default' when the configuration lists them.
    Raises RuntimeError when the devices cannot be listed.
    """

def serial_ports() -> list[dict[str, str | bool]]:
    """
    serial_ports() -> list[dict]

    The serial devices of this machine that could be LED controllers: USB serial
    devices first (ttyUSB, ttyACM and what /dev/serial/by-id names), then built-in
    ports (ttyS) with a UART behind them, each group in name order. Each is a dict
    with 'path' (str: the device, to pass as a Lights serial_port), 'stable_path'
    (str: its /dev/serial/by-id name, or '') and 'usb' (bool). USB devices are not
    opened (that resets many boards).
    """
