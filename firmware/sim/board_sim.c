// A simulated ATmega328P board (simavr) running the LED controller firmware,
// its UART on a pseudo-terminal, its strip pins watched and decoded.
//
//   board-sim FIRMWARE.elf
//
// Prints, one line each, flushed per line:
//   pty PATH          first line: the terminal the host opens
//   rx XX / tx XX     every byte into / out of the board's UART (hex)
//   frame pin=P leds=N grb=GG,RR,BB uniform=0|1 extra_bits=K
//         t0h=A..B t1h=A..B low=A..B gap_us=G rx_busy=R t_us=T
//                    one latched WS2812 frame on board pin P (Arduino
//                    numbering): N whole LEDs, the first LED's bytes in wire
//                    order, whether every LED had them, bits past the last
//                    whole LED; high times of 0 and 1 bits and low times
//                    between bits (ns); the low time since the pin's previous
//                    frame (us, -1 for the first); host bytes that reached the
//                    UART while the frame was being written with interrupts
//                    off (a real board could lose them); the simulated time
//                    (us)
//
// The simulation is paced: simulated time never runs ahead of the wall
// clock, and host bytes reach the UART at the pace of 115200 baud (one per
// 86.8 us, 8N1), so the firmware sees the timing a real board sees. When the
// machine cannot keep up, the simulation falls behind and does not rush to
// catch up by more than 20 ms.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "avr_ioport.h"
#include "avr_uart.h"
#include "sim_avr.h"
#include "sim_elf.h"
#include "sim_io.h"
#include "sim_irq.h"

enum {
  kFrequency = 16000000,
  kBaud = 115200,
  kCyclesPerByte = kFrequency / (kBaud / 10),  // 8N1: ten bits a byte
  kTickCycles = kCyclesPerByte / 2,
  kLatchCycles = kFrequency / 1000000 * 50,    // 50 us of low line ends a frame
  kMaxLag_us = 20000,
};

static avr_t* avr;
static int master_fd = -1;
static struct timespec wall_start;
static int64_t wall_offset_us;  // wall time the simulation gave up catching up on
static volatile sig_atomic_t stop_requested;

// ---- host bytes, both ways ---------------------------------------------------

// Each byte on the wire takes a byte time: a host byte reaches the UART one
// byte time after it was sent (and after the byte before it), a board byte
// reaches the host one byte time after the firmware wrote it.
static uint8_t to_board[1 << 16];
static avr_cycle_count_t to_board_at[1 << 16];
static size_t to_board_head, to_board_tail;
static avr_cycle_count_t to_board_last;
static uint8_t to_host[1 << 12];
static avr_cycle_count_t to_host_at[1 << 12];
static size_t to_host_size;
static avr_cycle_count_t to_host_last;
static int uart_ready = 1;  // the UART's input FIFO has room
static avr_irq_t* uart_in;

// ---- strip pins --------------------------------------------------------------

typedef struct {
  int pin;  // board pin number
  int level;
  int in_frame;
  avr_cycle_count_t rise, fall, frame_end;
  int have_frame_end;
  uint32_t bits;       // bits of the current frame
  uint8_t byte, led[3], first[3];
  uint32_t leds;
  int uniform;
  uint32_t t0h_min, t0h_max, t1h_min, t1h_max, low_min, low_max;  // ns
  int64_t gap_us;
  uint32_t rx_busy;
} Strip;

static Strip strips[24];
static int strip_count;

static uint32_t cycles_to_ns(avr_cycle_count_t c) { return (uint32_t)(c * 1000000000ull / kFrequency); }

static void frame_start(Strip* s, avr_cycle_count_t now) {
  s->in_frame = 1;
  s->bits = 0;
  s->leds = 0;
  s->uniform = 1;
  s->t0h_min = s->t1h_min = s->low_min = UINT32_MAX;
  s->t0h_max = s->t1h_max = s->low_max = 0;
  s->gap_us = s->have_frame_end ? (int64_t)((now - s->frame_end) * 1000000ull / kFrequency) : -1;
  s->rx_busy = 0;
}

