"""A viewer over the real gRPC client: the Connect stream read on a thread
so tests can wait for items with time-outs."""
import queue
import threading

import grpc


class ViewerStream:
    def __init__(self, channel, pb, metadata=()):
        self.pb = pb
        connect = channel.unary_stream(
            "/proto.grpc.RemoteViewer/Connect",
            request_serializer=pb.remote.ViewerConnectRequest.SerializeToString,
            response_deserializer=pb.remote.ViewerUpdate.FromString)
        self.call = connect(pb.remote.ViewerConnectRequest(), metadata=list(metadata))
        self.items: queue.Queue = queue.Queue()
        self.ended = threading.Event()
        self.error: grpc.RpcError | None = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for item in self.call:
                self.items.put(item)
        except grpc.RpcError as e:
            self.error = e
        finally:
            self.ended.set()

    def next(self, timeout=10.0):
        try:
            return self.items.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no update within {timeout}s (ended={self.ended.is_set()}, error={self.error})")

    def next_of(self, kind, timeout=10.0):
        """The next update holding `kind` (heartbeat, assignment, result), skipping others."""
        import time
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.01, deadline - time.monotonic()))
            if item.WhichOneof("update") == kind:
                return getattr(item, kind)

    def assignment(self, timeout=10.0):
        first = self.next(timeout)
        assert first.WhichOneof("update") == "assignment", first
        return first.assignment.session_token.token, first.assignment.instance_id.id

    def wait_end(self, timeout=10.0):
        assert self.ended.wait(timeout), "stream did not end"
        return self.error

    def cancel(self):
        self.call.cancel()


def unary(channel, pb, method, request, response_type, metadata=(), timeout=10):
    call = channel.unary_unary(method, request_serializer=type(request).SerializeToString,
                               response_deserializer=response_type.FromString)
    return call(request, metadata=list(metadata), timeout=timeout)
