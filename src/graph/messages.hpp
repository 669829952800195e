#pragma once
// Console lines, failure texts and thread names of the input, output and
// analyzer nodes, as users, clients and tests see them: operators search logs
// and thread lists for them, and the end-to-end tests wait for them. They must
// not change; add new texts here rather than changing old ones. `node` is a
// descriptor's text form. Pure; callable from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantro::graph::messages {

inline std::string joined(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// ---- receive loops ----
// The subject of a node's chunk-receive failures; an error item arrived on
// its channel ("{subject}: {error}").
inline constexpr std::string_view receive_error = "output receive error";
inline std::string receive_error_line(std::string_view error) { return joined(receive_error, ": ") + std::string(error); }
// What ended or thinned a receive, worded for debugging or for display.
inline constexpr std::string_view closed_debug = "Closed";
inline std::string lagged_debug(std::uint64_t n) { return "Lagged(" + std::to_string(n) + ")"; }
inline constexpr std::string_view closed_display = "channel closed";
inline std::string lagged_display(std::uint64_t n) { return "channel lagged by " + std::to_string(n); }
// The first line of an episode of sends that found the channel closed.
inline std::string closed_line(std::string_view subject) { return joined(subject, ": ") + std::string(closed_display); }

// ---- outages (loss line "{lost prefix}: {error}", then the back line) ----
inline std::string input_lost(std::string_view node) { return joined("failed to stream input ", node); }
inline std::string input_back(std::string_view node) { return "streaming input " + std::string(node) + " again"; }
inline std::string output_lost(std::string_view node) { return joined("failed to stream to output ", node); }
inline std::string output_back(std::string_view node) { return "streaming to output " + std::string(node) + " again"; }
inline constexpr std::string_view stream_ended = "the stream ended";

// ---- input node ----
inline constexpr std::string_view started = "started";
// Subject of undelivered chunks; with ": channel closed" their first line.
inline std::string input_unsent(std::string_view node) { return joined("failed to send input samples of ", node); }
inline std::string input_thread_failed(std::string_view node, std::string_view error) {
  return "failed to launch audio input recorder thread for " + std::string(node) + ": " + std::string(error);
}
inline std::string input_thread(std::string_view node) { return "vantro input " + std::string(node) + " recorder"; }

// ---- output node ----
inline std::string ring_size(std::size_t samples) { return "the ring buffer size is: " + std::to_string(samples); }
// Subject of chunks that did not fit the ring; the first line names the
// first dropped sample.
inline std::string output_full(std::string_view node) { return joined("failed to produce to output ", node); }
inline std::string output_full_line(std::string_view sample) { return joined("failed to produce: ", sample); }
inline std::string output_thread_failed(std::string_view node, std::string_view error) {
  return "failed to launch audio output stream for " + std::string(node) + ": " + std::string(error);
}
inline std::string output_thread(std::string_view node) { return joined("vantro audio output ", node); }
// Limits and value as sample texts.
inline std::string bad_latency(std::string_view max_ms, std::string_view latency) {
  return "latency must be between 0 and " + std::string(max_ms) + " ms, not " + std::string(latency);
}

// ---- analyzer node ----
// Subject of chunks that do not fit the window, and their first line.
inline constexpr std::string_view window_mismatch = "failed to extend buffer";
inline std::string window_mismatch_line(std::string_view error) { return joined(window_mismatch, ": ") + std::string(error); }
// Subject of results nobody took; with ": channel closed" their first line.
inline std::string result_unsent(std::string_view node) { return joined("failed to send analysis result of ", node); }
inline std::string tempo_guess(std::string_view bpm) { return "guessed " + std::string(bpm) + " BPM"; }
inline std::string analyzer_thread_failed(std::string_view node, std::string_view error) {
  return "failed to launch audio analyzer thread for " + std::string(node) + ": " + std::string(error);
}
inline std::string analyzer_thread(std::string_view node) { return joined("vantro audio analyzer ", node); }

}  // namespace vantro::graph::messages
