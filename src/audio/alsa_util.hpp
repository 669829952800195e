#pragma once
// Plumbing shared by the ALSA-facing parts of the sound-device layer (not a
// public header of the library).
#include <alsa/asoundlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "audio/devices.hpp"
#include "audio/types.hpp"

namespace vantro::audio::alsa {

// alsa-lib keeps process-wide configuration state that it (re)loads when a
// device is opened or listed; every such call goes through this lock. The
// first call also replaces alsa-lib's own error printer with a silent one, so
// the console carries only the system's lines.
std::unique_lock<std::recursive_mutex> lock();

// alsa-lib's description of a negative error code.
std::string error_text(int err);

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const;
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

snd_pcm_stream_t stream_type(Direction direction);

// Opens a PCM in non-blocking mode for the direction.
Result<Pcm> open_pcm(const std::string& name, Direction direction);

// Allocated hardware parameters with the PCM's full configuration space and
// interleaved read/write access.
Result<HwParams> any_params(snd_pcm_t* pcm, const std::string& name);

}  // namespace vantro::audio::alsa
