#pragma once
// Console lines, status messages and thread names of the server, as users,
// clients and tests see them: operators search logs for them, clients show
// and match the status messages, and the end-to-end tests wait for them. They
// must not change; add new texts here rather than changing old ones.
//
// Values are passed in their text forms: session tokens, instance ids and
// descriptors as `to_text` writes them (quoted), counts as numbers. Pure;
// callable from any thread.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantro::messages {

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// ---- calls (status messages) ----
inline constexpr std::string_view undecodable_request = "failed to decode request message";
inline constexpr std::string_view missing_request = "missing request message";
inline constexpr std::string_view too_many_calls = "too many calls in flight; try again later";
inline constexpr std::string_view shutting_down = "server shutting down";
// HTTP/2 clients closed for resetting streams before their answer: the
// subject of the repeated line, and the line (`client` as an address,
// `window` in seconds).
inline constexpr std::string_view fast_resets_closed = "closed HTTP/2 connections that reset streams too fast";
inline std::string fast_reset_closed(std::string_view client, std::size_t resets, long long window) {
  return cat({"closed HTTP/2 connection from ", client, ": more than ", std::to_string(resets),
              " streams reset before their answer within ", std::to_string(window), " s"});
}
inline std::string missing_metadata(std::string_view key) { return cat({"missing \"", key, "\" metadata"}); }
inline std::string undecodable_metadata(std::string_view key) { return cat({"failed to decode \"", key, "\" metadata"}); }
inline constexpr std::string_view missing_control_key =
    "missing control key: this server lets only callers with its control key control sessions "
    "(send \"authorization: Bearer <key>\" metadata; the key is in the address the server "
    "printed at start, after #key=)";
inline constexpr std::string_view wrong_control_key = "wrong control key";

// ---- serving ----
// `endpoint` as "address:port".
inline std::string grpc_listening(std::string_view endpoint) { return cat({"grpc listening at ", endpoint}); }
inline std::string files_served(std::string_view endpoint) { return cat({"frontend served at ", endpoint}); }
inline std::string files_failed(std::string_view endpoint, std::string_view error) {
  return cat({"failed to serve frontend at ", endpoint, ": ", error});
}
inline std::string invalid_host(std::string_view host, std::string_view error) {
  return cat({"invalid host ", host, ": ", error});
}
inline constexpr std::string_view grpc_build_failed = "failed to build the grpc server";
inline std::string bind_failed(std::string_view endpoint, std::string_view error) {
  return cat({"error binding ", endpoint, ": ", error});
}
inline constexpr std::string_view no_shutdown_signal = "failed to shutdown";
// Serving ended with `error` (one of the above, for example).
inline std::string run_failed(std::string_view error) { return cat({"failed to run vantro: ", error}); }
// Thread names (at most 15 bytes are kept).
inline constexpr const char* io_thread = "vantro io";
inline constexpr const char* device_thread = "vantro devices";

// ---- sessions ----
inline std::string session_count(std::size_t n) { return "there are " + std::to_string(n) + " sessions"; }
inline std::string no_session(std::string_view token) { return cat({"session ", token, " does not exist"}); }
inline std::string too_many_sessions(std::size_t max) {
  return "maximum number of sessions (" + std::to_string(max) + ") exceeded";
}
inline constexpr std::string_view token_failed = "failed to generate a new session token";
// At the session ceiling (`ceiling` as text): an unused session dropped for a
// new one, or new sessions refused. Subjects of their repeated lines, the
// lines, and the refusal's status message.
inline constexpr std::string_view sessions_dropped = "unused sessions dropped to make room";
inline std::string session_dropped(std::string_view token) { return cat({"session ", token, " unused: dropped to make room"}); }
inline constexpr std::string_view sessions_refused = "new sessions refused: too many sessions";
inline std::string sessions_full(std::string_view ceiling) {
  return cat({"too many sessions (", ceiling, "), none unused: refusing new ones"});
}
inline std::string sessions_busy(std::string_view ceiling) { return cat({"too many sessions (", ceiling, "); try again later"}); }
// `timeout` in seconds as "%g" writes it; `stopped` as a teardown summary
// ("1 input stream, 2 analyzers"), empty when nothing ran.
inline std::string session_idle(std::string_view token, std::string_view timeout, std::string_view stopped) {
  std::string line = cat({"session ", token, " idle for ", timeout, " s: torn down"});
  if (!stopped.empty()) line += cat({", stopped ", stopped});
  return line;
}
// What a teardown stopped, one and many.
inline constexpr std::string_view input_stream = "input stream";
inline constexpr std::string_view input_streams = "input streams";
inline constexpr std::string_view output_stream = "output stream";
inline constexpr std::string_view output_streams = "output streams";
inline constexpr std::string_view analyzer = "analyzer";
inline constexpr std::string_view analyzers = "analyzers";
inline constexpr std::string_view subscription = "subscription";
inline constexpr std::string_view subscriptions = "subscriptions";
inline constexpr std::string_view light_connection = "light connection";
inline constexpr std::string_view light_connections = "light connections";

