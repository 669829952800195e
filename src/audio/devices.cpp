/*
 * Enumerates ALSA PCM devices and works out a default stream configuration for one. list_devices
 * reads the name hints under the alsa lock and decides each device's directions from its IOID
 * hint. find_device matches a configured name against that list, or, when no name is given, probes
 * the default device by opening it. default_stream_config opens the PCM, takes its full parameter
 * space and narrows it by rate, then channels, then format; each set_ call restricts what the
 * later tests can accept.
 */
#include "audio/devices.hpp"

#include <cstdlib>
#include <cstring>

#include "audio/alsa_util.hpp"
#include "audio/messages.hpp"

namespace vantro::audio {
namespace {

// Hint strings are copied and then released with free. A missing hint reads as an empty string.
std::string take_hint(void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return {};
  std::string s(value);
  std::free(value);
  return s;
}

struct FormatChoice {
  snd_pcm_format_t alsa;
  SampleFormat format;
};
// Preference order: float where offered, else 16-bit.
constexpr FormatChoice format_preference[] = {
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_S16, SampleFormat::S16},
    {SND_PCM_FORMAT_U16, SampleFormat::U16},
};

}  // namespace

const char* to_text(Direction direction) {
  return direction == Direction::Capture ? "capture" : "playback";
}

Result<std::vector<DeviceInfo>> list_devices() {
  auto held = alsa::lock();
  void** hints = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) {
    return Error{ErrorKind::DeviceNotAvailable, messages::cannot_list_devices(alsa::error_text(err))};
  }
  std::vector<DeviceInfo> devices;
  // The hint array ends with a null entry.
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    if (!name) continue;  // a device without a readable name cannot be chosen
    DeviceInfo info;
    info.name = name;
    std::free(name);
    info.description = take_hint(*h, "DESC");
    // No IOID means both directions.
    std::string ioid = take_hint(*h, "IOID");
    // Any IOID other than Input or Output leaves both flags false, so find_device never matches
    // that device.
    info.capture = ioid.empty() || ioid == "Input";
    info.playback = ioid.empty() || ioid == "Output";
    devices.push_back(std::move(info));
  }
  snd_device_name_free_hint(hints);
  return devices;
}

Result<std::optional<DeviceInfo>> find_device(const std::optional<std::string>& name,
                                             Direction direction) {
  if (name) {
    auto devices = list_devices();
    if (!devices.ok()) return devices.error();
    for (auto& d : devices.value()) {
      bool offers = direction == Direction::Capture ? d.capture : d.playback;
      // The name must match exactly, and the first device offering the direction wins. No match
      // gives an empty optional rather than an error.
      if (offers && d.name == *name) return std::optional<DeviceInfo>(std::move(d));
    }
    return std::optional<DeviceInfo>();
  }
  // The default device exists for a direction when it opens in it.
  auto pcm = alsa::open_pcm(default_device_name, direction);
  // The probe's Pcm is closed when pcm leaves scope. An open failure of any kind, including a busy
  // device under non-blocking open, counts as no default device.
  if (!pcm.ok()) return std::optional<DeviceInfo>();
  DeviceInfo info;
  info.name = default_device_name;
  info.capture = direction == Direction::Capture;
  info.playback = direction == Direction::Playback;
  return std::optional<DeviceInfo>(std::move(info));
}

Result<StreamConfig> default_stream_config(const std::string& pcm_name, Direction direction) {
  auto pcm_result = alsa::open_pcm(pcm_name, direction);
  if (!pcm_result.ok()) return pcm_result.error();
  snd_pcm_t* pcm = pcm_result.value().get();
  auto params_result = alsa::any_params(pcm, pcm_name);
  if (!params_result.ok()) return params_result.error();
  snd_pcm_hw_params_t* hw = params_result.value().get();

  StreamConfig config;
  // Rate first: it matters most to the analysis.
  unsigned rate = 44100;
  // The test calls leave the space unchanged. 44100 is tried first, then 48000, and only then is
  // the rate nearest 44100 set.
  if (snd_pcm_hw_params_test_rate(pcm, hw, 44100, 0) == 0) {
    rate = 44100;
  } else if (snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) == 0) {
    rate = 48000;
  } else {
    int dir = 0;
    if (int err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir); err < 0) {
      return Error{ErrorKind::Unsupported, messages::device_offers_no(pcm_name, "sample rate", alsa::error_text(err))};
    }
  }
  // Fixes the rate in hw, so the channel and format tests below are made at that rate.
  snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  config.sample_rate = rate;

  unsigned channels = 2;
  // Stereo when the device offers it, otherwise the count nearest 2; for example, a mono-only
  // device gives 1.
  if (snd_pcm_hw_params_test_channels(pcm, hw, 2) != 0) {
    if (int err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels); err < 0) {
      return Error{ErrorKind::Unsupported, messages::device_offers_no(pcm_name, "channel count", alsa::error_text(err))};
    }
  }
  snd_pcm_hw_params_set_channels(pcm, hw, channels);
  config.channels = static_cast<std::uint16_t>(channels);

  for (const auto& choice : format_preference) {
    // Formats are tested within the rate and channel space already fixed, and the first match
    // wins. Only the chosen values are returned: hw is freed and the PCM closed when their results
    // leave scope.
    if (snd_pcm_hw_params_test_format(pcm, hw, choice.alsa) == 0) {
      config.format = choice.format;
      return config;
    }
  }
  return Error{ErrorKind::Unsupported, messages::no_known_format(pcm_name)};
}

}  // namespace vantro::audio
