/*
 * Derives analyzer settings from an input node: each factory starts from defaults and sets only
 * the input's sample rate, and the cadence sets only its onset lead.
 */
#include "graph/analyzer_settings.hpp"

namespace vantro::graph {

analysis::SpectralAnalyzerOptions spectral_options_for(const AudioInputNode& input) {
  analysis::SpectralAnalyzerOptions options;
  options.sample_rate = input.input_stream_params().sample_rate;
  return options;
}

AnalysisCadence spectral_cadence() {
  AnalysisCadence cadence;
  cadence.onset_lead = std::chrono::microseconds{10'500};
  return cadence;
}

analysis::BpmDetectionAnalyzerConfig tempo_config_for(const AudioInputNode& input) {
  analysis::BpmDetectionAnalyzerConfig config;
  config.sample_rate = input.input_stream_params().sample_rate;
  return config;
}

std::unique_ptr<analysis::BeatTrackingAnalyzer> beat_tracker_for(const AudioInputNode& input) {
  // The rate goes straight to the constructor, with no default-then-assign step as for the two
  // configs.
  return std::make_unique<analysis::BeatTrackingAnalyzer>(input.input_stream_params().sample_rate);
}

}  // namespace vantro::graph
