// The gateway over real sockets, forwarding onto a real grpc++ server (the
// echo service) through its in-process channel.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "echo_service.hpp"
#include "ambiguous_requests.hpp"
#include "http_test_client.hpp"
#include "net/grpc_web_gateway.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::EchoServer;
using testing::HttpConnection;
using testing::http_request;
using testing::split_grpc_web_body;
using testing::text_message;

const std::string kBinary = "Content-Type: application/grpc-web+proto";
const std::string kText = "Content-Type: application/grpc-web-text";
// The one origin listed in the fixture's policy.
const std::string kOrigin = "Origin: http://app.test:8888";

// A message frame with flags 0, i.e. not compressed and not trailers.
std::string frame(const std::string& message) { return grpc_web::encode_frame(0, message); }

// Runs an echo server and a gateway that forwards to it through the in-process channel. It listens
// on a loopback port chosen by the system (port 0) and runs io_ on two threads.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest()
      : gateway_(server_.in_process_channel(), policy()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The first accept is queued before the threads start. The work guard keeps run() from
    // returning while nothing is pending.
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The gateway is shut down first so its calls end. The guard is then released so run() can
  // return, stop() drops handlers still queued, and the threads are joined before any member is
  // destroyed.
  ~GatewayTest() override {
    gateway_.shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void accept() {
    // Each accepted socket is handed to the gateway with Nagle's algorithm off, and the loop
    // re-arms. An accept error ends the loop without re-arming.
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      gateway_.serve(std::move(socket));
      accept();
    });
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The page is served on port 8888; one other site may call too.
  static CorsPolicy policy() {
    CorsPolicy cors;
    cors.page_port = 8888;
    cors.allowed_origins = {"http://app.test:8888"};
    return cors;
  }

  // The io_context outlives the echo server: calls still in flight finish
  // while the server shuts down, and they hold strands of this context.
  asio::io_context io_;
  // Members are built in declaration order. server_ must come before gateway_, which takes
  // server_'s in-process channel in its initializer.
  EchoServer server_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  GrpcWebGateway gateway_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// One request and the answer expected for it. An empty expected header value means the header must
// be missing or empty.
struct Case {
  const char* name;
  std::string request;
  int http_status;
  bool text = false;
  // gRPC status: in the trailer frame when the body has frames, else in the
  // headers (an answer the gateway gave itself).
  std::string grpc_status = {};
  // An empty grpc_message matches anything, since find("") returns 0.
  std::string grpc_message = {};  // must appear in the (decoded) message
  std::vector<std::string> messages = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
};

TEST_F(GatewayTest, AnswersEachRequestKind) {
  const std::string post = "POST";
  // One byte over the body limit. It is sent only as a Content-Length, so the gateway must refuse
  // on the header alone.
  const std::string big = std::to_string(grpc_web::kMaxRequestBody + 1);
  const std::vector<Case> cases = {
      {"binary unary call echoes and relays metadata",
       http_request(post, "/vantro.test.Echo/Unary",
                    {kBinary, kOrigin, "X-Echo-A: b", "X-Echo-Raw-Bin: AP8="},
                    frame(text_message("hello"))),
       200, false, "0", "", {text_message("hello")},
       {{"content-type", "application/grpc-web+proto"},
        {"x-echo-a", "b"},
        {"x-echo-raw-bin", "AP8="},
        {"access-control-allow-origin", "http://app.test:8888"},
        {"access-control-allow-credentials", ""},
        {"access-control-expose-headers", "grpc-status, grpc-message"},
        {"vary", "Origin"},
        {"transfer-encoding", "chunked"}}},
      {"text unary call",
       http_request(post, "/vantro.test.Echo/Unary", {kText},
                    grpc_web::base64_encode(frame(text_message("hi")))),
       200, true, "0", "", {text_message("hi")},
       {{"content-type", "application/grpc-web-text+proto"}}},
      {"text server stream, request in two padded pieces",
       http_request(post, "/vantro.test.Echo/Count", {"Content-Type: application/grpc-web-text+proto"},
                    grpc_web::base64_encode(frame(text_message("3")).substr(0, 4)) +
                        grpc_web::base64_encode(frame(text_message("3")).substr(4))),
       200, true, "0", "",
       {text_message("1"), text_message("2"), text_message("3")}},
      {"binary server stream",
       http_request(post, "/vantro.test.Echo/Count", {"Content-Type: application/grpc-web"},
                    frame(text_message("2"))),
       200, false, "0", "", {text_message("1"), text_message("2")}},
      {"error status with its message",
       http_request(post, "/vantro.test.Echo/Fail",
                    {kBinary, "X-Code: 5", "X-Message: session \"abcd\" does not exist"},
                    frame("")),
       200, false, "5", "session \"abcd\" does not exist"},
      {"unknown method", http_request(post, "/vantro.test.Echo/connect", {kBinary}, frame("")), 200,
       false, "12"},
      {"metadata, -bin decoded, transport headers left out",
       http_request(post, "/vantro.test.Echo/Metadata",
                    {kBinary, kOrigin, "Session-Token: abcd", "Instance-Id: 007",
                     "X-Data-Bin: AAE=,Ag", "X-Grpc-Web: 1", "X-User-Agent: grpc-web-js"},
                    frame("")),
       200, false, "0", "",
       {text_message("instance-id=007\nsession-token=abcd\nx-data-bin=\x00\x01\n"
                     "x-data-bin=\x02\n"s)}},
      {"metadata value outside visible ASCII",
       http_request(post, "/vantro.test.Echo/Metadata", {kBinary, "Session-Token: caf\xc3\xa9"},
                    frame("")),
       200, false, "3", "failed to decode \"session-token\" metadata"},
      {"invalid base64 in a -bin header",
       http_request(post, "/vantro.test.Echo/Metadata", {kBinary, "X-Data-Bin: *"}, frame("")),
       200, false, "3", "\"x-data-bin\""},
      {"grpc-timeout ends a call that does not answer",
       http_request(post, "/vantro.test.Echo/Wait", {kBinary, "Grpc-Timeout: 200m"}, frame("")),
       200, false, "4"},
      {"invalid grpc-timeout", http_request(post, "/vantro.test.Echo/Wait",
                                            {kBinary, "Grpc-Timeout: soon"}, frame("")),
       200, false, "3", "grpc-timeout"},
      {"truncated frame",
       http_request(post, "/vantro.test.Echo/Unary", {kBinary}, frame("hello").substr(0, 7)), 200,
       false, "13", "ends inside a frame"},
      {"trailer frame in a request",
       http_request(post, "/vantro.test.Echo/Unary", {kBinary}, grpc_web::encode_frame(0x80, "")),
       200, false, "13", "trailer"},
      {"compressed message", http_request(post, "/vantro.test.Echo/Unary", {kBinary},
                                          grpc_web::encode_frame(1, "x")),
       200, false, "13", "compress"},
      {"compressed request encoding",
       http_request(post, "/vantro.test.Echo/Unary", {kBinary, "Grpc-Encoding: gzip"}, frame("")),
       200, false, "12", "gzip"},
      {"invalid base64 text", http_request(post, "/vantro.test.Echo/Unary", {kText}, "AAAA*AA="),
       200, true, "3", "base64"},
      {"JSON encoding", http_request(post, "/vantro.test.Echo/Unary",
                                     {"Content-Type: application/grpc-web+json", kOrigin}, "{}"),
       415, false, "3", "JSON", {}, {{"access-control-allow-origin", "http://app.test:8888"}}},
      {"other content type",
       http_request(post, "/vantro.test.Echo/Unary", {"Content-Type: application/json"}, "{}"), 415},
      {"GET", http_request("GET", "/vantro.test.Echo/Unary", {}), 405, false, "", "", {},
       {{"allow", "POST, OPTIONS"}}},
      {"pre-flight from a listed origin",
       http_request("OPTIONS", "/vantro.test.Echo/Unary",
                    {kOrigin, "Access-Control-Request-Method: POST",
                     "Access-Control-Request-Headers: content-type,x-grpc-web,session-token"}),
       204, false, "", "", {},
       {{"access-control-allow-origin", "http://app.test:8888"},
        {"access-control-allow-credentials", ""},
        {"access-control-allow-methods", "POST"},
        {"access-control-allow-headers", "content-type,x-grpc-web,session-token"},
        {"access-control-max-age", "86400"}}},
      {"pre-flight from an origin neither listed nor the page's own",
       http_request("OPTIONS", "/vantro.test.Echo/Unary",
                    {"Origin: http://evil.test", "Access-Control-Request-Method: POST"}),
       403, false, "", "", {},
       {{"access-control-allow-origin", ""}, {"access-control-allow-methods", ""}}},
      {"call from an origin neither listed nor the page's own",
       http_request(post, "/vantro.test.Echo/Unary", {kBinary, "Origin: http://evil.test"},
                    frame(text_message("x"))),
       403, false, "", "", {}, {{"access-control-allow-origin", ""}}},
      {"the page's own origin: the file port on the host the request names",
       "OPTIONS /vantro.test.Echo/Unary HTTP/1.1\r\nHost: show.lan:9000\r\nOrigin: http://show.lan:8888\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       204, false, "", "", {}, {{"access-control-allow-origin", "http://show.lan:8888"}}},
      {"the page's own origin on loopback",
       http_request(post, "/vantro.test.Echo/Unary", {kBinary, "Origin: http://localhost:8888"},
                    frame(text_message("x"))),
       200, false, "0", "", {text_message("x")}, {{"access-control-allow-origin", "http://localhost:8888"}}},
      {"another port on the host the request names",
       "OPTIONS /vantro.test.Echo/Unary HTTP/1.1\r\nHost: show.lan:9000\r\nOrigin: http://show.lan:9999\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       403, false, "", "", {}, {{"access-control-allow-origin", ""}}},
      {"a name that only starts like a loopback address",
       http_request("OPTIONS", "/vantro.test.Echo/Unary",
                    {"Origin: http://127.0.0.1.evil.test:8888", "Access-Control-Request-Method: POST"}),
       403, false, "", "", {}, {{"access-control-allow-origin", ""}}},
      {"the opaque origin of a sandboxed page",
       http_request("OPTIONS", "/vantro.test.Echo/Unary",
                    {"Origin: null", "Access-Control-Request-Method: POST"}),
       403},
      {"body above the limit, by Content-Length (body never sent)",
       "POST /vantro.test.Echo/Unary HTTP/1.1\r\nHost: x\r\n" + kBinary +
           "\r\nContent-Length: " + big + "\r\n\r\n",
       413, false, "8", "limit"},
  };
  // Each case uses a fresh connection, so no case can leave state on a shared one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    connection.send(c.request);
    const auto reply = connection.read();
    // ASSERT returns from the whole test, so a wrong HTTP status stops the remaining cases too.
    ASSERT_EQ(reply.status, c.http_status);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.header(name), value) << name;
    // Cases with no gRPC status (plain HTTP or CORS answers) are finished after their headers.
    if (c.grpc_status.empty()) continue;
    std::string status = reply.header("grpc-status");
    std::string message = grpc_web::percent_decode_message(reply.header("grpc-message"));
    // No status in the headers means the call went through, so the status is in the trailer frame
    // at the end of the body, decoded from base64 first when the reply is text.
    if (status.empty()) {
      const auto body = split_grpc_web_body(reply.body, c.text);
      ASSERT_TRUE(body.well_formed) << reply.body;
      EXPECT_EQ(body.messages, c.messages);
      status = body.trailer("grpc-status");
      message = grpc_web::percent_decode_message(body.trailer("grpc-message"));
      // Only this case also checks that the x-trailer trailer arrives as "done".
      if (c.name == std::string("binary unary call echoes and relays metadata")) {
        EXPECT_EQ(body.trailer("x-trailer"), "done");
      }
    } else if (reply.status == 200) {
      EXPECT_TRUE(reply.body.empty());
    }
    EXPECT_EQ(status, c.grpc_status);
    EXPECT_NE(message.find(c.grpc_message), std::string::npos) << message;
  }
}

// Every request that HTTP parsers could frame differently must get 400, and the connection must
// then close. After such a request the end of its body can't be agreed on, so nothing further can
// be read from that connection.
TEST_F(GatewayTest, RefusesWhatAProxyCouldReadDifferently) {
  for (const auto& [what, request] :
       testing::ambiguous_requests("/vantro.test.Echo/Unary", "application/grpc-web+proto")) {
    SCOPED_TRACE(what);
    HttpConnection connection(port());
    connection.send(request);
    const auto reply = connection.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(connection.wait_closed(10s));
  }
}

TEST_F(GatewayTest, AReaderThatStallsIsLetGo) {
  // Only this gateway's third limit, 300 ms, is short. The test expects the connection to be
  // dropped while its writes can make no progress, well before the 60 s wait below runs out.
  GrpcWebGateway slow(server_.in_process_channel(), policy(), Http1Limits{30s, 60s, 300ms});
  // admit hands out a slot for the peer address. Passing the slot into serve ties open() to the
  // connection's life, so open() reaches 0 only once the gateway lets the connection go.
  auto counter = ConnectionCounter::make({});
  // A separate acceptor lets the test take the socket itself and shrink its send buffer before
  // serving. The fixture's acceptor would pass the socket to gateway_ at once.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Small socket buffers on both ends, never read: the gateway's writes
  // stop at once.
  asio::io_context client_io;
  // client_io is never run. The client socket is only used synchronously and is never read, so its
  // receive buffer fills.
  tcp::socket client(client_io);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  accepted.set_option(asio::socket_base::send_buffer_size(4096));  // no growth by the kernel
  auto slot = counter->admit(accepted.remote_endpoint().address());
  ASSERT_TRUE(slot);
  slow.serve(std::move(accepted), std::chrono::steady_clock::now(), std::move(*slot));
  // Blocks until the short request is sent. Count with 10000 then produces far more output than
  // the 4 KiB buffers on both ends can hold.
  asio::write(client, asio::buffer(http_request("POST", "/vantro.test.Echo/Count", {kBinary},
                                                frame(text_message("10000")))));
  // The connection holds its place under the caps until the gateway lets
  // it go: the stream's ten thousand answers (some 180 kB) are more than
  // the socket buffers hold.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls until the slot is released or 60 s pass.
  while (counter->open() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // polling pace only
  }
  EXPECT_EQ(counter->open(), 0u);
  // Shut down while io_'s threads still run its handlers, before slow is destroyed at the end of
  // the test.
  slow.shutdown();
}

// A chunked body gives no size in advance, so the limit can only be found while reading. Five 1
// MiB chunks make 5 × 1048576 = 5242880 bytes, which is over the 4194304-byte limit.
TEST_F(GatewayTest, RefusesAChunkedBodyAboveTheLimitAndCloses) {
  HttpConnection connection(port());
  connection.send("POST /vantro.test.Echo/Unary HTTP/1.1\r\nHost: x\r\n" + kBinary +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(1 << 20, 'a');
  char size[32];
  // For 1 << 20 this formats "100000\r\n", the chunk size in hex.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 5; ++i) connection.send(size + piece + "\r\n");
  const auto reply = connection.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.header("grpc-status"), "8");
  // The rest of the body is never read, so the connection must close after the 413.
  EXPECT_TRUE(connection.wait_closed(10s));
}

// Two calls go over one connection; each sends only its headers with Expect: 100-continue and
// waits for the interim answer before sending the body.
TEST_F(GatewayTest, KeepsTheConnectionForFurtherCallsAndAnswersExpectContinue) {
  HttpConnection connection(port());
  for (const char* value : {"1", "2"}) {
    const std::string body = frame(text_message(value));
    connection.send(http_request("POST", "/vantro.test.Echo/Unary",
                                 {kBinary, "Expect: 100-continue",
                                  "Content-Length: " + std::to_string(body.size())},
                                 "", false));
    // 25 bytes is the exact length of "HTTP/1.1 100 Continue\r\n\r\n".
    const auto interim = connection.read_raw_until(25, 10s);
    ASSERT_EQ(interim.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(body);
    auto reply = connection.read();
    ASSERT_EQ(reply.status, 100);  // the interim answer parses first
    reply = connection.read();
    ASSERT_EQ(reply.status, 200);
    // The connection stays open, so the second pass of the loop can reuse it.
    EXPECT_FALSE(reply.closed);
    const auto answer = split_grpc_web_body(reply.body, false);
    EXPECT_EQ(answer.messages, std::vector<std::string>{text_message(value)});
  }
}

// Hold sends one message and then waits until release_holds. The test reads raw bytes, asking for
// one more byte each time, until the first frame shows up.
TEST_F(GatewayTest, FlushesEachMessageAsItArrives) {
  HttpConnection connection(port());
  connection.send(http_request("POST", "/vantro.test.Echo/Hold", {kBinary}, frame("")));
  // The first message must reach the client while the call is still open.
  const std::string first = frame(text_message("first"));
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.find(first) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    seen = connection.read_raw_until(seen.size() + 1, 1s);
  }
  ASSERT_NE(seen.find(first), std::string::npos);
  // No grpc-status may appear yet, which proves the message was flushed before the call ended
  // rather than buffered with the trailer.
  EXPECT_EQ(seen.find("grpc-status"), std::string::npos);
  // Releasing the hold lets the call send its second message and then end with status 0.
  server_.service().release_holds();
  const auto reply = connection.read();
  ASSERT_EQ(reply.status, 200);
  const auto body = split_grpc_web_body(reply.body, false);
  EXPECT_EQ(body.messages,
            (std::vector<std::string>{text_message("first"), text_message("second")}));
  EXPECT_EQ(body.trailer("grpc-status"), "0");
}

// Closing the socket while Wait is running must cancel the upstream call; wait_started(1, ...)
// waits until one call has begun.
TEST_F(GatewayTest, ClientDisconnectCancelsTheCall) {
  HttpConnection connection(port());
  connection.send(http_request("POST", "/vantro.test.Echo/Wait", {kBinary}, frame("")));
  ASSERT_TRUE(server_.service().wait_started(1, 20s));
  connection.close();
  EXPECT_TRUE(server_.service().wait_cancelled(1, 20s));
}

// The idle connection first completes an OPTIONS exchange, so it is a kept-alive connection with
// no call in flight when shutdown comes.
TEST_F(GatewayTest, ShutdownEndsCallsInFlightAndRefusesNewOnes) {
  HttpConnection busy(port());
  HttpConnection idle(port());
  busy.send(http_request("POST", "/vantro.test.Echo/Wait", {kBinary}, frame("")));
  ASSERT_TRUE(server_.service().wait_started(1, 20s));
  idle.send(http_request("OPTIONS", "/x", {}));
  ASSERT_EQ(idle.read().status, 204);

  // The busy call must end with status 14 and "server shutting down" in its trailer, and the
  // upstream call must be cancelled. Both connections must then close.
  gateway_.shutdown();
  const auto reply = busy.read();
  ASSERT_EQ(reply.status, 200);
  const auto body = split_grpc_web_body(reply.body, false);
  EXPECT_EQ(body.trailer("grpc-status"), "14");
  EXPECT_EQ(grpc_web::percent_decode_message(body.trailer("grpc-message")),
            "server shutting down");
  EXPECT_TRUE(server_.service().wait_cancelled(1, 20s));
  EXPECT_TRUE(busy.wait_closed(10s));
  EXPECT_TRUE(idle.wait_closed(10s));

  // The fixture's acceptor still accepts, but the gateway refuses the call with a trailers-only 14
  // in the headers and HTTP 200.
  HttpConnection late(port());
  late.send(http_request("POST", "/vantro.test.Echo/Unary", {kBinary}, frame("")));
  const auto refused = late.read();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.header("grpc-status"), "14");
}

