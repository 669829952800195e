/*
 * Turns frames into UDP packets for one network receiver. start() posts resolve() onto the strand,
 * which either opens a multicast socket at once (E1.31 multicast) or looks the host up
 * asynchronously; on_resolved() then connects the socket or arms the retry timer. send() stores
 * only the newest frame under mutex_ and posts at most one flush() at a time, which hands it to
 * transmit() for encoding and to send_packet() per packet. stop() drops the pending frame and
 * posts finish(), which sends E1.31 termination packets before cancelling and closing everything.
 */
#include "hardware/network_sender.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include "core/console.hpp"
#include "hardware/messages.hpp"

namespace vantro::hardware {
namespace {

namespace asio = boost::asio;

NetworkSender::Encoder make_encoder(const NetworkOutput& o) {
  switch (o.protocol) {
    case NetworkProtocol::e131:
      return e131::Encoder({e131::stable_cid(o.source_name + "|" + o.host + "|" + std::to_string(o.universe)),
                            o.source_name, o.universe, o.priority});
    case NetworkProtocol::artnet:
      return artnet::Encoder(o.universe);
    case NetworkProtocol::ddp:
      // DDP breaks out to the return below, so the switch needs no default and every enumerator
      // still yields an encoder.
      break;
  }
  return ddp::Encoder{};
}

// Port 0 means the protocol's default: a DDP output with port 0 sends to ddp::default_port.
std::uint16_t port_of(const NetworkOutput& o) { return o.port != 0 ? o.port : default_port(o.protocol); }

}  // namespace

// Exact, case-sensitive match: "DDP" or "sacn" give nullopt.
std::optional<NetworkProtocol> network_protocol_named(std::string_view name) {
  if (name == "ddp") return NetworkProtocol::ddp;
  if (name == "e131") return NetworkProtocol::e131;
  if (name == "artnet") return NetworkProtocol::artnet;
  return std::nullopt;
}

// Inverse of network_protocol_named for all three enumerators.
std::string_view network_protocol_name(NetworkProtocol p) {
  switch (p) {
    case NetworkProtocol::e131: return "e131";
    case NetworkProtocol::artnet: return "artnet";
    case NetworkProtocol::ddp: break;
  }
  return "ddp";
}

std::uint16_t default_port(NetworkProtocol p) {
  switch (p) {
    case NetworkProtocol::e131: return e131::default_port;
    case NetworkProtocol::artnet: return artnet::default_port;
    case NetworkProtocol::ddp: break;
  }
  return ddp::default_port;
}

// Created in a shared_ptr before anything is posted, because resolve() and every later handler
// capture shared_from_this(); the posted lambda holds s, so the sender lives until resolve() has
// run even if the caller drops it.
std::shared_ptr<NetworkSender> NetworkSender::start(asio::any_io_executor executor, NetworkOutput output,
                                                    NetworkSenderOptions options) {
  std::shared_ptr<NetworkSender> s(new NetworkSender(std::move(executor), std::move(output), options));
  asio::post(s->strand_, [s] { s->resolve(); });
  return s;
}

// Members initialise in declaration order, and output_ comes before encoder_ and the
// RepeatedLines, so make_encoder(output_) and destination() read the stored copy, not the
// moved-from argument.
NetworkSender::NetworkSender(asio::any_io_executor executor, NetworkOutput output, NetworkSenderOptions options)
    : output_(std::move(output)),
      options_(options),
      strand_(asio::make_strand(executor)),
      resolver_(strand_),
      retry_timer_(strand_),
      socket_(strand_),
      encoder_(make_encoder(output_)),
      resolve_failures_(console::Stream::out, messages::resolve_failed(destination())),
      send_failures_(console::Stream::out, messages::send_failed(destination())) {}

std::string NetworkSender::destination() const {
  std::string host = output_.host;
  if (output_.protocol == NetworkProtocol::e131 && output_.multicast) {
    const auto g = e131::multicast_group(output_.universe);
    host = std::to_string(g[0]) + "." + std::to_string(g[1]) + "." + std::to_string(g[2]) + "." +
           std::to_string(g[3]);
  }
  return std::string(network_protocol_name(output_.protocol)) + "://" + host + ":" +
         std::to_string(port_of(output_));
}

void NetworkSender::resolve() {
  // Keeps a retry, a stop or a second call from opening a second socket or lookup.
  if (stopped_ || ready_ || resolving_) return;
  boost::system::error_code ec;
  // Multicast needs no lookup: the socket stays unconnected and send_packet() addresses each
  // universe's group. Each step runs only if the previous one left ec clear.
  if (output_.protocol == NetworkProtocol::e131 && output_.multicast) {
    socket_.open(Udp::v4(), ec);
    // Loopback lets receivers on this machine hear the stream; hops(8) lets packets cross up to
    // eight routers.
    if (!ec) socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket_.set_option(asio::ip::multicast::hops(8), ec);
    if (!ec && !output_.multicast_interface.empty()) {
      const auto itf = asio::ip::make_address_v4(output_.multicast_interface, ec);
      if (!ec) socket_.set_option(asio::ip::multicast::outbound_interface(itf), ec);
    }
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      const std::string line = messages::socket_failed(destination(), ec.message());
      console::out(line);
      // A multicast socket failure arms no retry timer: the phase stays Failed.
      state_->set(LightState::Phase::Failed, line);
      return;
    }
    ready_ = true;
    state_->set(LightState::Phase::Running);
    return;
  }
  // Set before the asynchronous call so that resolve() returns early while the lookup is in
  // flight.
  resolving_ = true;
  resolver_.async_resolve(output_.host, std::to_string(port_of(output_)), Udp::resolver::numeric_service,
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      Udp::resolver::results_type results) {
                            self->on_resolved(ec, results);
                          });
}

