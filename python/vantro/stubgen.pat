# Patterns for the generated typing stubs of the extension module
# (nanobind.stubgen -p, run by scripts/api_docs.sh): the types the bindings
# check by hand, which the generator can only see as `object`.
\.Server\.with_options$:
    @staticmethod
    def with_options(*, host: str = '0.0.0.0', port: int = 9000, frontend_port: int = 8888, frontend_dir: str = '../../www/build', max_sessions: int | None = None, max_viewers: int | None = None, viewer_timeout: int = 30, heartbeat_interval: float = 5.0, input_device: str | None = None, output_device: str | None = None, serial_ports: list[str] | tuple[str, ...] | None = None, cors_origins: list[str] | None = None, session_idle_timeout: float | None = None, control_key: str | None = None) -> Server:
        \doc

^vantro\.serial_ports$:
    def serial_ports() -> list[dict[str, str | bool]]:
        \doc

^vantro\.audio_devices$:
    def audio_devices() -> list[dict[str, str | bool]]:
        \doc

\.Server\.defaults$:
    @staticmethod
    def defaults() -> dict[str, str | int | float | list[str] | None]:
        \doc
