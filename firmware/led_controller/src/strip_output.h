#pragma once
// WS2812-type strip output for ATmega328P boards at 16 MHz.
//
// Every LED of a strip shows the same colour, so a strip is written from
// three bytes and a count: no frame buffer, no RAM per LED. The bit timing
// comes from counted instructions, so interrupts are off for the whole
// strip (about 30 us per LED); the caller sends its ACK only afterwards, so
// the host never sends while the UART cannot be served.
#include <stdint.h>

struct StripPort {
  volatile uint8_t* out;  // the PORTx register of the pin
  uint8_t mask;           // the pin's bit in it
};

// The port and bit of a board pin (Arduino numbering); the pin must be a
// digital pin. Also makes it an output, driven low (the idle level).
StripPort strip_port_setup(uint8_t pin);

// Writes `leds` LEDs, each getting the bytes b0 b1 b2 in that order on the
// wire (WS2812: green, red, blue). leds <= 21845. Returns with the line low;
// the LEDs latch after 50 us (280 us for newer parts) of low line, which the
// serial round trip before the next frame always gives.
void strip_write(StripPort port, uint8_t b0, uint8_t b1, uint8_t b2, uint16_t leds);
