#pragma once
// Analyzer settings for the audio of one input node. A capture runs at the
// device's rate (44100 Hz where offered, else 48000 Hz or the nearest), and
// an analyzer built for another rate misplaces its band edges and reads
// tempos off by the ratio of the two (a 120 BPM track reads about 110 at
// 48000 Hz analysed as 44100 Hz). Any thread.
#include <memory>

#include "analysis/beat.hpp"
#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"
#include "graph/analysis_schedule.hpp"
#include "graph/nodes.hpp"

namespace vantro::graph {

// The default spectral options at the input's sample rate.
analysis::SpectralAnalyzerOptions spectral_options_for(const AudioInputNode& input);
// When a spectral analyzer analyses: every 16 ms of audio, and once 10.5 ms
// of an attack has arrived when that is sooner. About that much of a click or
// a kick must be inside the 2048-frame window before its bands rise (the
// window weighs its newest frames by 0.08, and bands are powers divided by
// their recent peaks): an analysis with less of it shows nothing yet.
AnalysisCadence spectral_cadence();
// The default tempo detector at the input's sample rate: its window stays
// ten seconds long at that rate.
analysis::BpmDetectionAnalyzerConfig tempo_config_for(const AudioInputNode& input);
// A beat tracker at the input's sample rate (throws std::invalid_argument for
// a rate outside 8000 .. 192000 Hz).
std::unique_ptr<analysis::BeatTrackingAnalyzer> beat_tracker_for(const AudioInputNode& input);

}  // namespace vantro::graph
