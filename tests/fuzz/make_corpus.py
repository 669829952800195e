#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are small, hand-made inputs: one for each way into a parser that
a fuzzer would take long to find on its own (valid requests of every method,
each gRPC-Web mode, pre-flight, links out of the served folder, a complete
LED exchange). Run it again after changing a seed; the files are committed.
"""
import base64
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def write(target, name, data):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    (d / name).write_bytes(data)


# ---- protobuf wire encoding (just what the seeds need) -----------------------

def varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tag(field, wire):
    return varint(field << 3 | wire)


def ld(field, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return tag(field, 2) + varint(len(payload)) + payload


def vi(field, value):
    return tag(field, 0) + varint(value)


def input_descriptor(backend="alsa", device="default", host="local"):
    return ld(1, backend) + ld(2, device) + ld(3, host)


def analyzer_descriptor(name="spectral"):
    return ld(1, name) + ld(10, input_descriptor())


# Request types in the order the request_decode target picks them.
VIEWER_CONNECT, VIEWER_DISCONNECT, UPDATE_SUBSCRIPTION, CONTROLLER_CONNECT, \
    CONTROLLER_DISCONNECT, GET_SESSIONS, ADD_INPUT, ADD_OUTPUT, ADD_ANALYZER, \
    CONNECT_LIGHTS, SUBSCRIBE = range(11)


def request(pick, body, split=0):
    return bytes([pick, split]) + body


def request_decode():
    t = "request_decode"
    for pick in range(11):
        write(t, f"empty_{pick:02d}", request(pick, b""))
    write(t, "viewer_connect", request(VIEWER_CONNECT, ld(1, ld(1, "viewer-1")), 3))
    write(t, "controller_connect", request(CONTROLLER_CONNECT, ld(1, ld(1, "ctl"))))
    write(t, "add_output", request(ADD_OUTPUT, ld(1, input_descriptor()), 5))
    write(t, "add_spectral", request(ADD_ANALYZER, ld(1, ld(1, ld(1, b""))) + ld(10, input_descriptor())))
    write(t, "add_bpm_then_spectral",
          request(ADD_ANALYZER, ld(1, ld(2, ld(1, b""))) + ld(1, ld(1, b"")) + ld(10, input_descriptor())))
    lights = ld(1, "/dev/ttyACM0") + ld(10, vi(1, 30) + vi(2, 6)) + ld(10, vi(1, 60) + vi(2, -1))
    write(t, "connect_lights", request(CONNECT_LIGHTS, ld(1, lights) + ld(10, analyzer_descriptor()), 9))
    write(t, "subscribe", request(SUBSCRIBE, ld(1, ld(1, "viewer-1")) + ld(10, analyzer_descriptor("bpm"))))
    # A field of ours with a foreign wire type, and an unknown field.
    write(t, "misplaced_instance", request(VIEWER_CONNECT, vi(1, 1)))
    write(t, "misplaced_nested", request(CONNECT_LIGHTS, ld(1, ld(10, ld(1, b"x")))))
    write(t, "unknown_field", request(GET_SESSIONS, vi(15, 7) + ld(99, b"abc")))
    write(t, "group", request(SUBSCRIBE, tag(20, 3) + vi(1, 1) + tag(20, 4)))
    # A oneof member holding a field with a foreign wire type, replaced by a
    # later member: the parsed message no longer shows the bad field.
    write(t, "oneof_replaced_misplaced",
          request(ADD_ANALYZER, ld(1, ld(2, vi(1, 0))) + ld(1, ld(1, b"")) + ld(10, input_descriptor())))


# ---- gRPC-Web requests -------------------------------------------------------

def frame(payload, flags=0):
    return bytes([flags]) + struct.pack(">I", len(payload)) + payload


def http_request(method, path, headers, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:50051\r\n"
    for h in headers:
        head += h + "\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def grpc_web():
    t = "grpc_web"
    connect = "/proto.grpc.RemoteViewer/Connect"
    msg = ld(1, ld(1, "viewer-1"))
    binary = ["Content-Type: application/grpc-web+proto", "X-Grpc-Web: 1", "Origin: http://localhost:8080"]
    text = ["Content-Type: application/grpc-web-text", "X-Grpc-Web: 1"]
    ident = ["session-token: abc", "instance-id: viewer-1"]
    write(t, "binary_call", http_request("POST", connect, binary + ident, frame(msg)))
    write(t, "binary_empty", http_request("POST", "/proto.grpc.RemoteController/GetSessions", binary + ident, frame(b"")))
    write(t, "text_call", http_request("POST", connect, text + ident, base64.b64encode(frame(msg))))
    write(t, "text_two_pieces",
          http_request("POST", connect, text, base64.b64encode(frame(msg)) + base64.b64encode(frame(b"x"))))
    write(t, "timeout_and_bin", http_request(
        "POST", connect, binary + ["grpc-timeout: 1S", "x-trace-bin: AAEC, /w==", "x-user: a"], frame(msg)))
    # 99999999 hours overflows 64-bit nanoseconds unless capped.
    write(t, "timeout_hours", http_request("POST", connect, binary + ["grpc-timeout: 99999999H"], frame(msg)))
    write(t, "compressed", http_request("POST", connect, binary + ["grpc-encoding: gzip"], frame(msg, 1)))
    write(t, "trailer_frame", http_request("POST", connect, binary, frame(b"grpc-status:0\r\n", 0x80)))
    write(t, "truncated", http_request("POST", connect, binary, frame(msg)[:-2]))
    write(t, "preflight", http_request("OPTIONS", connect, [
        "Origin: http://localhost:8080", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type,x-grpc-web,session-token"]))
    write(t, "options_plain", http_request("OPTIONS", connect, []))
    write(t, "get", http_request("GET", "/", ["Accept: */*"]))
    write(t, "json", http_request("POST", connect, ["Content-Type: application/grpc-web+json"], b"{}"))
    write(t, "too_large", f"POST {connect} HTTP/1.1\r\nContent-Type: application/grpc-web\r\n"
                          "Content-Length: 99999999\r\n\r\n")
    chunk = frame(msg)
    write(t, "chunked", (f"POST {connect} HTTP/1.1\r\nContent-Type: application/grpc-web+proto\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n").encode()
          + f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n0\r\n\r\n")
    write(t, "bad_path", http_request("POST", "/a?b", binary, frame(b"")))
    # Bare bodies for the codec: a trailer block and a percent-escaped message.
    write(t, "trailer_block", "grpc-status: 0\r\ngrpc-message: ok%20then\r\nx: y\n")
    write(t, "base64_padded", "AAAAAAA=AAAAAAA=")


# ---- the front door's first bytes --------------------------------------------

def sniff_protocol():
    t = "sniff_protocol"
    write(t, "http2", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00\x00\x00\x00\x00")
    write(t, "http2_partial", b"PRI * HTTP/2.0\r\n")
    write(t, "http1", b"POST /proto.grpc.RemoteViewer/Connect HTTP/1.1\r\nHost: a\r\n\r\n")
    write(t, "pri_http1", b"PRI * HTTP/1.1\r\n\r\n")
    write(t, "tls", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
    write(t, "lower", b"get / HTTP/1.1\r\n\r\n")


# ---- the front-end file service ----------------------------------------------

def static_path():
    t = "static_path"

    def get(target, *headers):
        return http_request("GET", target, list(headers))

    write(t, "index", get("/"))
    write(t, "file", get("/app.js?v=1"))
    write(t, "escaped", get("/a%20b.css"))
    write(t, "sub_dir", get("/sub/"))
    write(t, "sub_page", get("/sub//./page.html#top"))
    write(t, "dotdot", get("/../secret.txt"))
    write(t, "dotdot_escaped", get("/%2e%2e/secret.txt"))
    write(t, "slash_escaped", get("/sub%2f..%2f..%2fsecret.txt"))
    write(t, "backslash", get("/..\\secret.txt"))
    write(t, "link_out", get("/out.txt"))
    write(t, "link_up", get("/up/secret.txt"))
    write(t, "link_back", get("/sub/back/secret.txt"))
    write(t, "link_in", get("/in.js"))
    write(t, "link_loop", get("/loop"))
    write(t, "nul", get("/app.js%00.html"))
    write(t, "range", get("/app.js", "Range: bytes=2-5"))
    write(t, "range_suffix", get("/app.js", "Range: bytes=-3"))
    write(t, "range_open", get("/app.js", "Range: bytes=7-"))
    write(t, "range_if_range", get("/app.js", "Range: bytes=0-0", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT"))
    write(t, "conditional", get("/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
                                "If-Unmodified-Since: Mon, 29 Feb 2016 23:59:60 GMT"))


# ---- the LED link --------------------------------------------------------------

class Tail:
    """Builds the end of an input the way FuzzedDataProvider reads it: integers
    are taken from the end, most significant byte first."""

    def __init__(self):
        self.taken = bytearray()

    def in_range(self, lo, hi, value):
        span = hi - lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        r = value - lo
        self.taken += bytes((r >> (8 * (n - 1 - k))) & 0xFF for k in range(n))

    def int32(self, value):
        self.in_range(-(1 << 31), (1 << 31) - 1, value)

    def boolean(self, value):
        self.in_range(0, 255, 1 if value else 0)

    def bytes(self):
        return bytes(reversed(self.taken))


def led_input(strips, cuts, device):
    tail = Tail()
    tail.in_range(0, 6, len(strips))
    for pin, num_lights, small in strips:
        tail.boolean(small)
        if small:
            tail.in_range(-130, 130, pin)
        else:
            tail.int32(pin)
        tail.int32(num_lights)
    tail.in_range(0, 4, len(cuts))
    for c in cuts:
        tail.in_range(1, 9, c)
    return device + tail.bytes()


def led_host():
    t = "led_host"
    i32 = lambda v: struct.pack("<i", v)
    strips = [(6, 30, True), (-1, 60, True)]
    echoes = i32(2) + bytes([6]) + i32(30) + bytes([0xFF]) + i32(60)
    write(t, "full_exchange", led_input(strips, [1, 3], b"\x00\x01" + echoes + b"\x05\x09\x04\x04"))
    write(t, "no_strips", led_input([], [], b"\x01" + i32(0) + b"\x04"))
    write(t, "wrong_echo", led_input(strips, [2], b"\x01" + i32(3) + b"\x04"))
    write(t, "wrong_pin", led_input(strips, [], b"\x01" + i32(2) + bytes([7])))
    write(t, "pin_too_large", led_input([(300, 10, False)], [4], b"\x01" + i32(1) + b"\x04"))
    write(t, "noise", led_input([(12, 144, True)], [9, 1], bytes(range(0, 40, 3)) + b"\x04"))


if __name__ == "__main__":
    request_decode()
    grpc_web()
    sniff_protocol()
    static_path()
    led_host()
