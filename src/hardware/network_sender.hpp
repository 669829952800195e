#pragma once
// Sends frames to a network LED receiver over UDP: DDP, E1.31 (unicast or
// multicast) or Art-Net.
//
// Threads: send() and stop() may be called from any thread. Everything else
// (name resolution, encoding, the socket) runs on a strand of the executor
// given to start(); nothing blocks it (resolution is asynchronous, the socket
// is non-blocking). If frames come faster than the strand sends them, only
// the newest waits: a slow network drops frames, never delays them.
//
// Failures never stop the sender:
//   - a name that does not resolve is reported once per episode and looked
//     up again every retry_interval; frames meanwhile are dropped;
//   - a refused or failing send (no receiver on the port: the kernel
//     reports the receiver's ICMP answer on a later send) is reported once per
//     episode; every later frame is still sent, so a receiver that comes back
//     gets frames at once. The episode ends after quiet_to_clear without a
//     failure.
//
// Where it stands is kept in state(), readable from any thread: Connecting
// until the destination is known, Retrying (with the resolver's words) while
// the name does not resolve, then Running, with the last send failure as its
// problem until sending works again.
//
// Lifetime: the sender keeps itself alive while work is queued on the
// executor; the caller keeps the executor's io_context running until stop()
// has been called and its handlers have run. stop() sends E1.31 receivers
// the stream-terminated option three times (on a dark frame of the same size)
// so they let go of this source at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/repeated_line.hpp"
#include "hardware/artnet.hpp"
#include "hardware/ddp.hpp"
#include "hardware/e131.hpp"
#include "hardware/frame.hpp"
#include "hardware/frame_sink.hpp"
#include "hardware/light_state.hpp"

namespace vantro::hardware {

enum class NetworkProtocol { ddp, e131, artnet };

// "ddp", "e131", "artnet"; nullopt for other names.
std::optional<NetworkProtocol> network_protocol_named(std::string_view name);
std::string_view network_protocol_name(NetworkProtocol p);
std::uint16_t default_port(NetworkProtocol p);

struct NetworkOutput {
  NetworkProtocol protocol = NetworkProtocol::ddp;
  std::string host;          // name or address; unused for E1.31 multicast
  std::uint16_t port = 0;    // 0: the protocol's usual port
  std::uint16_t universe = 1;  // E1.31, Art-Net: the first universe
  std::uint8_t priority = e131::default_priority;
  std::string source_name = "vantro";
  bool multicast = false;    // E1.31 only: to 239.255.hi.lo of each universe
  // Multicast only: the IPv4 address of the interface to send from ("" lets
  // the routing table choose; "127.0.0.1" keeps the stream on this machine).
  std::string multicast_interface;
};

struct NetworkSenderOptions {
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds quiet_to_clear{1000};
};

class NetworkSender final : public FrameSink, public std::enable_shared_from_this<NetworkSender> {
 public:
  using Encoder = std::variant<ddp::Encoder, e131::Encoder, artnet::Encoder>;

  static std::shared_ptr<NetworkSender> start(boost::asio::any_io_executor executor, NetworkOutput output,
                                              NetworkSenderOptions options = {});

  NetworkSender(const NetworkSender&) = delete;
  NetworkSender& operator=(const NetworkSender&) = delete;

  // Queues a frame (replacing one not yet sent).
  void send(Frame frame) override;
  // Ends the stream; frames sent later are ignored. Idempotent.
  void stop() override;

  const NetworkOutput& output() const { return output_; }
  const std::shared_ptr<LightState>& state() const { return state_; }
  // "ddp://host:4048", "e131://239.255.0.1:5568" ... for console lines.
  std::string destination() const;

 private:
  using Udp = boost::asio::ip::udp;

  NetworkSender(boost::asio::any_io_executor executor, NetworkOutput output, NetworkSenderOptions options);
  void resolve();
  void on_resolved(const boost::system::error_code& ec, const Udp::resolver::results_type& results);
  void flush();
  void transmit(const Frame& frame, bool terminate);
  boost::system::error_code send_packet(std::span<const std::uint8_t> bytes, std::uint16_t universe);
  void finish();

  const NetworkOutput output_;
  const NetworkSenderOptions options_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Udp::resolver resolver_;
  boost::asio::steady_timer retry_timer_;
  Udp::socket socket_;
  Encoder encoder_;

  // Guarded by mutex_: the frame waiting for the strand.
  std::mutex mutex_;
  std::optional<Frame> pending_;
  bool flush_posted_ = false;
  bool stop_requested_ = false;

  // Strand only.
  bool ready_ = false;       // socket open, destination known
  bool resolving_ = false;
  bool stopped_ = false;
  std::size_t last_size_ = 0;
  std::chrono::steady_clock::time_point last_failure_{};
  console::RepeatedLine resolve_failures_;
  console::RepeatedLine send_failures_;
  const std::shared_ptr<LightState> state_ = std::make_shared<LightState>();
};

}  // namespace vantro::hardware
