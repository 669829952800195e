"""A minimal gRPC-Web client for unary calls (binary form), over the
standard library's HTTP client: what a browser sends, without a browser."""
import http.client
import struct
import urllib.parse


def frame(message: bytes, flag: int = 0) -> bytes:
    return bytes([flag]) + struct.pack(">I", len(message)) + message


def call(port: int, path: str, message: bytes, metadata=(), timeout: float = 20.0):
    """Sends one unary call to 127.0.0.1:port; returns (grpc status code as
    int, grpc message, list of response message bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/grpc-web+proto", "X-Grpc-Web": "1"}
        headers.update(dict(metadata))
        conn.request("POST", path, body=frame(message), headers=headers)
        res = conn.getresponse()
        body = res.read()
        assert res.status == 200, (res.status, body)
        trailers = {k.lower(): v for k, v in res.getheaders()}
        messages = []
        while body:
            flag, length = body[0], struct.unpack(">I", body[1:5])[0]
            payload, body = body[5:5 + length], body[5 + length:]
            if flag & 0x80:
                for line in payload.decode("latin-1").split("\r\n"):
                    if line:
                        k, v = line.split(":", 1)
                        trailers[k.strip().lower()] = v.strip()
            else:
                messages.append(payload)
        code = int(trailers.get("grpc-status", "-1"))
        return code, urllib.parse.unquote(trailers.get("grpc-message", "")), messages
    finally:
        conn.close()
