#pragma once
// Observation points on the live path from a captured buffer to a viewer's
// stream, for the latency benchmark (bench/graph). Each is a plain function
// pointer that stays null in the server, so an unused probe costs one load
// and a predictable branch; nothing here allocates or locks.
//
// Set them before any node starts (thread creation then orders the writes
// before every read) and leave them alone until every node has stopped. They
// run on the threads named below, on the live path: keep them short.
#include <span>

#include "audio/types.hpp"
#include "audio_analysis.pb.h"
#include "graph/analyzer_node.hpp"

namespace vantro::graph::probes {

// The input node's capture callback (the device's stream thread), with the
// captured buffer before it is shared with subscribers; the probe may mark
// its samples.
inline void (*captured)(audio::SampleChunk& chunk) = nullptr;

// An analyzer node's analysis thread, after each analysis and before its
// result is published: the window that was analysed (frames x channels,
// oldest frame first) and the outcome as it is published.
inline void (*analysed)(std::span<const float> window, const PublishedOutcome& outcome) = nullptr;

// A viewer's forwarder (an io thread), once the write of an analysis result
// to the viewer's stream has completed: `ok` is false when the stream could
// not take it.
inline void (*result_written)(const proto::audio::analysis::AudioAnalysisResult& result, bool ok) = nullptr;

}  // namespace vantro::graph::probes
