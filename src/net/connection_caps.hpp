#pragma once
// Caps on the connections one port holds: per client address and in total,
// so that one client opening connections and leaving them stalled cannot
// take every descriptor and keep other clients out. A connection beyond a
// cap is closed as soon as it is accepted. IPv6 clients count per /64 (one
// host usually holds a whole /64); IPv4-mapped addresses count as IPv4.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace vantro::net {

struct ConnectionCaps {
  // A browser opens about six connections per site; this leaves room for
  // dozens of viewers behind one shared address.
  std::size_t per_address = 256;
  // Far below the descriptor limit the server raises itself to, per port.
  std::size_t total = 4096;
};

class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
 public:
  // Holds one admitted connection's place until destroyed; an empty slot
  // (default-constructed) holds nothing. Movable; any thread.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
        key_ = other.key_;
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    friend class ConnectionCounter;
    using Key = std::array<unsigned char, 16>;
    Slot(std::shared_ptr<ConnectionCounter> counter, Key key) : counter_(std::move(counter)), key_(key) {}
    void release();
    std::shared_ptr<ConnectionCounter> counter_;
    Key key_{};
  };

  static std::shared_ptr<ConnectionCounter> make(ConnectionCaps caps) {
    return std::shared_ptr<ConnectionCounter>(new ConnectionCounter(caps));
  }

  // A slot for a connection from `peer`, or nullopt when a cap is reached.
  // Any thread.
  std::optional<Slot> admit(const boost::asio::ip::address& peer);
  // Connections holding a slot now. Any thread.
  std::size_t open() const;

 private:
  explicit ConnectionCounter(ConnectionCaps caps) : caps_(caps) {}
  void release(const Slot::Key& key);

  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<Slot::Key, std::size_t> per_address_;
};

using ConnectionSlot = ConnectionCounter::Slot;

// Raises the soft limit on open descriptors to the hard limit, so that the
// caps above, not the default of 1024, bound the connections held. Returns
// the limit now in force. Call once at start; any thread.
std::size_t raise_descriptor_limit();

}  // namespace vantro::net