static void frame_end(Strip* s) {
  s->in_frame = 0;
  s->frame_end = s->fall;
  s->have_frame_end = 1;
  if (s->bits == 0) return;
  printf("frame pin=%d leds=%u grb=%02x,%02x,%02x uniform=%d extra_bits=%u t0h=%u..%u t1h=%u..%u low=%u..%u "
         "gap_us=%lld rx_busy=%u t_us=%llu\n",
         s->pin, s->leds, s->first[0], s->first[1], s->first[2], s->uniform, s->bits - s->leds * 24,
         s->t0h_min == UINT32_MAX ? 0 : s->t0h_min, s->t0h_max, s->t1h_min == UINT32_MAX ? 0 : s->t1h_min,
         s->t1h_max, s->low_min == UINT32_MAX ? 0 : s->low_min, s->low_max, (long long)s->gap_us, s->rx_busy,
         (unsigned long long)(s->fall * 1000000ull / kFrequency));
}

static void take_bit(Strip* s, int bit) {
  s->byte = (uint8_t)(s->byte << 1 | bit);
  ++s->bits;
  if (s->bits % 8 != 0) return;
  const uint32_t index = (s->bits / 8 - 1) % 3;
  s->led[index] = s->byte;
  if (index != 2) return;
  if (s->leds == 0) memcpy(s->first, s->led, 3);
  else if (memcmp(s->first, s->led, 3) != 0) s->uniform = 0;
  ++s->leds;
}

static void pin_changed(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  Strip* s = param;
  const int level = value ? 1 : 0;
  if (level == s->level) return;
  s->level = level;
  const avr_cycle_count_t now = avr->cycle;
  if (level) {
    if (!s->in_frame) {
      frame_start(s, now);
    } else {
      const uint32_t low = cycles_to_ns(now - s->fall);
      if (low < s->low_min) s->low_min = low;
      if (low > s->low_max) s->low_max = low;
    }
    s->rise = now;
    return;
  }
  s->fall = now;
  if (!s->in_frame) return;
  // A WS2812 samples the line about 600 ns after the rising edge.
  const uint32_t high = cycles_to_ns(now - s->rise);
  const int bit = high >= 600;
  if (bit) {
    if (high < s->t1h_min) s->t1h_min = high;
    if (high > s->t1h_max) s->t1h_max = high;
  } else {
    if (high < s->t0h_min) s->t0h_min = high;
    if (high > s->t0h_max) s->t0h_max = high;
  }
  take_bit(s, bit);
}

static void watch_port(char port, int first_pin, int bits) {
  for (int b = 0; b < bits; ++b) {
    Strip* s = &strips[strip_count++];
    memset(s, 0, sizeof *s);
    s->pin = first_pin + b;
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(port), b), pin_changed, s);
  }
}

// ---- UART ----------------------------------------------------------------------

static avr_cycle_count_t wire_time(avr_cycle_count_t* last) {
  const avr_cycle_count_t start = *last > avr->cycle ? *last : avr->cycle;
  *last = start + kCyclesPerByte;
  return *last;
}

static void flush_to_host(void) {
  size_t ready = 0;
  while (ready < to_host_size && to_host_at[ready] <= avr->cycle) ++ready;
  size_t done = 0;
  while (done < ready) {
    const ssize_t n = write(master_fd, to_host + done, ready - done);
    if (n <= 0) break;  // full for now (or the host is gone): try again later
    done += (size_t)n;
  }
  memmove(to_host, to_host + done, to_host_size - done);
  memmove(to_host_at, to_host_at + done, (to_host_size - done) * sizeof to_host_at[0]);
  to_host_size -= done;
}

static void uart_output(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  (void)param;
  printf("tx %02x\n", value & 0xFF);
  if (to_host_size < sizeof to_host) {
    to_host_at[to_host_size] = wire_time(&to_host_last);
    to_host[to_host_size++] = (uint8_t)value;
  }
}

static void uart_xon(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  (void)value;
  (void)param;
  uart_ready = 1;
}

static void uart_xoff(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  (void)value;
  (void)param;
  uart_ready = 0;
}

static void read_from_host(void) {
  for (;;) {
    const size_t used = to_board_tail - to_board_head;
    if (used == sizeof to_board) return;
    uint8_t chunk[256];
    size_t want = sizeof to_board - used;
    if (want > sizeof chunk) want = sizeof chunk;
    const ssize_t n = read(master_fd, chunk, want);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      to_board_at[to_board_tail % sizeof to_board] = wire_time(&to_board_last);
      to_board[to_board_tail++ % sizeof to_board] = chunk[i];
    }
  }
}

// UCSR0B and its receiver-enable bit on the ATmega328P.
enum { kUcsr0b = 0xC1, kRxen0 = 4 };