// ---- viewers ----
inline std::string too_many_viewers(std::size_t max) {
  return "maximum number of viewers (" + std::to_string(max) + ") exceeded";
}
inline constexpr std::string_view instance_id_failed = "failed to generate instance id";
// At a session's viewer ceiling (`ceiling` as text): the subject of repeated
// refusals, their line and the status message.
inline constexpr std::string_view viewers_refused = "new viewers refused: too many viewers";
inline std::string viewers_full(std::string_view token, std::string_view ceiling) {
  return cat({"session ", token, " has too many viewers (", ceiling, "): refusing new ones"});
}
inline std::string viewers_busy(std::string_view token, std::string_view ceiling) {
  return cat({"too many viewers in session ", token, " (", ceiling, "); try again later"});
}
inline std::string viewer_count(std::string_view token, std::size_t n) {
  return cat({"session ", token, " has ", std::to_string(n), " viewers"});
}
inline std::string new_instance_id(std::string_view token) { return cat({"[viewer] new instance id for session: ", token}); }
inline std::string viewer_connect(std::string_view token, std::string_view id) {
  return cat({"[viewer] connect: ", token, " ", id});
}
inline std::string instance_connected(std::string_view id, std::string_view token) {
  return cat({"instance ", id, " in session ", token, " connected"});
}
inline std::string instance_reconnected(std::string_view id, std::string_view token) {
  return cat({"instance ", id, " in session ", token, " reconnected"});
}
inline constexpr std::string_view exiting = "exiting";
inline std::string viewer_disconnect(std::string_view token, std::string_view id) {
  return cat({"[viewer] disconnect: ", token, " ", id});
}
inline std::string no_viewer_instance(std::string_view id) { return cat({"viewer instance ", id, " does not exist"}); }
inline std::string update_subscription(std::string_view token, std::string_view id) {
  return cat({"update subscription: ", token, " ", id});
}
// A viewer's stream; `who` is "{token} {id}".
inline constexpr std::string_view shutdown_from_connection = "shutdown from open connection";
inline std::string cannot_send_to(std::string_view who) { return cat({"can no longer send to ", who}); }
inline std::string viewer_removed(std::string_view who, bool removed) {
  return cat({removed ? "removed " : "failed to remove ", who});
}

// ---- controllers ----
// Announcements, followed by "{token} {instance}".
inline constexpr std::string_view new_input_stream = "new input stream: ";
inline constexpr std::string_view new_output_stream = "new output stream: ";
inline constexpr std::string_view new_analyzer = "new analyzer: ";
inline std::string controller_disconnect(std::string_view token, std::string_view instance) {
  return cat({"[controller] disconnect: ", token, " ", instance});
}
inline std::string subscribe_to_analyzer(std::string_view instance, std::string_view token, std::string_view viewer) {
  return cat({"[", instance, "] subscribe to analyzer: ", token, " ", viewer});
}
inline std::string connect_leds(std::string_view instance, std::string_view analyzer, std::string_view token) {
  return cat({"[", instance, "] connect leds to analyzer ", analyzer, " in session ", token});
}
// `what` names the piece ("input stream {descriptor}"); `stopped` is a
// teardown summary.
inline std::string removed_piece(std::string_view instance, std::string_view what, std::string_view token,
                                 std::string_view stopped) {
  return cat({"[", instance, "] removed ", what, " in session ", token, ": stopped ", stopped});
}
// Piece names in removal lines and their not-found messages.
inline std::string input_piece(std::string_view d) { return cat({"input stream ", d}); }
inline std::string output_piece(std::string_view d) { return cat({"output stream ", d}); }
inline std::string analyzer_piece(std::string_view d) { return cat({"analyzer ", d}); }
inline std::string subscription_name(std::string_view viewer, std::string_view analyzer) {
  return cat({"viewer ", viewer, " to audio analyzer ", analyzer});
}
inline std::string subscription_piece(std::string_view name) { return cat({"subscription of ", name}); }
// `id` is the light connection's id without quotes.
inline std::string light_piece(std::string_view id) { return cat({"light connection \"", id, "\""}); }

