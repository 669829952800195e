#include "strip_output.h"

#include <Arduino.h>
#include <avr/interrupt.h>

#if F_CPU != 16000000L
#error "strip_write counts cycles for a 16 MHz clock"
#endif

StripPort strip_port_setup(uint8_t pin) {
  pinMode(pin, OUTPUT);
  digitalWrite(pin, LOW);
  StripPort p;
  p.out = portOutputRegister(digitalPinToPort(pin));
  p.mask = digitalPinToBitMask(pin);
  return p;
}

void strip_write(StripPort port, uint8_t b0, uint8_t b1, uint8_t b2, uint16_t leds) {
  if (leds == 0) return;
  uint16_t bytes = static_cast<uint16_t>(leds * 3u);
  const uint8_t sreg = SREG;
  cli();
  // Other pins of the port keep their level: both values are taken from the
  // port as it is, and nothing else writes it while interrupts are off.
  const uint8_t hi = static_cast<uint8_t>(*port.out | port.mask);
  const uint8_t lo = static_cast<uint8_t>(*port.out & ~port.mask);
  uint8_t cur = b0;
  uint8_t bits = 8;
  uint8_t tmp;
  // One bit takes 21 cycles (1.31 us); the line is high for 6 cycles
  // (375 ns) for a 0 and 12 cycles (750 ns) for a 1. The last bit of each
  // byte is 6 cycles longer (low), while the next byte is fetched. Cycle
  // counts on the right are from the rising edge of the bit.
  asm volatile(
      "1:                      \n\t"
      "st   %a[out], %[hi]     \n\t"  // 0   line high
      "mov  %[tmp], %[lo]      \n\t"  // 2
      "sbrc %[cur], 7          \n\t"  // 3
      "mov  %[tmp], %[hi]      \n\t"  // 4   a 1 stays high
      "nop                     \n\t"  // 5
      "st   %a[out], %[tmp]    \n\t"  // 6   a 0 goes low
      "lsl  %[cur]             \n\t"  // 8
      "nop                     \n\t"  // 9
      "nop                     \n\t"  // 10
      "nop                     \n\t"  // 11
      "st   %a[out], %[lo]     \n\t"  // 12  a 1 goes low
      "dec  %[bits]            \n\t"  // 14
      "breq 2f                 \n\t"  // 15
      "nop                     \n\t"  // 16
      "nop                     \n\t"  // 17
      "nop                     \n\t"  // 18
      "rjmp 1b                 \n\t"  // 19 -> 21
      "2:                      \n\t"  // 17  byte done: rotate b0 b1 b2
      "mov  %[tmp], %[b0]      \n\t"  // 17
      "mov  %[b0], %[b1]       \n\t"  // 18
      "mov  %[b1], %[b2]       \n\t"  // 19
      "mov  %[b2], %[tmp]      \n\t"  // 20
      "mov  %[cur], %[b0]      \n\t"  // 21
      "ldi  %[bits], 8         \n\t"  // 22
      "sbiw %[bytes], 1        \n\t"  // 23
      "brne 1b                 \n\t"  // 25 -> 27
      : [cur] "+r"(cur), [bits] "+d"(bits), [tmp] "=&r"(tmp), [bytes] "+w"(bytes), [b0] "+r"(b0),
        [b1] "+r"(b1), [b2] "+r"(b2)
      : [out] "e"(port.out), [hi] "r"(hi), [lo] "r"(lo)
      : "memory");
  SREG = sreg;
}
