"""The LED controller firmware on a simulated board (simavr): driven by the real
server's lights, and by a test playing the host for the refusals. Every check
is made at the board: the bytes its UART received and sent, and the WS2812
frames decoded from its pins."""
import struct

from controller_client import Controller
from fixtures_firmware import ACK, ALREADY_CONNECTED, CONNECT, DATA, ERROR, INIT, frame_color
from viewer_client import ViewerStream

# WS2812 bit timing the decoded frames must keep (ns): high time of a 0 and
# of a 1, and low time between two bits of a frame (well short of a latch).
T0H = (200, 500)
T1H = (550, 1000)
LOW = (450, 5000)


def i32(v: int) -> bytes:
    return struct.pack("<i", v)


def configuration(strips) -> bytes:
    out = bytes([INIT]) + i32(len(strips))
    for pin, leds in strips:
        out += struct.pack("<b", pin) + i32(leds)
    return out


def colors_sent(rx: bytes) -> list[tuple[int, int, int]]:
    """The colour frames in what the board received after its configuration
    (the host sends nothing else once configured)."""
    colors = []
    i = rx.index(DATA)
    while i + 4 <= len(rx):
        assert rx[i] == DATA, f"unexpected byte {rx[i]:02x} at {i} between colour frames"
        colors.append(tuple(rx[i + 1:i + 4]))
        i += 4
    return colors


def assert_well_formed(frame, leds):
    assert frame["leds"] == leds and frame["extra_bits"] == 0, frame
    assert frame["uniform"] == 1, frame
    for key, (lo, hi) in (("t0h", T0H), ("t1h", T1H), ("low", LOW)):
        got_lo, got_hi = frame[key]
        if got_hi:  # a frame of all zero (or all one) bits has no figure for the other kind
            assert lo <= got_lo and got_hi <= hi, (key, frame)
    # The host's next frame comes only after the ACK, so nothing reaches the
    # UART while interrupts are off for the strip.
    assert frame["rx_busy"] == 0, frame
    # Consecutive frames on a pin are apart by at least the serial round trip
    # of the next frame (5 bytes at 115200 baud), longer than the latch time
    # of any WS2812 part (280 us).
    assert frame["gap_us"] == -1 or frame["gap_us"] >= 280, frame


def test_real_server_lights_the_simulated_board_to_the_beat(start_server, channel_to, pb, fake_sound, sound_env,
                                                            sound, simulated_board):
    board = simulated_board
    fake_sound.play(sound.beats(120, amplitude=0.9))
    server = start_server(env=sound_env)
    ch = channel_to(server)
    token, _ = ViewerStream(ch, pb, [("session-token", "firmware")]).assignment()
    ctl = Controller(ch, pb, token)
    spectral = ctl.add_analyzer("spectral", ctl.add_input())
    R = pb.remote
    strips = [(6, 60), (8, 12)]
    req = R.ConnectLightsToAudioAnalyzerRequest(
        lights=R.Lights(serial_port=board.path, strips=[R.LightStrip(pin=p, num_lights=n) for p, n in strips]),
        audio_analyzer_descriptor=spectral)
    ctl.call("ConnectLightsToAudioAnalyzer", req, R.InstanceSubscriptions)

    # Handshake, then (after the host's drain) the configuration, echoed and
    # acknowledged by the firmware.
    server.wait_for("^connected to device$", timeout=30)
    server.wait_for("^device is configured...$", timeout=60)
    config = configuration(strips)
    with board.lock:
        assert board.rx[0] == CONNECT and board.tx[0] == ALREADY_CONNECTED
        start = board.rx.index(INIT)
        assert bytes(board.rx[start:start + len(config)]) == config
        assert bytes(board.tx[1:]).startswith(config[1:] + bytes([ACK]))

    # Colours: enough frames to span several beats.
    assert board.wait_for(lambda b: len([f for f in b.frames if f["pin"] == 6]) >= 150, timeout=60)
    with board.lock:
        rx = bytes(board.rx[start + len(config):])
        tx = bytes(board.tx)
    shown = board.frames_on(6)
    shown_b = board.frames_on(8)
    sent = colors_sent(rx)

    # Every colour the host sent is on both strips, in order, none lost; the
    # first five are the black ones the host starts with.
    colors = [frame_color(f) for f in shown]
    assert colors[:5] == [(0, 0, 0)] * 5
    assert colors == sent[:len(colors)]
    assert [frame_color(f) for f in shown_b] == sent[:len(shown_b)]
    for f in shown:
        assert_well_formed(f, 60)
    for f in shown_b:
        assert_well_formed(f, 12)
    # Each frame was acknowledged, and nothing else was sent.
    assert set(tx[len(config):]) == {ACK}

    # The colours follow the beat: lit at each beat, dark in the silence
    # between beats (a 40 ms thump every 500 ms), so runs of lit frames
    # alternate with longer dark ones.
    lit = [sum(c) > 0 for c in colors[5:]]
    runs = sum(1 for i in range(1, len(lit)) if lit[i] and not lit[i - 1])
    assert runs >= 3, colors
    assert sum(lit) < len(lit) / 2, colors
    assert server.proc.poll() is None


