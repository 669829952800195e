"""A sound device that is slow to open holds no io thread: while a
controller's AddAudioInputStream waits for the device, viewers keep their
heartbeats and new viewers are answered; concurrent duplicates still end
with one input registered.

The device is ALSA's file plugin reading a FIFO: opening it blocks until a
writer opens the FIFO, so the test decides when the open ends, with no clock
involved."""
import concurrent.futures
import os
import threading

import grpc

from controller_client import C, Controller, expect_status
from viewer_client import ViewerStream, unary

HEARTBEAT = 5.0  # the server's default interval
SLACK = 1.5


def test_viewers_are_served_while_a_device_takes_its_time_to_open(start_server, channel_to, pb, sound, tmp_path):
    fifo = tmp_path / "capture.fifo"
    os.mkfifo(fifo)
    conf = sound.write_alsa_config(tmp_path / "asound-slow.conf", {"default": sound.file_pcm(str(fifo))})
    server = start_server(env=dict(os.environ, ALSA_CONFIG_PATH=str(conf)))
    ch = channel_to(server)
    watcher = ViewerStream(ch, pb, [("session-token", "slow")])
    token, _ = watcher.assignment()
    ctl = Controller(ch, pb, token)
    R = pb.remote

    def add_input():
        return unary(ch, pb, C + "AddAudioInputStream", R.AddAudioInputStreamRequest(), R.AudioInputStream,
                     metadata=ctl.md, timeout=120)

    calls = concurrent.futures.ThreadPoolExecutor(2)
    writer = []
    opener = threading.Thread(target=lambda: writer.append(os.open(fifo, os.O_WRONLY)), daemon=True)
    try:
        # Two identical calls at once: both wait for the device.
        pending = [calls.submit(add_input), calls.submit(add_input)]
        server.wait_for('^new input stream: "slow" "ctl"$', count=2)

        # The open cannot end before the FIFO has a writer: everything below
        # happens while it is under way.
        newcomer = ViewerStream(ch, pb, [("session-token", "elsewhere")])
        assert newcomer.assignment(timeout=10)[0] == "elsewhere"
        for _ in range(3):
            watcher.next_of("heartbeat", timeout=HEARTBEAT + SLACK)
        sessions = unary(ch, pb, C + "GetSessions", R.GetSessionsRequest(), R.Sessions)
        assert {s.token.token for s in sessions.sessions} == {"slow", "elsewhere"}
        assert not any(p.done() for p in pending)

        # The device opens; the calls complete as they always did: exactly
        # one registers the input and the other is told it exists.
        opener.start()
        outcomes = []
        for p in pending:
            try:
                outcomes.append(p.result(timeout=60).input_descriptor.device)
            except grpc.RpcError as e:
                outcomes.append((e.code(), e.details()))
        assert sorted(outcomes, key=str) == sorted(
            ["default", (grpc.StatusCode.ALREADY_EXISTS, "input stream already exists")], key=str)
        assert server.stdout_lines.count("started") == 1
        expect_status(ctl.add_input, grpc.StatusCode.ALREADY_EXISTS, "input stream already exists")
    finally:
        # A call still waiting ends with the server, which the fixture stops.
        calls.shutdown(wait=False)
    opener.join(timeout=30)
    for fd in writer:
        os.close(fd)
