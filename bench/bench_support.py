"""What the Python benchmark drivers share: a free loopback port and the
message classes of the API, generated from proto/ with the installed
protoc (so a driver needs no build of its own)."""
import pathlib
import socket
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_messages(out_dir: pathlib.Path):
    """Generates and imports the message modules of proto/remote.proto and
    proto/audio_analysis.proto into `out_dir`; returns both modules."""
    import grpc_tools
    from grpc_tools import protoc

    args = ["protoc", f"-I{pathlib.Path(grpc_tools.__file__).parent / '_proto'}", f"-I{ROOT / 'proto'}",
            f"--python_out={out_dir}", str(ROOT / "proto" / "remote.proto"),
            str(ROOT / "proto" / "audio_analysis.proto")]
    if protoc.main(args) != 0:
        raise SystemExit("protoc failed")
    sys.path.insert(0, str(out_dir))
    import audio_analysis_pb2
    import remote_pb2

    return remote_pb2, audio_analysis_pb2