def test_board_refuses_what_it_cannot_hold_and_stays_responsive(simulated_board, host_end):
    """Each case is sent to the same board in turn: after every refusal the
    board still answers the handshake and takes a good configuration."""
    host = host_end
    good = [(6, 4)]
    cases = [
        ("colour before any configuration: the whole frame is read, then ERROR",
         bytes([DATA, 1, 2, 3]), bytes([ERROR])),
        ("more strips than the board has pins for: its capacity instead of the echo, then ERROR",
         bytes([INIT]) + i32(19), i32(18) + bytes([ERROR])),
        ("a strip count that would tie the board up for ever",
         bytes([INIT]) + i32(0x7FFFFFFF), i32(18) + bytes([ERROR])),
        ("the serial pins cannot drive a strip: echoed, then ERROR",
         configuration([(1, 10)]), configuration([(1, 10)])[1:] + bytes([ERROR])),
        ("a pin past the board", configuration([(20, 10)]), configuration([(20, 10)])[1:] + bytes([ERROR])),
        ("one pin for two strips", configuration([(6, 10), (6, 10)]),
         configuration([(6, 10), (6, 10)])[1:] + bytes([ERROR])),
        ("more LEDs than one frame may take", configuration([(6, 40000)]),
         configuration([(6, 40000)])[1:] + bytes([ERROR])),
    ]
    for name, sent, answer in cases:
        host.send(sent)
        assert host.read(len(answer)) == answer, name
        # Refused: colours are refused too, until a configuration is taken.
        host.send(bytes([DATA, 9, 9, 9]))
        assert host.read(1) == bytes([ERROR]), name
        host.send(bytes([CONNECT]))
        assert host.read(1) == bytes([ALREADY_CONNECTED]), name
        host.send(configuration(good))
        assert host.read(len(configuration(good))) == configuration(good)[1:] + bytes([ACK]), name
        host.send(bytes([DATA, 10, 20, 30]))
        assert host.read(1) == bytes([ACK]), name
        # The next case starts unconfigured again, as a new INIT leaves it.
        host.send(bytes([INIT]) + i32(1) + bytes([1]) + i32(1))
        assert host.read(10)[-1:] == bytes([ERROR]), name
    assert host.silent_for(0.3), "the board chatters"
    # The board showed exactly the colours it acknowledged.
    assert simulated_board.wait_for(lambda b: len(b.frames) >= len(cases))
    assert [frame_color(f) for f in simulated_board.frames] == [(10, 20, 30)] * len(cases)


def test_board_drops_an_exchange_the_host_left_unfinished(simulated_board, host_end):
    host = host_end
    host.send(configuration([(6, 3)]))
    assert host.read(10)[-1:] == bytes([ACK])
    # A colour frame cut short: after a second of silence the board answers
    # ERROR once and reads the next byte as an instruction again; its
    # configuration stays.
    host.send(bytes([DATA, 1]))
    assert host.read(1, timeout=20) == bytes([ERROR])
    assert host.silent_for(0.3)
    host.send(bytes([DATA, 1, 2, 3]))
    assert host.read(1) == bytes([ACK])
    # A configuration cut short (a host that gave up part-way) is not in force.
    host.send(bytes([INIT]) + i32(1) + bytes([6]))
    assert host.read(5) == i32(1) + bytes([6])
    assert host.read(1, timeout=20) == bytes([ERROR])
    host.send(bytes([DATA, 1, 2, 3]))
    assert host.read(1) == bytes([ERROR])
    host.send(bytes([CONNECT]))
    assert host.read(1) == bytes([ALREADY_CONNECTED])


def test_strips_on_every_port_get_their_own_length(simulated_board, host_end):
    host = host_end
    strips = [(2, 1), (13, 7), (19, 30)]  # port D, port B, port C (A5)
    host.send(configuration(strips))
    assert host.read(len(configuration(strips))) == configuration(strips)[1:] + bytes([ACK])
    for color in [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 128, 254)]:
        host.send(bytes([DATA, *color]))
        assert host.read(1) == bytes([ACK])
    board = simulated_board
    assert board.wait_for(lambda b: len(b.frames) >= 12)
    for pin, leds in strips:
        frames = board.frames_on(pin)
        assert [frame_color(f) for f in frames] == [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 128, 254)]
        for f in frames:
            assert_well_formed(f, leds)
    assert {f["pin"] for f in board.frames} == {2, 13, 19}