// Request checks (status messages).
inline constexpr std::string_view missing_input_descriptor = "missing input stream descriptor";
inline constexpr std::string_view missing_output_descriptor = "missing output stream descriptor";
inline constexpr std::string_view missing_analyzer_descriptor = "missing audio analyzer descriptor";
inline constexpr std::string_view missing_analyzer = "missing audio analyzer";
inline constexpr std::string_view missing_analyzer_kind = "missing analyzer";
inline constexpr std::string_view missing_instance_id = "missing instance id";
inline constexpr std::string_view missing_light_id = "missing light connection id";
inline constexpr std::string_view missing_lights = "missing lights";
inline constexpr std::string_view missing_serial_port = "missing light serial connection port";
inline constexpr std::string_view no_light_strips = "no light strips";

// Lookups (status messages).
inline std::string no_input(std::string_view d) { return cat({"no input ", d, " found"}); }
inline std::string no_output(std::string_view d) { return cat({"no output ", d, " found"}); }
inline std::string no_analyzer(std::string_view d) { return cat({"no audio analyzer ", d, " found"}); }
inline std::string no_viewer(std::string_view id) { return cat({"no viewer instance ", id, " found"}); }
// `piece` is a subscription or light connection name as above.
inline std::string no_piece(std::string_view piece) { return cat({"no ", piece, " found"}); }

// Creating and starting pieces (status messages).
inline constexpr std::string_view input_create_failed = "failed to create input stream";
inline constexpr std::string_view input_exists = "input stream already exists";
inline constexpr std::string_view input_start_failed = "failed to start input stream";
inline constexpr std::string_view output_create_failed = "failed to create output stream";
inline constexpr std::string_view output_exists = "output stream already exists";
inline constexpr std::string_view output_start_failed = "failed to start output stream";
inline constexpr std::string_view spectral_create_failed = "failed to create spectral analyzer";
inline constexpr std::string_view tempo_create_failed = "failed to create bpm analyzer";
inline constexpr std::string_view beat_create_failed = "failed to create beat tracker";
inline constexpr std::string_view analyzer_exists = "audio analyzer already exists";
inline constexpr std::string_view analyzer_start_failed = "failed to start analyzer";

// ---- subscriptions ----
// `prefix` is "[{instance}] ".
inline std::string receive_failed(std::string_view prefix, std::string_view token) {
  return cat({prefix, "failed to receive update in session ", token});
}
inline std::string update_unsent(std::string_view prefix, std::string_view viewer, std::string_view token) {
  return cat({prefix, "failed to send update to viewer ", viewer, " in session ", token, ": channel closed"});
}

// ---- lights ----
inline std::string no_spectrum(std::string_view analyzer) {
  return cat({"audio analyzer ", analyzer, " gives no spectrum: lights need a spectral analyzer"});
}
// `port` quoted.
inline std::string port_not_allowed(std::string_view port) {
  return cat({"serial port ", port, " is not allowed: it matches none of the server's serial_ports patterns"});
}
inline std::string light_thread_failed(std::string_view error) { return cat({"failed to start light thread: ", error}); }
inline constexpr std::string_view lights_start_failed = "failed to start lights";
// The subject of repeated analysis errors on the way to lights, and their
// first line.
inline constexpr std::string_view light_receive_error = "output receive error";
inline constexpr std::string_view light_analysis_errors = "output receive error: analysis error";
inline std::string light_analysis_error(std::string_view error) { return cat({"output receive error: ", error}); }
// What a light connection drives, written when it starts.
inline std::string serial_port_line(std::string_view path) { return cat({"light serial port: ", path}); }
inline std::string strip_count_line(std::size_t n) { return "num light strips: " + std::to_string(n); }
// `name` as "protocol://host:port".
inline std::string network_output_line(std::string_view name, std::size_t leds, std::string_view effect) {
  return cat({"light output: ", name, ", ", std::to_string(leds), " LEDs, effect ", effect});
}

}  // namespace vantro::messages
