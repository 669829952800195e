// The texts users, clients and tests match, with values joined in: each
// formatting function against the exact line it must keep writing. The
// end-to-end tests wait for some of these lines; the rest (failures that are
// hard to provoke end to end, conditional parts) are pinned only here.
#include <gtest/gtest.h>

#include "audio/messages.hpp"
#include "graph/messages.hpp"
#include "hardware/messages.hpp"
#include "server/messages.hpp"

namespace vantro {
namespace {

// got holds the formatted string, and want views a string literal that lives for the whole run.
struct Case {
  std::string got;
  std::string_view want;
};

// Each case is checked with EXPECT_EQ, so one mismatch is reported and the remaining cases are
// still checked.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Callers pass names already quoted or bracketed, and the functions join them in as given. An
// empty list of stopped pieces drops the ", stopped ..." tail, and the bool of viewer_removed
// picks between "removed" and "failed to remove". removed_piece and connect_leds put their first
// argument in square brackets as a prefix. no_piece nests subscription_piece and
// subscription_name, so the sentence is built from pieces.
TEST(Messages, ServerLinesAndStatuses) {
  expect_all({
      {messages::session_idle("\"ab\"", "2", ""), "session \"ab\" idle for 2 s: torn down"},
      {messages::session_idle("\"ab\"", "0.5", "1 input stream, 2 analyzers"),
       "session \"ab\" idle for 0.5 s: torn down, stopped 1 input stream, 2 analyzers"},
      {messages::viewer_removed("\"t\" \"1\"", true), "removed \"t\" \"1\""},
      {messages::viewer_removed("\"t\" \"1\"", false), "failed to remove \"t\" \"1\""},
      {messages::removed_piece("\"c\"", messages::light_piece("l1"), "\"t\"", "1 light connection"),
       "[\"c\"] removed light connection \"l1\" in session \"t\": stopped 1 light connection"},
      {messages::no_piece(messages::subscription_piece(messages::subscription_name("\"v\"", "[A]"))),
       "no subscription of viewer \"v\" to audio analyzer [A] found"},
      {messages::update_unsent("[\"c\"] ", "\"v\"", "\"t\""),
       "[\"c\"] failed to send update to viewer \"v\" in session \"t\": channel closed"},
      {messages::receive_failed("[\"c\"] ", "\"t\""), "[\"c\"] failed to receive update in session \"t\""},
      {messages::connect_leds("\"c\"", "[A]", "\"t\""), "[\"c\"] connect leds to analyzer [A] in session \"t\""},
      {messages::network_output_line("ddp://h:4048", 48, "spectrum"), "light output: ddp://h:4048, 48 LEDs, effect spectrum"},
      {messages::too_many_sessions(3), "maximum number of sessions (3) exceeded"},
      {messages::missing_metadata("session-token"), "missing \"session-token\" metadata"},
      {messages::port_not_allowed("\"/dev/x\""),
       "serial port \"/dev/x\" is not allowed: it matches none of the server's serial_ports patterns"},
      {messages::files_failed("0.0.0.0:80", "denied"), "failed to serve frontend at 0.0.0.0:80: denied"},
  });
}

// These lines come from three namespaces. Of the calls shown, opening_serial_port is the one that
// adds quotes itself, escaping an inner quote with a backslash. closed_line adds ": channel
// closed" to the line that input_unsent builds. Lagged comes in a debug form and a display form
// for the same count.
TEST(Messages, DeviceAndNodeLines) {
  expect_all({
      {audio::messages::capture_fault("x"), "an error occurred on stream: x"},
      {audio::messages::playback_fault("x"), "an error occurred on output stream: x"},
      {graph::messages::closed_line(graph::messages::input_unsent("[I]")),
       "failed to send input samples of [I]: channel closed"},
      {graph::messages::input_back("[I]"), "streaming input [I] again"},
      {graph::messages::input_thread("[I]"), "vantro input [I] recorder"},
      {graph::messages::output_thread_failed("[O]", "busy"), "failed to launch audio output stream for [O]: busy"},
      {graph::messages::bad_latency("1000", "-1"), "latency must be between 0 and 1000 ms, not -1"},
      {graph::messages::lagged_debug(3), "Lagged(3)"},
      {graph::messages::lagged_display(3), "channel lagged by 3"},
      {hardware::messages::opening_serial_port("/dev/tty\"1"), "opening serial port: \"/dev/tty\\\"1\""},
      {hardware::messages::device_not_silent("300 ms"), "device did not fall silent within 300 ms after connecting"},
      {hardware::messages::unexpected_instruction("ACK", "DATA"), "need ACK, but received: DATA"},
      {hardware::messages::update_failed_line("IO error: gone"), "failed to update color: IO error: gone"},
      {hardware::messages::resolve_failed("ddp://h:1", "no host"), "could not resolve ddp://h:1: no host"},
      {hardware::messages::send_failed("ddp://h:1"), "failed to send frames to ddp://h:1"},
  });
}

}  // namespace
}  // namespace vantro
