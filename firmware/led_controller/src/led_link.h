#pragma once
// The device end of the serial LED link, as a byte-at-a-time state machine.
//
// Portable C++11 with no board headers: the firmware runs it on the board
// and the host build tests it with tables of bytes. The board glue reads a
// byte, hands it to LedLink::receive, performs the action it returns (set
// the strips up, or show a colour on them) and only then sends the reply
// bytes. Acknowledging after the strips have been written is what keeps the
// host quiet while interrupts are off for the strip output: the host sends
// its next frame only after the ACK, so no byte can arrive (and be lost)
// while the board is busy.
//
// Wire facts: instruction codes are one byte; counts are 32-bit signed
// little-endian; a data pin is one byte holding a signed 8-bit value.
//
// Exchanges the device answers:
//   00                      -> 01 (ready)
//   02 n                    -> n echoed, then per strip:
//     pin                   -> pin echoed
//     num_lights            -> num_lights echoed; after the last strip
//                              04 (configured) or 05 (refused)
//   03 c0 c1 c2             -> 04 once every LED shows the colour, or 05
//                              when no configuration is in force
// Unknown codes (01, 04..FF) are ignored without an answer.
//
// Where a configuration cannot be honoured the device answers ERROR and
// stays responsive; it never follows the host into an exchange it cannot
// bound:
//   - a strip count above the board's capacity (or negative) is answered
//     with the capacity instead of the echo, then ERROR; the host sees the
//     mismatch and stops, and the device waits for a new instruction;
//   - a pin it cannot drive (or already used by another strip), or an LED
//     count it cannot hold, is echoed so that the exchange stays in step,
//     and the configuration ends with ERROR instead of ACK;
//   - an exchange the host leaves unfinished for kStallMillis (the host gave
//     up part-way, or a byte was lost) is dropped with ERROR, so the next
//     instruction is read as one.
// A configuration that was refused or dropped leaves the device without
// one: colour frames are then answered with ERROR until a new one is
// accepted.
//
// Threads: none; the glue calls it from its loop only. Time is the board's
// millisecond counter, compared with wrap-around arithmetic.
#include <stddef.h>
#include <stdint.h>

namespace ledlink {

enum Code : uint8_t {
  kConnect = 0x00,
  kAlreadyConnected = 0x01,
  kInit = 0x02,
  kData = 0x03,
  kAck = 0x04,
  kError = 0x05,
};

// Most strips any board build may hold; a board's own limit can be lower.
const uint8_t kMaxStrips = 24;
// An exchange left unfinished this long is dropped with ERROR.
const uint32_t kStallMillis = 1000;

// What the board can drive. Pins are the board's own pin numbers.
struct BoardLimits {
  uint32_t drivable_pins;   // bit p set: pin p (0..31) can drive a strip
  uint8_t max_strips;       // at most kMaxStrips
  uint16_t max_leds_per_strip;
  uint32_t max_leds_total;  // over all strips
};

struct Strip {
  int8_t pin;
  uint16_t leds;
};

struct Color {
  uint8_t c0, c1, c2;
};

// Bytes to send back for one received byte: at most an echo of four bytes
// and a closing ACK or ERROR.
struct Reply {
  uint8_t bytes[5];
  uint8_t size;
};

enum Action : uint8_t {
  kNone = 0,
  kApplyStrips,  // a new configuration is in force: set its pins up
  kShowColor,    // set every LED of every strip to color()
};

class LedLink {
 public:
  explicit LedLink(const BoardLimits& limits);

  // One byte from the host, received at now_ms. Fills `reply` (size 0 when
  // there is nothing to send); perform the returned action before sending it.
  Action receive(uint8_t byte, uint32_t now_ms, Reply& reply);
  // Called when no byte is waiting: drops an exchange the host left
  // unfinished for kStallMillis, answering ERROR in `reply`.
  void idle(uint32_t now_ms, Reply& reply);

  bool configured() const { return configured_; }
  uint8_t strip_count() const { return configured_ ? num_strips_ : 0; }
  const Strip& strip(uint8_t i) const { return strips_[i]; }
  Color color() const { return color_; }
  // True while an exchange is part-way (for tests and the glue's sleep).
  bool in_exchange() const { return state_ != kIdle; }

 private:
  enum State : uint8_t { kIdle, kNumStrips, kPin, kNumLights, kColor };

  void start(State s, uint32_t now_ms);
  void end_configuration(Reply& reply, bool accepted);
  bool pin_acceptable(int8_t pin) const;
  int32_t pending_i32() const;

  BoardLimits limits_;
  State state_;
  uint8_t pending_[4];
  uint8_t pending_size_;
  uint32_t last_byte_ms_;

  Strip strips_[kMaxStrips];
  uint8_t num_strips_;     // strips announced by the configuration being read, or in force
  uint8_t strip_index_;    // strip being read
  uint32_t leds_total_;
  bool refused_;           // a value of the configuration being read was refused
  bool configured_;
  Color color_;
};

}  // namespace ledlink