// A graceful stop: close lets a call in flight finish normally (its answer
// is whole), while idle connections close and new requests are refused.
TEST_F(GatewayTest, CloseLetsCallsInFlightFinishAndRefusesNewOnes) {
  HttpConnection busy(port());
  HttpConnection idle(port());
  busy.send(http_request("POST", "/vantro.test.Echo/Hold", {kBinary}, frame("")));
  ASSERT_TRUE(server_.service().wait_started(1, 20s));
  idle.send(http_request("OPTIONS", "/x", {}));
  ASSERT_EQ(idle.read().status, 204);

  // Unlike shutdown, close leaves the held call running; only the idle connection closes and new
  // calls are refused.
  gateway_.close();
  EXPECT_TRUE(idle.wait_closed(10s));
  HttpConnection late(port());
  late.send(http_request("POST", "/vantro.test.Echo/Unary", {kBinary}, frame("")));
  const auto refused = late.read();
  EXPECT_EQ(refused.header("grpc-status"), "14");
  EXPECT_EQ(grpc_web::percent_decode_message(refused.header("grpc-message")), "server shutting down");

  // The held call is released only after the refusal is checked, which shows that refusing new
  // calls does not wait for calls in flight.
  server_.service().release_holds();
  const auto reply = busy.read();
  ASSERT_EQ(reply.status, 200);
  const auto body = split_grpc_web_body(reply.body, false);
  EXPECT_EQ(body.messages,
            (std::vector<std::string>{text_message("first"), text_message("second")}));
  EXPECT_EQ(body.trailer("grpc-status"), "0");
  // After a stop the busy connection takes no further request, so it closes once its answer is
  // complete.
  EXPECT_TRUE(busy.wait_closed(10s));  // no further request after a stop
  // No call was cancelled, so the busy call finished on its own.
  EXPECT_EQ(server_.service().cancelled(), 0);
}

}  // namespace
}  // namespace vantro::net
