#include "led_link.h"

namespace ledlink {
namespace {

void put(Reply& r, uint8_t b) { r.bytes[r.size++] = b; }

void put_i32(Reply& r, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (uint8_t i = 0; i < 4; ++i) put(r, static_cast<uint8_t>(u >> (8 * i)));
}

}  // namespace

LedLink::LedLink(const BoardLimits& limits)
    : limits_(limits),
      state_(kIdle),
      pending_size_(0),
      last_byte_ms_(0),
      num_strips_(0),
      strip_index_(0),
      leds_total_(0),
      refused_(false),
      configured_(false) {
  if (limits_.max_strips > kMaxStrips) limits_.max_strips = kMaxStrips;
  color_.c0 = color_.c1 = color_.c2 = 0;
  for (uint8_t i = 0; i < kMaxStrips; ++i) {
    strips_[i].pin = -1;
    strips_[i].leds = 0;
  }
}

void LedLink::start(State s, uint32_t now_ms) {
  state_ = s;
  pending_size_ = 0;
  last_byte_ms_ = now_ms;
}

int32_t LedLink::pending_i32() const {
  uint32_t u = 0;
  for (uint8_t i = 0; i < 4; ++i) u |= static_cast<uint32_t>(pending_[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

bool LedLink::pin_acceptable(int8_t pin) const {
  if (pin < 0 || pin > 31) return false;
  if (!(limits_.drivable_pins & (static_cast<uint32_t>(1) << pin))) return false;
  // Two strips on one pin would be written one after the other without a
  // latch pause between them: the second would run on into the first.
  for (uint8_t i = 0; i < strip_index_; ++i) {
    if (strips_[i].pin == pin) return false;
  }
  return true;
}

void LedLink::end_configuration(Reply& reply, bool accepted) {
  state_ = kIdle;
  configured_ = accepted;
  put(reply, accepted ? kAck : kError);
}

Action LedLink::receive(uint8_t byte, uint32_t now_ms, Reply& reply) {
  reply.size = 0;
  last_byte_ms_ = now_ms;
  switch (state_) {
    case kIdle:
      if (byte == kConnect) {
        put(reply, kAlreadyConnected);
      } else if (byte == kInit) {
        // The configuration in force ends here: until the new one is
        // accepted, colour frames are refused.
        configured_ = false;
        start(kNumStrips, now_ms);
      } else if (byte == kData) {
        start(kColor, now_ms);
      }
      return kNone;

    case kNumStrips: {
      pending_[pending_size_++] = byte;
      if (pending_size_ < 4) return kNone;
      const int32_t n = pending_i32();
      if (n < 0 || n > limits_.max_strips) {
        // Following a count this large would tie the device to an exchange
        // it cannot hold; the answer differs from the echo, so the host stops.
        put_i32(reply, limits_.max_strips);
        put(reply, kError);
        state_ = kIdle;
        return kNone;
      }
      for (uint8_t i = 0; i < 4; ++i) put(reply, pending_[i]);
      num_strips_ = static_cast<uint8_t>(n);
      strip_index_ = 0;
      leds_total_ = 0;
      refused_ = false;
      if (n == 0) {
        end_configuration(reply, true);
        return kApplyStrips;
      }
      start(kPin, now_ms);
      return kNone;
    }

    case kPin: {
      const int8_t pin = static_cast<int8_t>(byte);
      if (!pin_acceptable(pin)) refused_ = true;
      strips_[strip_index_].pin = pin;
      put(reply, byte);
      start(kNumLights, now_ms);
      return kNone;
    }

    case kNumLights: {
      pending_[pending_size_++] = byte;
      if (pending_size_ < 4) return kNone;
      const int32_t leds = pending_i32();
      for (uint8_t i = 0; i < 4; ++i) put(reply, pending_[i]);
      if (leds < 0 || leds > limits_.max_leds_per_strip) {
        refused_ = true;
        strips_[strip_index_].leds = 0;
      } else {
        strips_[strip_index_].leds = static_cast<uint16_t>(leds);
        leds_total_ += static_cast<uint32_t>(leds);
        if (leds_total_ > limits_.max_leds_total) refused_ = true;
      }
      ++strip_index_;
      if (strip_index_ < num_strips_) {
        start(kPin, now_ms);
        return kNone;
      }
      end_configuration(reply, !refused_);
      return refused_ ? kNone : kApplyStrips;
    }

    case kColor:
      pending_[pending_size_++] = byte;
      if (pending_size_ < 3) return kNone;
      state_ = kIdle;
      if (!configured_) {
        put(reply, kError);
        return kNone;
      }
      color_.c0 = pending_[0];
      color_.c1 = pending_[1];
      color_.c2 = pending_[2];
      put(reply, kAck);
      return kShowColor;
  }
  return kNone;
}

void LedLink::idle(uint32_t now_ms, Reply& reply) {
  reply.size = 0;
  if (state_ == kIdle || now_ms - last_byte_ms_ < kStallMillis) return;
  // The host gave up part-way or a byte was lost. A configuration cut short
  // is not in force; the next byte is read as an instruction again.
  if (state_ != kColor) configured_ = false;
  state_ = kIdle;
  put(reply, kError);
}

}  // namespace ledlink
