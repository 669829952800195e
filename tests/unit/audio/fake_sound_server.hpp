#pragma once
// The fake sound device (scripts/fake_sound.py serve) for tests in this
// process: a private PulseAudio daemon with a null sink whose monitor the
// default ALSA device records. Starting it points this process's alsa-lib at
// the device's hermetic configuration.
#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vantro::testing {

class FakeSoundServer {
 public:
  // `options` are extra arguments of `fake_sound.py serve`, e.g. --speaker.
  explicit FakeSoundServer(const std::vector<std::string>& options = {});
  ~FakeSoundServer();
  FakeSoundServer(const FakeSoundServer&) = delete;
  FakeSoundServer& operator=(const FakeSoundServer&) = delete;

  // Changes what the sink plays: "tone 1000 0.5", "beats 100", "silence",
  // "stop-daemon" (the sound server vanishes). Returns once it took effect.
  void command(const std::string& line);
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::string read_line();
  pid_t pid_ = -1;
  std::FILE* to_child_ = nullptr;
  std::FILE* from_child_ = nullptr;
  std::map<std::string, std::string> env_;
};

// Writes an ALSA configuration to a new file (alsa-lib reloads by file name
// and modification second, so a file is never rewritten) and points
// ALSA_CONFIG_PATH at it. Returns the path.
std::string use_alsa_config(const std::string& text);

}  // namespace vantro::testing
