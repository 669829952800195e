// The host end of the LED link fed with whatever a device (or line noise)
// sends. The input gives the strips to configure, how the device's bytes are
// cut into reads, and the device's bytes; they are met in the order the host
// reads them: handshake answers, configuration echoes, then the wait for ACK.
//
// Checks besides "no crash, no sanitizer report":
// - an echo is accepted exactly when it equals what was sent, and a refusal
//   is an out-of-sync error naming the step;
// - the ACK reader gives the same codes, stop point and result however the
//   bytes are cut into reads, and reports exactly the known non-ACK codes;
// - the configuration plan sends exactly configuration_bytes, stops at the
//   first pin that does not fit a byte, and what the firmware decodes from it
//   are echoes the host accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "hardware/led_protocol.hpp"

namespace hw = vantro::hardware;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "led_host: %s\n", what);
  std::abort();
}

using Span = std::span<const std::uint8_t>;

// Handshake: the host asks until the device answers ALREADY_CONNECTED; every
// other byte (known code or not) is a "not ready yet". Returns the bytes used.
std::size_t handshake(Span device) {
  std::size_t used = 0;
  for (const std::uint8_t b : device) {
    ++used;
    const auto ins = hw::instruction_from_byte(b);
    if (ins.has_value() != (b <= 0x05)) fail("a byte's code is misread");
    if (ins && hw::instruction_name(*ins) == "?") fail("a known code has no name");
    if (ins == hw::Instruction::ALREADY_CONNECTED) break;
  }
  return used;
}

// Configuration echoes: each echo step reads its bytes (fewer when the device
// fell silent, as a read that timed out would leave them) and checks them.
std::size_t configure(const std::vector<hw::ConfigStep>& plan, Span device) {
  std::size_t used = 0;
  for (const auto& step : plan) {
    const std::size_t n = step.echo_size();
    if (n == 0) continue;
    const std::size_t take = std::min(n, device.size() - used);
    const Span echo = device.subspan(used, take);
    used += take;
    const auto error = hw::check_echo(step, echo);
    const bool same = echo.size() == step.send.size() && std::equal(echo.begin(), echo.end(), step.send.begin());
    if (same == error.has_value()) fail("an echo judged wrongly");
    if (error) {
      if (error->kind != hw::LEDSerialControllerError::Kind::OutOfSync) fail("a wrong echo is not out of sync");
      if (error->display().empty()) fail("an echo error without text");
      return used;  // the host gives up at the first wrong echo
    }
  }
  return used;
}

struct AckResult {
  std::size_t consumed = 0;
  bool acked = false;
  std::vector<hw::Instruction> reported;
  friend bool operator==(const AckResult&, const AckResult&) = default;
};

// Reads as the host does: chunk after chunk until ACK.
AckResult wait_for_ack(Span device, const std::vector<std::size_t>& cuts) {
  const hw::AckScanner scanner;
  AckResult r;
  std::size_t at = 0, k = 0;
  while (at < device.size() && !r.acked) {
    std::size_t n = cuts.empty() ? device.size() - at : std::max<std::size_t>(1, cuts[k++ % cuts.size()]);
    n = std::min(n, device.size() - at);
    const auto step = scanner.feed(device.subspan(at, n));
    if (step.consumed > n || (!step.acked && step.consumed != n)) fail("the ACK reader used bytes it was not given");
    r.consumed += step.consumed;
    r.reported.insert(r.reported.end(), step.reported.begin(), step.reported.end());
    for (const auto i : step.reported) {
      if (i == hw::Instruction::ACK) fail("ACK reported as unexpected");
      if (hw::unexpected_instruction_line(hw::Instruction::ACK, i).empty()) fail("no line for a code");
    }
    r.acked = step.acked;
    at += step.consumed;
  }
  return r;
}

AckResult expected_ack(Span device) {
  AckResult r;
  for (const std::uint8_t b : device) {
    ++r.consumed;
    if (b == 0x04) {
      r.acked = true;
      break;
    }
    if (b <= 0x05) r.reported.push_back(static_cast<hw::Instruction>(b));
  }
  return r;
}

// What the firmware makes of the configuration the host sends.
void device_side(const hw::Lights& lights, const std::vector<hw::ConfigStep>& plan,
                 const std::vector<std::size_t>& cuts) {
  const hw::Bytes sent = hw::configuration_bytes(lights);
  hw::Bytes expected;
  for (const auto& step : plan) expected.insert(expected.end(), step.send.begin(), step.send.end());
  if (sent != expected) fail("configuration bytes differ from the plan");

  hw::DeviceDecoder decoder;
  std::vector<hw::DeviceEvent> events;
  std::size_t at = 0, k = 0;
  while (at < sent.size()) {
    std::size_t n = cuts.empty() ? sent.size() : std::max<std::size_t>(1, cuts[k++ % cuts.size()]);
    n = std::min(n, sent.size() - at);
    auto got = decoder.feed(Span(sent.data() + at, n));
    events.insert(events.end(), got.begin(), got.end());
    at += n;
  }
  // Pair the firmware's events with the echo steps of the plan.
  std::size_t e = 0;
  for (const auto& step : plan) {
    if (step.echo_size() == 0) continue;
    if (e >= events.size()) fail("the firmware saw fewer values than the host sent");
    const auto& ev = events[e++];
    if (hw::check_echo(step, ev.raw)) fail("the firmware's echo is refused");
  }
  const bool failed = plan.back().kind == hw::ConfigStep::Kind::Fail;
  if (!failed && e != events.size()) fail("the firmware saw more values than the host sent");
  if (!failed && !events.empty() && !events.back().configuration_done) fail("the firmware did not finish the configuration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  hw::Lights lights{"/dev/ttyACM0", {}};
  const int strips = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < strips; ++i) {
    const std::int32_t pin =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-130, 130) : in.ConsumeIntegral<std::int32_t>();
    lights.strips.push_back({pin, in.ConsumeIntegral<std::int32_t>()});
  }
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange(0, 4));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<std::size_t>(1, 9);
  const std::vector<std::uint8_t> device = in.ConsumeRemainingBytes<std::uint8_t>();
  const Span all(device);

  const auto plan = hw::configuration_plan(lights);
  if (plan.empty() || plan.front().kind != hw::ConfigStep::Kind::Init) fail("a plan that does not start with INIT");
  bool pin_fits = true;
  for (const auto& s : lights.strips) pin_fits = pin_fits && s.pin >= -128 && s.pin <= 127;
  const auto last = plan.back().kind;
  if (pin_fits != (last == hw::ConfigStep::Kind::AwaitAck)) fail("a plan that ends wrongly");
  if (last == hw::ConfigStep::Kind::Fail && !plan.back().error) fail("a failed plan without an error");
  device_side(lights, plan, cuts);

  std::size_t at = handshake(all);
  at += configure(plan, all.subspan(at));
  const Span rest = all.subspan(at);
  const AckResult whole = wait_for_ack(rest, {});
  if (whole != wait_for_ack(rest, cuts)) fail("the ACK reader depends on how bytes are cut");
  if (whole != wait_for_ack(rest, {1})) fail("the ACK reader differs byte by byte");
  if (whole != expected_ack(rest)) fail("the ACK reader misreads the device");
  return 0;
}
