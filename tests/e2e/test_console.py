"""Console lines hold client text (descriptor names, devices, hosts, serial
ports): a line break in such text must not write a line of its own."""
import grpc
import pytest

from controller_client import Controller
from viewer_client import ViewerStream

FORGED = "there are 99 sessions"


def test_client_text_cannot_forge_console_lines(start_server, channel_to, pb):
    server = start_server()
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "esc")]).assignment()
    ctl = Controller(ch, pb, token)
    R = pb.remote
    forged_input = R.AudioInputDescriptor(backend="native", host="ALSA\r\n" + FORGED, device="hw:0\x1b[2J")
    analyzer = R.AudioAnalyzerDescriptor(name="SpectralAnalyzer\n" + FORGED, input=forged_input)
    lights = R.Lights(serial_port="/dev/ttyUSB0\n" + FORGED, strips=[R.LightStrip(num_lights=60, pin=6)])

    for method, request, response in [
        ("ConnectLightsToAudioAnalyzer",
         R.ConnectLightsToAudioAnalyzerRequest(lights=lights, audio_analyzer_descriptor=analyzer),
         R.InstanceSubscriptions),
        ("SubscribeToAudioAnalyzer",
         R.SubscribeToAudioAnalyzerRequest(instance_id=R.InstanceId(id="1"), audio_analyzer_descriptor=analyzer),
         R.InstanceSubscriptions),
    ]:
        with pytest.raises(grpc.RpcError) as err:
            ctl.call(method, request, response)
        assert err.value.code() == grpc.StatusCode.NOT_FOUND

    line = server.wait_for(r"connect leds to analyzer .*SpectralAnalyzer\\n" + FORGED)[0]
    assert "ALSA\\r\\n" + FORGED in line and "hw:0\\u{1b}[2J" in line
    server.wait_for(r"subscribe to analyzer: ")

    every_line = server.stdout_lines + server.stderr_lines
    assert not any(line.startswith(FORGED) for line in every_line), every_line
    assert not any("\x1b" in line or "\r" in line for line in every_line)
