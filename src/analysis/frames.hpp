#pragma once
// Per-frame reductions shared by the analyzers: the largest absolute sample
// of a frame over its channels, from 0.0, where a value that is not a number
// never wins; and the mean of a frame's signed samples, where a value that
// is not a number counts as 0. Written so that the compiler vectorises the
// loops over frames for one and two channels (the usual cases).
#include <cmath>
#include <cstddef>

// The loops over frames and bins also get an AVX2 version, chosen when the
// process starts on a machine that has it. Without -ffp-contract=fast (and
// with no FMA target) the clones round exactly like the default version.
// clang 14 does not clone function templates, so clang builds (the fuzz
// build) keep the default version only. Neither do thread-sanitizer builds:
// the clone chooser runs while the program is loaded, before the sanitizer's
// runtime is ready, and its instrumented code crashes there.
#ifndef VANTRO_VECTOR_CLONES
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VANTRO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VANTRO_VECTOR_CLONES
#endif
#endif

namespace vantro::analysis::detail {

inline float peak_of(float a, float b) {
  a = std::fabs(a);
  b = std::fabs(b);
  const float p = a > 0.0f ? a : 0.0f;
  return b > p ? b : p;
}

template <std::size_t kChannels>
inline float frame_peak(const float* frame, std::size_t channels) {
  if constexpr (kChannels == 1) {
    return peak_of(frame[0], 0.0f);
  } else if constexpr (kChannels == 2) {
    return peak_of(frame[0], frame[1]);
  } else {
    float peak = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      peak = peak_of(frame[c], peak);
    }
    return peak;
  }
}

inline float number_or_zero(float v) { return v == v ? v : 0.0f; }

// Sum over the channels in channel order, then divided by their count.
template <std::size_t kChannels>
inline float frame_mean(const float* frame, std::size_t channels) {
  if constexpr (kChannels == 1) {
    return number_or_zero(frame[0]);
  } else if constexpr (kChannels == 2) {
    return (number_or_zero(frame[0]) + number_or_zero(frame[1])) * 0.5f;
  } else {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      sum += number_or_zero(frame[c]);
    }
    return sum / static_cast<float>(channels);
  }
}

}  // namespace vantro::analysis::detail
