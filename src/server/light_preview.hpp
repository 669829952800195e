#pragma once
// The strip preview: the frames light outputs are sent, shown to the viewers
// subscribed to the analyzer those lights follow.
//
// Each analyzer node that drives lights has a board. A light posts its
// frames there, at most max_rate a second (a preview needs no more, and a
// viewer on a phone should not get 60 frames a second per strip); a viewer's
// subscription to the analyzer looks at the board after every result it
// forwards and sends the frames posted since (ViewerUpdate.light_preview).
// So a preview costs nothing while no viewer is subscribed, and reaches
// exactly the viewers that see the analysis.
//
// Threads: every call takes a short lock and never blocks otherwise. The
// board lives as long as its analyzer node or the last light or viewer
// holding it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/analyzer_node.hpp"
#include "hardware/frame.hpp"
#include "hardware/network_light.hpp"
#include "remote.pb.h"

namespace vantro {

class PreviewBoard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int max_rate = 20;

  // A new light on this board; `output` names it as the console does.
  std::uint64_t add(std::string output);
  void remove(std::uint64_t light);
  // Keeps the frame unless the light posted less than 1/max_rate s ago.
  void post(std::uint64_t light, const hardware::Frame& frame, Clock::time_point now);

  // Position of one viewer: the last frame it was sent of each light.
  using Seen = std::map<std::uint64_t, std::uint64_t>;
  // The updates for the frames posted since `seen`, which is brought up to date.
  std::vector<proto::grpc::LightPreview> newer(Seen& seen) const;

 private:
  struct Light {
    std::string output;
    std::uint64_t seq = 0;
    Clock::time_point posted{};
    hardware::Frame frame;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Light> lights_;
  std::uint64_t next_ = 1;
};

// The board of `analyzer`, made on first use.
std::shared_ptr<PreviewBoard> preview_board(const std::shared_ptr<graph::AnalyzerNode>& analyzer);

// An observer for a light output that posts its frames to `board` as light
// `light`.
hardware::NetworkLight::Observer preview_observer(std::shared_ptr<PreviewBoard> board, std::uint64_t light);

}  // namespace vantro