static void deliver_one_byte(void) {
  if (to_board_head == to_board_tail || !uart_ready) return;
  if (to_board_at[to_board_head % sizeof to_board] > avr->cycle) return;
  // Bytes sent before the firmware has started its receiver wait for it,
  // as if the board had been running before the host opened the terminal.
  if (!(avr->data[kUcsr0b] & (1 << kRxen0))) return;
  const uint8_t b = to_board[to_board_head++ % sizeof to_board];
  printf("rx %02x\n", b);
  // With interrupts off the firmware cannot take the byte from the UART's
  // two-byte buffer: a few such bytes and a real board loses one.
  if (!avr->sreg[S_I]) {
    for (int i = 0; i < strip_count; ++i) {
      if (strips[i].in_frame) ++strips[i].rx_busy;
    }
  }
  avr_raise_irq(uart_in, b);
}

// ---- pacing ----------------------------------------------------------------------

static int64_t wall_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)(now.tv_sec - wall_start.tv_sec) * 1000000 + (now.tv_nsec - wall_start.tv_nsec) / 1000 -
         wall_offset_us;
}

static void keep_pace(void) {
  const int64_t sim_us = (int64_t)(avr->cycle * 1000000ull / kFrequency);
  const int64_t ahead = sim_us - wall_us();
  if (ahead < -kMaxLag_us) {
    wall_offset_us += -ahead - kMaxLag_us;
    return;
  }
  if (ahead <= 0) return;
  // Wait for the wall clock, or for the host's next byte if sooner.
  struct pollfd p = {.fd = master_fd, .events = POLLIN};
  const struct timespec t = {.tv_sec = ahead / 1000000, .tv_nsec = (ahead % 1000000) * 1000};
  ppoll(&p, 1, &t, NULL);
}

// Runs twice per byte time: moves host bytes, ends frames, keeps pace.
static avr_cycle_count_t tick(struct avr_t* a, avr_cycle_count_t when, void* param) {
  (void)a;
  (void)param;
  read_from_host();
  deliver_one_byte();
  flush_to_host();
  for (int i = 0; i < strip_count; ++i) {
    Strip* s = &strips[i];
    if (s->in_frame && s->level == 0 && avr->cycle - s->fall >= kLatchCycles) frame_end(s);
  }
  keep_pace();
  return when + kTickCycles;
}

// Pacing is done by the tick; the simulator's own sleep would only add to it.
static void no_sleep(avr_t* a, avr_cycle_count_t how_long) {
  (void)a;
  (void)how_long;
}

// The simulator's own messages go to standard error, keeping standard
// output to the lines above.
static void log_to_stderr(struct avr_t* a, const int level, const char* format, va_list ap) {
  (void)a;
  if (level <= LOG_WARNING) vfprintf(stderr, format, ap);
}

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static int open_terminal(void) {
  master_fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) return -1;
  const char* name = ptsname(master_fd);
  if (!name) return -1;
  // Our own copy of the other end: without one, the master reads EIO until
  // the host has opened the terminal.
  const int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  struct termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
  printf("pty %s\n", name);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FIRMWARE.elf\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  avr_global_logger_set(log_to_stderr);
  elf_firmware_t firmware;
  memset(&firmware, 0, sizeof firmware);
  if (elf_read_firmware(argv[1], &firmware) != 0) {
    fprintf(stderr, "board-sim: cannot read %s\n", argv[1]);
    return 1;
  }
  strcpy(firmware.mmcu, "atmega328p");
  firmware.frequency = kFrequency;
  avr = avr_make_mcu_by_name(firmware.mmcu);
  if (!avr) return 1;
  avr_init(avr);
  avr_load_firmware(avr, &firmware);
  avr->sleep = no_sleep;

  uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
  flags &= ~(uint32_t)(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
  uart_in = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), uart_output, NULL);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), uart_xon, NULL);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), uart_xoff, NULL);

  watch_port('D', 0, 8);   // D0..D7
  watch_port('B', 8, 6);   // D8..D13
  watch_port('C', 14, 6);  // A0..A5

  if (open_terminal() != 0) {
    perror("board-sim: pseudo-terminal");
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  clock_gettime(CLOCK_MONOTONIC, &wall_start);
  avr_cycle_timer_register(avr, kTickCycles, tick, NULL);

  int state = cpu_Running;
  while (!stop_requested && state != cpu_Done && state != cpu_Crashed) state = avr_run(avr);
  if (state == cpu_Crashed) {
    fprintf(stderr, "board-sim: the firmware crashed\n");
    return 1;
  }
  return 0;
}
