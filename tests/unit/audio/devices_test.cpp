// Device listing, lookup, default stream configurations and the construction
// of capture sources and playback sinks, through the real alsa-lib with
// hermetic configurations of silent devices.
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/device_io.hpp"
#include "core/descriptors.hpp"
#include "fake_sound_server.hpp"

namespace vantro::audio {
namespace {

using vantro::testing::use_alsa_config;

// A silent default device for both directions, one device per direction and
// one that offers 16-bit samples only; nullpcm has no hint and is not listed.
const char* devices_config = R"(
pcm.nullpcm { type null }
pcm.!default { type null hint { show on description "Silence" } }
pcm.Mic { type null hint { show on description "Capture only|IOIDInput" } }
pcm.speaker { type null hint { show on description "Playback only|IOIDOutput" } }
pcm.s16only {
  type linear
  slave { pcm "nullpcm" format S16_LE }
  hint { show on description "16-bit" }
}
)";

// Devices are listed in the order the configuration defines them, and nullpcm is skipped because
// it has no hint. The description is the text before '|'. An IOIDInput or IOIDOutput suffix limits
// a device to one direction, while no suffix means both.
TEST(Devices, ListsHintedDevicesInOrderWithTheirDirections) {
  use_alsa_config(devices_config);
  auto devices = list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  std::vector<std::string> listed;
  for (const auto& d : devices.value()) {
    listed.push_back(d.name + "|" + d.description + "|" + (d.capture ? "C" : "-") +
                     (d.playback ? "P" : "-"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"default|Silence|CP", "Mic|Capture only|C-",
                                              "speaker|Playback only|-P", "s16only|16-bit|CP"}));
}

// Lookup is case-sensitive and does not trim spaces, and the device must support the requested
// direction. An absent name means the default device.
TEST(Devices, LookupMatchesExactNameAndDirection) {
  use_alsa_config(devices_config);
  struct Case {
    std::optional<std::string> name;
    Direction direction;
    bool found;
  };
  const std::vector<Case> cases{
      {"Mic", Direction::Capture, true},       {"mic", Direction::Capture, false},
      {"Mic ", Direction::Capture, false},     {"Mic", Direction::Playback, false},
      {"speaker", Direction::Playback, true},  {"speaker", Direction::Capture, false},
      {"nullpcm", Direction::Capture, false},  {"default", Direction::Capture, true},
      {std::nullopt, Direction::Capture, true}, {std::nullopt, Direction::Playback, true},
  };
  for (const auto& c : cases) {
    auto found = find_device(c.name, c.direction);
    ASSERT_TRUE(found.ok()) << found.error().message;
    // A device that is not found is an empty optional inside a successful result, not an error.
    EXPECT_EQ(found.value().has_value(), c.found)
        << c.name.value_or("(default)") << " " << to_text(c.direction);
    if (found.value()) {
      // An absent name resolves to a device named "default".
      EXPECT_EQ(found.value()->name, c.name.value_or("default"));
    }
  }
}

// A null device accepts any configuration, so these checks show the preferred choice: 44100 Hz, 2
// channels, 32-bit float.
TEST(Devices, DefaultStreamConfigurationPrefers44100StereoFloat) {
  use_alsa_config(devices_config);
  auto def = default_stream_config("default", Direction::Capture);
  ASSERT_TRUE(def.ok()) << def.error().message;
  EXPECT_EQ(def.value().sample_rate, 44100u);
  EXPECT_EQ(def.value().channels, 2);
  EXPECT_EQ(def.value().format, SampleFormat::F32);

  // s16only forces S16_LE onto its slave, so 16-bit samples are chosen while the rate stays at
  // 44100.
  auto s16 = default_stream_config("s16only", Direction::Playback);
  ASSERT_TRUE(s16.ok()) << s16.error().message;
  EXPECT_EQ(s16.value().format, SampleFormat::S16);
  EXPECT_EQ(s16.value().sample_rate, 44100u);

  auto missing = default_stream_config("nosuchdevice", Direction::Capture);
  ASSERT_FALSE(missing.ok());
  // The error for an unknown device includes its name.
  EXPECT_NE(missing.error().message.find("nosuchdevice"), std::string::npos);
}

TEST(Devices, CaptureSourceAndPlaybackSinkNameTheirDevices) {
  use_alsa_config(devices_config);
  // The pair is {input device, output device}; the capture source uses only the first.
  auto input = DeviceAudioInput::create({"Mic", "speaker"});
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_EQ(vantro::to_text(input.value()->descriptor()), "[INPUT,native,ALSA,Mic]");
  EXPECT_EQ(input.value()->input_stream_params(), (AudioStreamInfo{44100, 2}));
  EXPECT_EQ(input.value()->capture_device().name, "Mic");

  AudioOutputConfig out_config;
  out_config.input_device = "Mic";
  out_config.output_device = "s16only";
  // The playback sink takes its device from output_device, and its descriptor reports no input.
  auto output = DeviceAudioOutput::create(out_config);
  ASSERT_TRUE(output.ok()) << output.error().message;
  auto d = output.value()->descriptor();
  EXPECT_EQ(d.backend(), "native");
  EXPECT_EQ(d.host(), "ALSA");
  EXPECT_EQ(d.device(), "s16only");
  EXPECT_FALSE(d.has_input());
  // The stream parameters are 44100 Hz stereo even though the sink's device is 16-bit only.
  EXPECT_EQ(output.value()->input_stream_params(), (AudioStreamInfo{44100, 2}));

  // With both names absent, capture uses the device named "default".
  auto defaults = DeviceAudioInput::create({});
  ASSERT_TRUE(defaults.ok()) << defaults.error().message;
  EXPECT_EQ(vantro::to_text(defaults.value()->descriptor()), "[INPUT,native,ALSA,default]");
}

TEST(Devices, ConstructionFailuresNameTheMissingDevice) {
  // An absent input error means the capture source is built: capture never
  // looks at the playback device.
  struct Case {
    const char* config;
    std::optional<std::string> input_device, output_device;
    std::optional<std::string> input_error;
    std::string output_error;
  };
  // This configuration defines no default device at all.
  const char* no_default = "pcm.other { type null hint { show on description \"x\" } }\n";
  // Here the default can only play back, so capture on it fails.
  const char* playback_only_default = "pcm.!default { type asym playback.pcm { type null } }\n";
  const char* capture_only_default = "pcm.!default { type asym capture.pcm { type null } }\n";
  // Playback construction fails in every case. When the input device is missing, it reports the
  // input error rather than an output one, because it checks the input device first.
  const std::vector<Case> cases{
      {devices_config, "missing", std::nullopt,
       "unable to find selected input device: \"missing\"",
       "unable to find selected input device: \"missing\""},
      {devices_config, "Mic", "Mic", std::nullopt,
       "unable to find selected output device: \"Mic\""},
      {devices_config, "Mic", "missing", std::nullopt,
       "unable to find selected output device: \"missing\""},
      {devices_config, "speaker", "speaker", "unable to find selected input device: \"speaker\"",
       "unable to find selected input device: \"speaker\""},
      {no_default, std::nullopt, std::nullopt,
       "unable to find selected input device: \"default\"",
       "unable to find selected input device: \"default\""},
      {playback_only_default, std::nullopt, std::nullopt,
       "unable to find selected input device: \"default\"",
       "unable to find selected input device: \"default\""},
      // A microphone and no playback device: capture works, playback cannot.
      {capture_only_default, std::nullopt, std::nullopt, std::nullopt,
       "unable to find selected output device: \"default\""},
  };
  for (const auto& c : cases) {
    // The ALSA configuration is replaced for each case, so earlier cases leave no devices behind.
    use_alsa_config(c.config);
    const std::string name = c.input_device.value_or("(default)") + " / " +
                             c.output_device.value_or("(default)");
    auto input = DeviceAudioInput::create({c.input_device, c.output_device});
    if (c.input_error) {
      ASSERT_FALSE(input.ok()) << name;
      EXPECT_EQ(input.error().message, *c.input_error);
      EXPECT_EQ(input.error().kind, ErrorKind::DeviceNotFound) << name;
    } else {
      ASSERT_TRUE(input.ok()) << name << ": " << input.error().message;
      // When capture succeeds, the found device carries the requested name, or "default" when none
      // was given.
      EXPECT_EQ(input.value()->capture_device().name, c.input_device.value_or("default"));
    }
    AudioOutputConfig out_config;
    out_config.input_device = c.input_device;
    out_config.output_device = c.output_device;
    auto output = DeviceAudioOutput::create(out_config);
    // Every failure, on either side, is of kind DeviceNotFound.
    ASSERT_FALSE(output.ok()) << name;
    EXPECT_EQ(output.error().message, c.output_error);
    EXPECT_EQ(output.error().kind, ErrorKind::DeviceNotFound) << name;
  }
}

}  // namespace
}  // namespace vantro::audio
