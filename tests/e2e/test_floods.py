"""Session and viewer floods from one client: without set limits the registry
is still bounded (256 sessions, 1,000 viewers a session), the client beyond
is refused with RESOURCE_EXHAUSTED, and everyone else goes on: the show's
own viewers, other sessions, controller calls. Sessions nobody uses any more
make room for new ones."""
import grpc
import pytest

from viewer_client import ViewerStream, unary

CONNECT = "/proto.grpc.RemoteViewer/Connect"
# The server's documented ceilings.
SESSION_CEILING = 256
VIEWER_CEILING = 1000
KEY = "flood-test-key-0123456789"


class Flood:
    """Viewer streams held open without a reader thread each, spread over
    `connections` HTTP/2 connections of their own (channels of the default
    pool would share one); `join` returns the status code name of a refusal,
    or None once the assignment came."""

    def __init__(self, server, pb, connections=2):
        self.channels = [grpc.insecure_channel(server.address, options=[("grpc.use_local_subchannel_pool", 1)])
                         for _ in range(connections)]
        self.connects = [ch.unary_stream(CONNECT, request_serializer=pb.remote.ViewerConnectRequest.SerializeToString,
                                         response_deserializer=pb.remote.ViewerUpdate.FromString)
                         for ch in self.channels]
        self.request = pb.remote.ViewerConnectRequest()
        self.held = []
        self.refusal: grpc.RpcError | None = None

    def join(self, metadata=()):
        call = self.connects[len(self.held) % len(self.connects)](self.request, metadata=list(metadata), timeout=300)
        try:
            first = next(call)
        except grpc.RpcError as e:
            self.refusal = e
            return e.code().name
        assert first.WhichOneof("update") == "assignment", first
        self.held.append(call)
        return None

    def cancel(self):
        for call in self.held:
            call.cancel()

    def close(self):
        self.cancel()
        for ch in self.channels:
            ch.close()


@pytest.fixture
def flood_of(pb):
    """flood_of(server) -> Flood, closed after the test."""
    floods = []

    def make(server):
        floods.append(Flood(server, pb))
        return floods[-1]

    yield make
    for f in floods:
        f.close()


def session_tokens(ch, pb, metadata=()):
    sessions = unary(ch, pb, "/proto.grpc.RemoteController/GetSessions", pb.remote.GetSessionsRequest(),
                     pb.remote.Sessions, metadata=metadata, timeout=60)
    return {s.token.token for s in sessions.sessions}


@pytest.mark.parametrize("key", [None, KEY], ids=["open", "control-key"])
def test_a_session_flood_is_refused_at_the_ceiling_and_unused_sessions_make_room(start_server, channel_to, pb,
                                                                                  flood_of, key):
    options = {"control_key": key} if key else {}
    server = start_server(viewer_timeout=1, heartbeat_interval=0.5, **options)
    auth = [("authorization", f"Bearer {key}")] if key else []
    show = ViewerStream(channel_to(server), pb, [("session-token", "the-show")])
    show.assignment(timeout=60)

    flood = flood_of(server)
    # Viewers need no key: the flood is the same with one set.
    for n in range(SESSION_CEILING - 1):
        assert flood.join() is None, f"session {n + 2} refused: {flood.refusal}"
    # Whoever chooses the token, one session more is refused, and nothing
    # has been made for it.
    for metadata in ([], [("session-token", "flood-extra")]):
        assert flood.join(metadata) == "RESOURCE_EXHAUSTED"
        assert flood.refusal.details() == f"too many sessions ({SESSION_CEILING}); try again later"
    server.wait_for(rf"^too many sessions \({SESSION_CEILING}\), none unused: refusing new ones$", stream="stderr")

    # The show goes on: its viewer is fed, a second viewer joins it, and
    # controller calls are answered.
    show.next_of("heartbeat", timeout=30)
    ViewerStream(channel_to(server), pb, [("session-token", "the-show")]).assignment(timeout=60)
    tokens = session_tokens(channel_to(server), pb, auth)
    assert len(tokens) == SESSION_CEILING and "the-show" in tokens and "flood-extra" not in tokens

    # Once the flood has left and its viewers' records are gone, its
    # sessions hold nothing and nobody: a new session takes one's place.
    flood.cancel()
    server.wait_for(r'^removed "[a-z]{4}" "1"$', stream="stderr", count=SESSION_CEILING - 1, timeout=300)
    newcomer = ViewerStream(channel_to(server), pb, [("session-token", "newcomer")])
    assert newcomer.assignment(timeout=60)[0] == "newcomer"
    [dropped] = server.wait_for(r'^session "[a-z]{4}" unused: dropped to make room$')
    tokens = session_tokens(channel_to(server), pb, auth)
    assert len(tokens) == SESSION_CEILING
    assert {"the-show", "newcomer"} <= tokens and dropped.split('"')[1] not in tokens


def test_a_viewer_flood_is_refused_at_the_ceiling_of_its_session(start_server, channel_to, pb, flood_of):
    server = start_server()
    # Two connections of 500 streams each, beside the others' connection.
    flood = flood_of(server)
    for n in range(VIEWER_CEILING):
        assert flood.join([("session-token", "crowd")]) is None, f"viewer {n + 1} refused: {flood.refusal}"
    message = f'too many viewers in session "crowd" ({VIEWER_CEILING}); try again later'
    for chosen_id in ([], [("instance-id", "mine")]):
        assert flood.join([("session-token", "crowd")] + chosen_id) == "RESOURCE_EXHAUSTED"
        assert flood.refusal.details() == message
    server.wait_for(rf'^session "crowd" has too many viewers \({VIEWER_CEILING}\): refusing new ones$',
                    stream="stderr")

    # A viewer the session knows is no new viewer: it reconnects.
    back = ViewerStream(channel_to(server), pb, [("session-token", "crowd"), ("instance-id", "7")])
    server.wait_for('^instance "7" in session "crowd" reconnected$', timeout=60)
    back.next_of("heartbeat", timeout=30)
    # Other sessions take viewers as before.
    assert ViewerStream(channel_to(server), pb, [("session-token", "other")]).assignment(timeout=60) == ("other", "1")
    assert session_tokens(channel_to(server), pb) == {"crowd", "other"}


def test_set_limits_replace_the_ceilings(start_server, pb, flood_of):
    """A max_sessions above the ceiling is honoured as set."""
    server = start_server(max_sessions=SESSION_CEILING + 2)
    flood = flood_of(server)
    for n in range(SESSION_CEILING + 2):
        assert flood.join() is None, f"session {n + 1} refused: {flood.refusal}"
    assert flood.join() == "UNAVAILABLE"
    assert flood.refusal.details() == f"maximum number of sessions ({SESSION_CEILING + 2}) exceeded"
