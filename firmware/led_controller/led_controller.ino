// LED controller firmware for ATmega328P boards (Arduino Uno, Nano) at
// 16 MHz: speaks the serial LED link at 115200 baud and drives WS2812-type
// strips, every LED of every configured strip showing the colour last
// received.
//
// The link itself lives in src/led_link.* (portable, tested on the host);
// this file only moves bytes between the UART and the link and drives the
// pins. A reply is sent only after the action it answers is done, so the
// ACK of a colour frame leaves once every LED has it.
#include <avr/interrupt.h>
#include <avr/sleep.h>

#include "src/led_link.h"
#include "src/strip_output.h"

// Helpers are plain static functions, not in a namespace: the IDE writes
// prototypes for a sketch's functions, and plain ones are what it expects.

// Pins 2..19 (D2..D13, A0..A5) can drive a strip; 0 and 1 carry the serial
// link, and A6/A7 of the Nano are analog inputs only. 21845 LEDs is what
// strip_write counts; the same bound on all strips together keeps a frame
// under 0.7 s, well inside the host's wait for ACK.
static const ledlink::BoardLimits kLimits = {0x000FFFFCUL, 18, 21845, 21845};

// The colour's bytes c0, c1, c2 are red, green and blue; WS2812 strips take
// green first. For strips that take red first (some WS2811), swap the
// first two.
static inline void show_on(const StripPort& port, const ledlink::Color& c, uint16_t leds) {
  strip_write(port, c.c1, c.c0, c.c2, leds);
}

static ledlink::LedLink host_link(kLimits);
static StripPort ports[ledlink::kMaxStrips];

static void send(const ledlink::Reply& reply) {
  if (reply.size > 0) Serial.write(reply.bytes, reply.size);
}

static void apply_strips() {
  for (uint8_t i = 0; i < host_link.strip_count(); ++i) {
    ports[i] = strip_port_setup(static_cast<uint8_t>(host_link.strip(i).pin));
  }
}

static void show_color() {
  const ledlink::Color c = host_link.color();
  for (uint8_t i = 0; i < host_link.strip_count(); ++i) show_on(ports[i], c, host_link.strip(i).leds);
}

// Sleeps until an interrupt (a received byte, or the millisecond timer that
// the stall rule needs) unless a byte is already waiting. Interrupts are
// enabled by the instruction before SLEEP, so a byte arriving after the
// check still wakes the board.
static void wait_for_event() {
  cli();
  if (Serial.available() == 0) {
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
  sei();
}

void setup() {
  Serial.begin(115200);
  set_sleep_mode(SLEEP_MODE_IDLE);
}

void loop() {
  ledlink::Reply reply;
  const int c = Serial.read();
  if (c < 0) {
    host_link.idle(millis(), reply);
    send(reply);
    wait_for_event();
    return;
  }
  switch (host_link.receive(static_cast<uint8_t>(c), millis(), reply)) {
    case ledlink::kApplyStrips:
      apply_strips();
      break;
    case ledlink::kShowColor:
      show_color();
      break;
    case ledlink::kNone:
      break;
  }
  send(reply);
}
