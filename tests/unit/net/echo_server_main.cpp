// The echo service behind the gRPC-Web gateway, as a process of its own for
// client tests in other languages and for benchmarks. Listens on 127.0.0.1:
// HTTP/1.1 (gRPC-Web) on one port and HTTP/2 (gRPC) on another, both chosen
// by the system unless given, and prints "grpc-web <port> grpc <port>" once
// ready. Ends when its standard input closes or on SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "echo_service.hpp"
#include "net/grpc_web_gateway.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void accept_loop(tcp::acceptor& acceptor, vantro::net::GrpcWebGateway& gateway) {
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    gateway.serve(std::move(socket));
    accept_loop(acceptor, gateway);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned short web_port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
  vantro::net::testing::EchoServer server("127.0.0.1:0");
  asio::io_context io;
  vantro::net::GrpcWebGateway gateway(server.in_process_channel());
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port));
  accept_loop(acceptor, gateway);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    asio::post(io, [&] { io.stop(); });
  });
  stdin_watch.detach();

  std::printf("grpc-web %u grpc %d\n", acceptor.local_endpoint().port(), server.port());
  std::fflush(stdout);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  gateway.shutdown();
  return 0;
}
