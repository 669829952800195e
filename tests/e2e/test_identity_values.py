"""Session tokens and instance ids that are empty or hold bytes other than
printable ASCII are refused alike over HTTP/2 and gRPC-Web, by every call
that reads them, and never start a session of their own."""
import socket
import urllib.parse

import grpc

import grpc_web_client
import h2_client
from viewer_client import ViewerStream

INVALID = grpc.StatusCode.INVALID_ARGUMENT.value[0]
CONNECT = "/proto.grpc.RemoteViewer/Connect"
DISCONNECT = "/proto.grpc.RemoteViewer/Disconnect"
ADD_INPUT = "/proto.grpc.RemoteController/AddAudioInputStream"

# Refused alike over both transports.
BAD_VALUES = [b"", b"a\tb", b"caf\xc3\xa9"]
# Only HTTP/2 carries these as they are: HTTP/1.1 drops white space around a
# field value ("\t7" arrives as "7") and answers control bytes with 400.
BAD_OVER_HTTP2_ONLY = [b"\t7", b"7\t", b"a\x01b", b"a\x7f"]


def web_call_raw(port: int, path: str, metadata: list[tuple[str, bytes]]) -> tuple[int, str]:
    """A gRPC-Web call written byte for byte (the HTTP client of the
    standard library refuses some of these values)."""
    body = grpc_web_client.frame(b"")
    head = (f"POST {path} HTTP/1.1\r\nHost: test\r\nContent-Type: application/grpc-web+proto\r\n"
            f"X-Grpc-Web: 1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n").encode()
    head += b"".join(k.encode() + b": " + v + b"\r\n" for k, v in metadata)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head + b"\r\n" + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].startswith("HTTP/1.1 200"), data[:300]
    fields = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    if fields.get("transfer-encoding") == "chunked":
        plain = b""
        while body:
            size_line, _, body = body.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            plain, body = plain + body[:size], body[size + 2:]
        body = plain
    while len(body) >= 5:
        flag, length = body[0], int.from_bytes(body[1:5], "big")
        payload, body = body[5:5 + length], body[5 + length:]
        if flag & 0x80:
            for line in payload.decode("latin-1").split("\r\n"):
                if ":" in line:
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.strip()
    return int(fields["grpc-status"]), urllib.parse.unquote(fields.get("grpc-message", ""))


def test_bad_tokens_and_ids_are_refused_alike_on_both_transports(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    token, viewer_id = ViewerStream(ch, pb, [("session-token", "good")]).assignment()
    h2 = h2_client.Connection(server.port)
    try:
        for path in (CONNECT, DISCONNECT, ADD_INPUT):
            for key in ("session-token", "instance-id"):
                for value in BAD_VALUES + BAD_OVER_HTTP2_ONLY:
                    metadata = {"session-token": token.encode(), "instance-id": viewer_id.encode()}
                    metadata[key] = value
                    expected = (INVALID, f'failed to decode "{key}" metadata')
                    assert h2.unary(path, b"", list(metadata.items()))[:2] == expected, (path, key, value)
                    if value in BAD_VALUES:
                        got_web = web_call_raw(server.port, path, list(metadata.items()))
                        assert got_web == expected, (path, key, value)
    finally:
        h2.close()

    # None of them made a session or a viewer.
    sessions = ch.unary_unary("/proto.grpc.RemoteController/GetSessions",
                              request_serializer=pb.remote.GetSessionsRequest.SerializeToString,
                              response_deserializer=pb.remote.Sessions.FromString)(pb.remote.GetSessionsRequest(),
                                                                                    timeout=20)
    assert [s.token.token for s in sessions.sessions] == ["good"]
    assert not any("new instance id" in line and "good" not in line for line in server.stdout_lines)