void NetworkSender::on_resolved(const boost::system::error_code& ec, const Udp::resolver::results_type& results) {
  // Cleared first so a later resolve() can run; a stop during the lookup ends here.
  resolving_ = false;
  if (stopped_) return;
  boost::system::error_code err = ec;
  // An empty answer is treated as host_not_found so it takes the retry path.
  if (!err && results.empty()) err = asio::error::host_not_found;
  if (!err) {
    // Prefer IPv4: LED controllers rarely speak IPv6.
    auto endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
    socket_.open(endpoint.protocol(), err);
    if (!err) socket_.non_blocking(true, err);
    // A connected socket hears of a receiver's "port unreachable" answers.
    if (!err) socket_.connect(endpoint, err);
    // Closing after a partial failure lets the next resolve() open the socket again.
    if (err) socket_.close();
  }
  if (err) {
    const std::string line = messages::resolve_failed(destination(), err.message());
    // Reported once per episode via resolve_failures_; the timer handler ignores the cancellation
    // that finish() causes.
    state_->set(LightState::Phase::Retrying, line);
    resolve_failures_.report([&] { return line; });
    retry_timer_.expires_after(options_.retry_interval);
    retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e) self->resolve();
    });
    return;
  }
  // A successful lookup ends the failure episode, so the next failure is reported again.
  resolve_failures_.clear();
  ready_ = true;
  state_->set(LightState::Phase::Running);
}

// Three send() calls before the strand runs post one flush(), which sends only the third frame.
void NetworkSender::send(Frame frame) {
  std::lock_guard lock(mutex_);
  if (stop_requested_) return;
  pending_ = std::move(frame);
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

// The frame is taken under the lock and sent after it is released, so send() never waits on the
// socket; frames that arrive before ready_ are discarded.
void NetworkSender::flush() {
  std::optional<Frame> frame;
  {
    std::lock_guard lock(mutex_);
    frame.swap(pending_);
    flush_posted_ = false;
  }
  if (stopped_ || !frame || !ready_) return;
  transmit(*frame, false);
}

void NetworkSender::transmit(const Frame& frame, bool terminate) {
  // Remembered so finish() can send a dark frame of the same size.
  last_size_ = frame.size();
  // Every packet is tried even after one fails: a refusal reported on one
  // send belongs to an earlier packet, and the rest may well arrive.
  boost::system::error_code first_error;
  bool dropped = false;
  auto send_all = [&](const auto& packets) {
    for (const auto& p : packets) {
      boost::system::error_code ec;
      if constexpr (std::is_same_v<std::decay_t<decltype(p)>, ddp::Packet>) {
        ec = send_packet(p, 0);
      } else {
        ec = send_packet(p.bytes, p.universe);
      }
      // A full send buffer drops the packet without a report: the next
      // frame replaces it anyway.
      if (ec == asio::error::would_block) {
        dropped = true;
      } else if (ec && !first_error) {
        first_error = ec;
      }
    }
  };
  std::visit(
      [&](auto& enc) {
        using E = std::decay_t<decltype(enc)>;
        if constexpr (std::is_same_v<E, e131::Encoder>) {
          send_all(terminate ? enc.terminate(frame) : enc.encode(frame));
        } else {
          send_all(enc.encode(frame));
        }
      },
      encoder_);
  // The first real error is reported; the failure clears only on a frame with no drop, sent at
  // least quiet_to_clear after the last failure. With 1000 ms, a failure at 0 followed by clean
  // frames at 500 ms and 1000 ms clears at the second.
  const auto now = std::chrono::steady_clock::now();
  if (first_error) {
    last_failure_ = now;
    const std::string line = messages::send_failed(destination(), first_error.message());
    state_->set_error(line);
    send_failures_.report([&] { return line; });
  } else if (!dropped && send_failures_.active() && now - last_failure_ >= options_.quiet_to_clear) {
    send_failures_.clear();
    state_->set_error({});
  }
}

boost::system::error_code NetworkSender::send_packet(std::span<const std::uint8_t> bytes, std::uint16_t universe) {
  boost::system::error_code ec;
  // Multicast sends each universe's packet to that universe's own group; otherwise the connected
  // socket is used.
  if (output_.protocol == NetworkProtocol::e131 && output_.multicast) {
    const auto g = e131::multicast_group(universe);
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()),
                    Udp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{g[0], g[1], g[2], g[3]}),
                                  port_of(output_)),
                    0, ec);
  } else {
    socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  }
  return ec;
}

// A second call returns at the first check; the pending frame is dropped so no flush() sends it.
void NetworkSender::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return;
    stop_requested_ = true;
    pending_.reset();
  }
  asio::post(strand_, [self = shared_from_this()] { self->finish(); });
}

void NetworkSender::finish() {
  if (stopped_) return;
  // Three dark frames carrying the terminate option go out only if the socket was ready;
  // last_size_ is 0 if no frame was ever sent.
  if (ready_ && output_.protocol == NetworkProtocol::e131) {
    const Frame dark(last_size_);
    for (int i = 0; i < 3; ++i) transmit(dark, true);
  }
  stopped_ = true;
  ready_ = false;
  boost::system::error_code ec;
  // Cancelling makes the pending timer and resolver handlers see an error or stopped_, so neither
  // reopens anything.
  retry_timer_.cancel();
  resolver_.cancel();
  socket_.close(ec);
}

}  // namespace vantro::hardware
