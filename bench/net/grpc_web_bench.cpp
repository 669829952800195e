// A gRPC-Web unary round trip (HTTP/1.1 keep-alive connection, through the
// gateway and the in-process channel) against the same call over HTTP/2
// (grpc++ client on a TCP port of the same server), and the messages per
// second one gRPC-Web server stream delivers. Prints p50/p99 of each round
// trip and the ratio gRPC-Web / HTTP/2 (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "echo_service.hpp"
#include "net/grpc_web_gateway.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using vantro::net::testing::text_message;

// The server side: echo service on a TCP port (HTTP/2) and the gateway on
// another (HTTP/1.1), both on 127.0.0.1, served by two io threads.
struct Servers {
  vantro::net::testing::EchoServer echo{"127.0.0.1:0"};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  vantro::net::GrpcWebGateway gateway{echo.in_process_channel()};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads;

  Servers() {
    accept();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Servers() {
    gateway.shutdown();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      gateway.serve(std::move(socket));
      accept();
    });
  }
  static Servers& get() {
    static Servers servers;
    return servers;
  }
};

std::string web_request(const std::string& method, const std::string& message) {
  const std::string body = vantro::net::grpc_web::encode_frame(0, message);
  return "POST " + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

Percentiles g_web, g_http2;

// One keep-alive HTTP/1.1 connection to the gateway.
struct WebClient {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  const std::string request = web_request("/vantro.test.Echo/Unary", text_message("ping"));
  WebClient() {
    socket.connect(Servers::get().acceptor.local_endpoint());
    socket.set_option(tcp::no_delay(true));
  }
  bool call() {
    asio::write(socket, asio::buffer(request));
    http::response_parser<http::string_body> parser;
    http::read(socket, buffer, parser);
    return parser.get().body().size() >= 10;
  }
};

// A grpc++ client over HTTP/2 on its own TCP connection (or, for
// reference, over the in-process channel the gateway uses).
struct Http2Client {
  explicit Http2Client(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)) {}
  Http2Client()
      : Http2Client(grpc::CreateChannel("127.0.0.1:" + std::to_string(Servers::get().echo.port()),
                                        grpc::InsecureChannelCredentials())) {}
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub{channel};
  const std::string message = text_message("ping");
  bool call() {
    grpc::ClientContext context;
    grpc::Slice slice(message);
    grpc::ByteBuffer request(&slice, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, "/vantro.test.Echo/Unary", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get().ok();
  }
};

// Both round trips in alternating batches, so that both see the same load
// on the machine; one benchmark iteration is one pair of calls.
void BM_UnaryRoundTrip(benchmark::State& state) {
  WebClient web;
  Http2Client http2;
  for (int i = 0; i < 200; ++i) {  // warm both connections up
    web.call();
    http2.call();
  }
  std::vector<double> web_samples, http2_samples;
  constexpr int kBatch = 50;
  int in_batch = 0;
  bool web_turn = true;
  auto timed = [](auto& client, std::vector<double>& samples) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = client.call();
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool ok = web_turn ? timed(web, web_samples) : timed(http2, http2_samples);
      if (!ok) state.SkipWithError("call failed");
      if (++in_batch == kBatch) {
        in_batch = 0;
        web_turn = !web_turn;
      }
    }
  }
  g_web = percentiles(web_samples);
  g_http2 = percentiles(http2_samples);
  // Reference: the same call straight over the in-process channel, i.e.
  // what the gateway itself costs is web minus this.
  Http2Client in_process(Servers::get().echo.in_process_channel());
  std::vector<double> in_process_samples;
  for (int i = 0; i < 2000; ++i) timed(in_process, in_process_samples);
  state.counters["inproc_p50_us"] = percentiles(in_process_samples).p50;
  state.counters["web_p50_us"] = g_web.p50;
  state.counters["web_p99_us"] = g_web.p99;
  state.counters["h2_p50_us"] = g_http2.p50;
  state.counters["h2_p99_us"] = g_http2.p99;
}

// One server stream of `range(0)` messages, read as it arrives.
void BM_GrpcWebStream(benchmark::State& state) {
  auto& servers = Servers::get();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(servers.acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  const auto count = state.range(0);
  const std::string request =
      web_request("/vantro.test.Echo/Count", text_message(std::to_string(count)));
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    http::read(socket, buffer, parser);
    // Each message is a 5-byte frame header plus a few bytes.
    if (parser.get().body().size() < static_cast<std::size_t>(count) * 8) {
      state.SkipWithError("stream ended early");
    }
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_UnaryRoundTrip)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_GrpcWebStream)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_web.p50 > 0 && g_http2.p50 > 0) {
    std::printf("unary round trip p50: gRPC-Web %.1f us, HTTP/2 %.1f us, ratio %.2f (goal <= 1.5)\n",
                g_web.p50, g_http2.p50, g_web.p50 / g_http2.p50);
    std::printf("unary round trip p99: gRPC-Web %.1f us, HTTP/2 %.1f us, ratio %.2f\n", g_web.p99,
                g_http2.p99, g_web.p99 / g_http2.p99);
  }
  return 0;
}
