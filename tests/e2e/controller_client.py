"""A controller over the real gRPC client."""
import grpc
import pytest

from viewer_client import unary

C = "/proto.grpc.RemoteController/"


class Controller:
    def __init__(self, channel, pb, token, instance="ctl"):
        self.ch, self.pb = channel, pb
        self.md = [("session-token", token), ("instance-id", instance)]

    def call(self, method, request, response, md=None):
        return unary(self.ch, self.pb, C + method, request, response, metadata=self.md if md is None else md)

    def add_input(self):
        return self.call("AddAudioInputStream", self.pb.remote.AddAudioInputStreamRequest(),
                         self.pb.remote.AudioInputStream).input_descriptor

    def add_analyzer(self, kind, input_descriptor):
        an = self.pb.analysis.AudioAnalyzer()
        getattr(an, kind).SetInParent()
        req = self.pb.remote.AddAudioAnalyzerRequest(analyzer=an, input_descriptor=input_descriptor)
        return self.call("AddAudioAnalyzer", req, self.pb.remote.AudioAnalyzer).descriptor

    def subscribe(self, viewer_id, analyzer):
        req = self.pb.remote.SubscribeToAudioAnalyzerRequest(
            instance_id=self.pb.remote.InstanceId(id=viewer_id), audio_analyzer_descriptor=analyzer)
        return self.call("SubscribeToAudioAnalyzer", req, self.pb.remote.InstanceSubscriptions)


def expect_status(fn, code, message):
    with pytest.raises(grpc.RpcError) as err:
        fn()
    assert (err.value.code(), err.value.details()) == (code, message)
