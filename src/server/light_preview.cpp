/*
 * Keeps the latest frame of each light on a board, at most max_rate a second, and gives each
 * viewer only the frames it has not yet been sent. Per-light sequence numbers are compared with
 * the viewer's Seen map. Light outputs call add, post through preview_observer, and remove; viewer
 * subscriptions call newer. All of them share one mutex. Boards are found per analyzer node
 * through a static map.
 */
#include "server/light_preview.hpp"

namespace vantro {

std::uint64_t PreviewBoard::add(std::string output) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are never reused.
  const auto id = next_++;
  lights_[id].output = std::move(output);
  return id;
}

void PreviewBoard::remove(std::uint64_t light) {
  std::lock_guard lock(mutex_);
  lights_.erase(light);
}

void PreviewBoard::post(std::uint64_t light, const hardware::Frame& frame, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = lights_.find(light);
  if (it == lights_.end()) return;
  auto& l = it->second;
  // The first frame is always kept; after that, a frame within 1000/20 = 50 ms of the last kept
  // one is dropped, so posts at 0, 30 and 60 ms keep 0 and 60.
  if (l.seq != 0 && now - l.posted < std::chrono::milliseconds(1000 / max_rate)) return;
  l.posted = now;
  l.frame = frame;
  ++l.seq;
}

std::vector<proto::grpc::LightPreview> PreviewBoard::newer(Seen& seen) const {
  std::vector<proto::grpc::LightPreview> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, l] : lights_) {
    // A light new to this viewer gets a zero entry, so its latest frame goes out at once; entries
    // of removed lights stay in `seen`.
    auto& last = seen[id];
    // Only the latest frame is sent: frames overwritten between two looks are never seen.
    if (l.seq == 0 || l.seq == last) continue;
    last = l.seq;
    auto& p = out.emplace_back();
    p.set_output(l.output);
    p.set_leds(static_cast<std::uint32_t>(l.frame.size()));
    std::string rgb;
    rgb.reserve(3 * l.frame.size());
    for (const auto& px : l.frame) {
      // Three bytes per LED in r, g, b order: 2 LEDs give 6 bytes.
      rgb.push_back(static_cast<char>(px.r));
      rgb.push_back(static_cast<char>(px.g));
      rgb.push_back(static_cast<char>(px.b));
    }
    p.set_rgb(std::move(rgb));
  }
  return out;
}

std::shared_ptr<PreviewBoard> preview_board(const std::shared_ptr<graph::AnalyzerNode>& analyzer) {
  // Keyed by the node, which is never moved; an entry whose node is gone is
  // dropped at the next look-up, so a new node at the same address gets a
  // new board.
  static std::mutex mutex;
  static std::map<const graph::AnalyzerNode*,
                  std::pair<std::weak_ptr<graph::AnalyzerNode>, std::shared_ptr<PreviewBoard>>>
      boards;
  std::lock_guard lock(mutex);
  std::erase_if(boards, [](const auto& e) { return e.second.first.expired(); });
  auto& entry = boards[analyzer.get()];
  // The weak pointer does not keep the node alive; a new or expired entry gets a fresh board.
  if (!entry.second) entry = {analyzer, std::make_shared<PreviewBoard>()};
  return entry.second;
}

hardware::NetworkLight::Observer preview_observer(std::shared_ptr<PreviewBoard> board, std::uint64_t light) {
  // The observer shares ownership of the board, so the board outlives a node that goes while the
  // light still posts.
  return [board = std::move(board), light](const hardware::Frame& frame) {
    board->post(light, frame, PreviewBoard::Clock::now());
  };
}

}  // namespace vantro
