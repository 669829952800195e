#pragma once
// Worker threads of the audio graph. A node's threads are not tied to the
// node (dropping it stops nothing), but every one of them is stopped through
// its stop token and joined at process exit.
#include <functional>
#include <stop_token>
#include <string>

#include "audio/types.hpp"

namespace vantro {

// Starts `body` on a new thread named `name` (cut to the 15 bytes Linux
// allows). Returns the system's reason when no thread can be started.
audio::Status launch_node_thread(const std::string& name, std::function<void(std::stop_token)> body);

// Formats a sample the way console lines show numbers: shortest round-trip
// decimal, without an exponent.
std::string sample_text(float value);

}  // namespace vantro
