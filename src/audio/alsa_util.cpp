/*
 * Serialises alsa-lib's shared configuration state behind one process-wide recursive mutex and
 * wraps opening a PCM and preparing its hardware parameters, so that failures come back as Error
 * values carrying readable messages. lock() installs the silent error handler once and then
 * returns the held mutex. open_pcm and PcmCloser both take it, so a PCM is opened and closed under
 * the same lock. any_params owns its allocation through HwParams, which frees it on every return
 * path.
 */
#include "audio/alsa_util.hpp"

#include <cerrno>

#include "audio/messages.hpp"

namespace vantro::audio::alsa {
namespace {

// alsa-lib prints its own diagnostics on standard error; the layer reports
// failures through its return values instead.
void silent_error_handler(const char*, int, const char*, int, const char*, ...) {}

// Recursive, so code that already holds the lock can call open_pcm or destroy a Pcm, both of which
// lock again, without deadlocking on itself.
std::recursive_mutex& global_mutex() {
  // Never destroyed: stream threads may still close a device while static
  // objects are torn down.
  static auto* m = new std::recursive_mutex;
  return *m;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock() {
  static std::once_flag quiet;
  // call_once swaps the handler exactly once per process, even when several threads make their
  // first call at the same moment, and it does so before the mutex is taken.
  std::call_once(quiet, [] { snd_lib_error_set_handler(&silent_error_handler); });
  return std::unique_lock(global_mutex());
}

std::string error_text(int err) { return snd_strerror(err); }

void PcmCloser::operator()(snd_pcm_t* pcm) const {
  auto held = lock();
  // Closing takes the lock just as opening does, so a stream thread closing a device never runs
  // alongside another thread's open or listing.
  snd_pcm_close(pcm);
}

snd_pcm_stream_t stream_type(Direction direction) {
  return direction == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

Result<Pcm> open_pcm(const std::string& name, Direction direction) {
  auto held = lock();
  snd_pcm_t* pcm = nullptr;
  // SND_PCM_NONBLOCK makes the open fail at once, instead of waiting, when the device is busy.
  int err = snd_pcm_open(&pcm, name.c_str(), stream_type(direction), SND_PCM_NONBLOCK);
  if (err < 0) {
    return Error{ErrorKind::DeviceNotAvailable, messages::cannot_open(to_text(direction), name, error_text(err))};
  }
  return Pcm(pcm);
}

Result<HwParams> any_params(snd_pcm_t* pcm, const std::string& name) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return Error{ErrorKind::System, error_text(err)};
  // Wrapped before any further call, so the early returns below still free the allocation.
  HwParams params(raw);
  if (int err = snd_pcm_hw_params_any(pcm, raw); err < 0) {
    return Error{ErrorKind::DeviceNotAvailable, messages::unreadable_configurations(name, error_text(err))};
  }
  // Fixing interleaved access here means every later rate, channel and format test is made within
  // interleaved layouts only.
  if (int err = snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return Error{ErrorKind::Unsupported, messages::device_offers_no(name, "interleaved access", error_text(err))};
  }
  return params;
}

}  // namespace vantro::audio::alsa
