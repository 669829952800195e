"""A raw HTTP/2 gRPC client (h2 over a plain socket) for what the gRPC
client library will not send: header values with any bytes, streams reset
right after their headers, many streams at once."""
import select
import socket
import struct

import h2.config
import h2.connection
import h2.events


def frame(message: bytes) -> bytes:
    return b"\x00" + struct.pack(">I", len(message)) + message


class Connection:
    """One HTTP/2 connection to 127.0.0.1:port; header validation off, so
    tests can send what a hostile client would."""

    def __init__(self, port: int, timeout: float = 20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                           validate_outbound_headers=False, normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()
        self.streams: dict[int, dict] = {}
        self.closed = False

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def headers(self, path: str, metadata=()) -> list:
        return [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()),
                (b":authority", b"test"), (b"content-type", b"application/grpc"), (b"te", b"trailers")] + [
                    (k.encode() if isinstance(k, str) else k, v.encode() if isinstance(v, str) else v)
                    for k, v in metadata]

    def start(self, path: str, message: bytes = b"", metadata=(), end: bool = True) -> int:
        """Opens a stream carrying one request message; returns its id."""
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, self.headers(path, metadata))
        self.conn.send_data(sid, frame(message), end_stream=end)
        self.streams[sid] = {"headers": {}, "data": b"", "ended": False}
        self.flush()
        return sid

    def open_only(self, path: str, metadata=()) -> int:
        """Opens a stream with its headers and nothing else: the call is in
        flight, waiting for its request. Returns the stream id."""
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, self.headers(path, metadata))
        self.streams[sid] = {"headers": {}, "data": b"", "ended": False}
        self.flush()
        return sid

    def reset(self, sid: int) -> None:
        self.conn.reset_stream(sid)
        self.flush()

    def pump(self) -> None:
        """Reads once and handles what arrived."""
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                self.streams.setdefault(event.stream_id, {"headers": {}, "data": b"", "ended": False})
                self.streams[event.stream_id]["headers"].update(
                    {bytes(k).decode(): bytes(v).decode("latin-1") for k, v in event.headers})
            elif isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                self.streams[event.stream_id]["data"] += event.data
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                if event.stream_id in self.streams:
                    self.streams[event.stream_id]["ended"] = True
        self.flush()

    def drain(self) -> None:
        """Handles whatever has arrived, without waiting."""
        while not self.closed and select.select([self.sock], [], [], 0)[0]:
            self.pump()

    def wait(self, sid: int) -> tuple[int, str, bytes]:
        """Waits for the stream's end; returns (grpc-status, grpc-message, body)."""
        while not self.streams[sid]["ended"]:
            self.pump()
            if self.closed:
                raise ConnectionError("connection closed")
        s = self.streams[sid]
        import urllib.parse
        return int(s["headers"].get("grpc-status", "-1")), urllib.parse.unquote(s["headers"].get("grpc-message", "")), \
            s["data"]

    def unary(self, path: str, message: bytes = b"", metadata=()) -> tuple[int, str, bytes]:
        return self.wait(self.start(path, message, metadata))

    def close(self) -> None:
        self.sock.close()
