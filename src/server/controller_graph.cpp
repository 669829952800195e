// The controller calls that build a session's audio graph: input and output
// streams, analyzers, viewer subscriptions and lights.
//
// Each call holds the registry's read lock from its session lookup until its
// reply is built, taking the session's maps from the outside in; node
// creation (device lookup) happens under those locks, as it must be
// serialised with concurrent duplicates, but nothing waits on a client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"
#include "core/console.hpp"
#include "graph/analyzer_node.hpp"
#include "graph/input_node.hpp"
#include "graph/output_node.hpp"
#include "hardware/light_worker.hpp"
#include "server/metadata.hpp"
#include "server/services.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;
namespace pa = proto::audio::analysis;

namespace vantro {
namespace {

// The analysis whose results carry mel bands, the only ones lights can show.
constexpr std::string_view kSpectralAnalyzerName = "SpectralAnalyzer";

grpc::Status status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

grpc::Status no_session(const pg::SessionToken& token) {
  return status(grpc::StatusCode::NOT_FOUND, "session " + to_text(token) + " does not exist");
}

// The caller's identity from the metadata, announced with `what` ("new
// input stream: " ...) once it is known.
Outcome<std::pair<pg::SessionToken, pg::InstanceId>> announce(const Metadata& md, const std::string& what) {
  auto who = extract_session_instance(md);
  if (who.ok()) console::out(what + to_text(who.value->first) + " " + to_text(who.value->second));
  return who;
}

audio::AudioInputConfig input_config(const Config& c) { return {c.input_device, c.output_device}; }
audio::AudioOutputConfig output_config(const Config& c) { return {c.input_device, c.output_device, 5.0f}; }

asio::awaitable<Outcome<pg::AudioInputStream>> add_input(std::shared_ptr<VantroServer> server, const Metadata& md) {
  auto who = announce(md, "new input stream: ");
  if (!who.ok()) co_return who.status;
  const auto& token = who.value->first;
  auto config = input_config(server->config());
  auto& registry = server->registry();
  std::shared_lock reg_lock(registry.mutex);
  auto session = registry.find_locked(token);
  if (!session) co_return no_session(token);
  std::unique_lock inputs_lock(session->inputs.mutex);
  auto node = graph::InputNode::create(config);
  if (!node) co_return status(grpc::StatusCode::INTERNAL, "failed to create input stream");
  auto descriptor = node.value()->descriptor();
  if (session->inputs.map.count(descriptor)) {
    co_return status(grpc::StatusCode::ALREADY_EXISTS, "input stream already exists");
  }
  if (node.value()->start(server->executor())) {
    co_return status(grpc::StatusCode::INTERNAL, "failed to start input stream");
  }
  session->inputs.map.emplace(descriptor, node.value());
  pg::AudioInputStream out;
  *out.mutable_input_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Outcome<pg::AudioOutputStream>> add_output(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                           pg::AddAudioOutputStreamRequest req) {
  auto who = announce(md, "new output stream: ");
  if (!who.ok()) co_return who.status;
  const auto& token = who.value->first;
  auto config = output_config(server->config());
  auto& registry = server->registry();
  std::shared_lock reg_lock(registry.mutex);
  auto session = registry.find_locked(token);
  if (!session) co_return no_session(token);
  if (!req.has_input_descriptor()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing input stream descriptor");
  std::shared_lock inputs_lock(session->inputs.mutex);
  auto it = session->inputs.map.find(req.input_descriptor());
  if (it == session->inputs.map.end()) {
    co_return status(grpc::StatusCode::NOT_FOUND, "no input " + to_text(req.input_descriptor()) + " found");
  }
  auto node = graph::OutputNode::create(*it->second, config);
  if (!node) co_return status(grpc::StatusCode::INTERNAL, "failed to create output stream");
  auto descriptor = node.value()->descriptor();
  std::unique_lock outputs_lock(session->outputs.mutex);
  if (session->outputs.map.count(descriptor)) {
    co_return status(grpc::StatusCode::ALREADY_EXISTS, "output stream already exists");
  }
  if (node.value()->start(server->executor())) {
    co_return status(grpc::StatusCode::INTERNAL, "failed to start output stream");
  }
  session->outputs.map.emplace(descriptor, node.value());
  pg::AudioOutputStream out;
  *out.mutable_output_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Outcome<pg::AudioAnalyzer>> add_analyzer(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                         pg::AddAudioAnalyzerRequest req) {
  auto who = announce(md, "new analyzer: ");
  if (!who.ok()) co_return who.status;
  const auto& token = who.value->first;
  if (!req.has_analyzer()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing audio analyzer");
  if (!req.has_input_descriptor()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing input stream descriptor");
  auto& registry = server->registry();
  std::shared_lock reg_lock(registry.mutex);
  auto session = registry.find_locked(token);
  if (!session) co_return no_session(token);
  std::shared_lock inputs_lock(session->inputs.mutex);
  auto it = session->inputs.map.find(req.input_descriptor());
  if (it == session->inputs.map.end()) {
    co_return status(grpc::StatusCode::NOT_FOUND, "no input " + to_text(req.input_descriptor()) + " found");
  }
  std::unique_ptr<analysis::Analyzer> analyzer;
  switch (req.analyzer().analyzer_case()) {
    case pa::AudioAnalyzer::kSpectral:
      try {
        analyzer = std::make_unique<analysis::SpectralAnalyzer>(analysis::SpectralAnalyzerOptions{});
      } catch (const std::exception&) {
        co_return status(grpc::StatusCode::INTERNAL, "failed to create spectral analyzer");
      }
      break;
    case pa::AudioAnalyzer::kBpm:
      try {
        analyzer = std::make_unique<analysis::BpmDetectionAnalyzer>(analysis::BpmDetectionAnalyzerConfig{});
      } catch (const std::exception&) {
        co_return status(grpc::StatusCode::INTERNAL, "failed to create bpm analyzer");
      }
      break;
    default:
      co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing analyzer");
  }
  auto node = graph::AnalyzerNode::create(*it->second, std::move(analyzer));
  auto descriptor = node->descriptor();
  std::unique_lock analyzers_lock(session->analyzers.mutex);
  if (session->analyzers.map.count(descriptor)) {
    co_return status(grpc::StatusCode::ALREADY_EXISTS, "audio analyzer already exists");
  }
  if (node->start(server->executor())) co_return status(grpc::StatusCode::INTERNAL, "failed to start analyzer");
  session->analyzers.map.emplace(descriptor, node);
  pg::AudioAnalyzer out;
  *out.mutable_analyzer_descriptor() = descriptor;
  co_return out;
}

// Forwards every result of an analyzer to one viewer's update queue,
// numbering them per subscription.
asio::awaitable<void> forward_results(graph::AnalysisResults rx, UpdateSender viewer, pg::InstanceId instance,
                                      pg::InstanceId viewer_id, pg::SessionToken token) {
  const std::string prefix = "[" + to_text(instance) + "] ";
  std::uint64_t counter = 0;
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.status == RecvStatus::Lagged) {
      console::err(prefix + "failed to receive update in session " + to_text(token) + ": channel lagged by " +
                   std::to_string(r.lagged));
      continue;
    }
    if (r.status == RecvStatus::Closed) {
      console::err(prefix + "failed to receive update in session " + to_text(token) + ": channel closed");
      co_return;
    }
    auto* result = std::get_if<pa::AudioAnalysisResult>(&*r.value);
    if (!result) continue;  // analysis errors are skipped
    ViewerItem item;
    item.update.emplace();
    *item.update->mutable_result() = *result;
    item.update->mutable_result()->set_seq(counter);
    if (co_await viewer.send(std::move(item))) {
      ++counter;
    } else {
      // The viewer's forwarder has ended; this queue can never deliver again
      // (a later Connect makes a new one), so say it once and stop.
      console::err(prefix + "failed to send update to viewer " + to_text(viewer_id) + " in session " +
                   to_text(token) + ": channel closed");
      co_return;
    }
  }
}

asio::awaitable<Outcome<pg::InstanceSubscriptions>> subscribe(std::shared_ptr<VantroServer> server,
                                                               const Metadata& md,
                                                               pg::SubscribeToAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.status;
  const auto& [token, instance] = *who.value;
  if (!req.has_instance_id()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing instance id");
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing audio analyzer descriptor");
  }
  console::out("[" + to_text(instance) + "] subscribe to analyzer: " + to_text(token) + " " +
               to_text(req.instance_id()));
  auto& registry = server->registry();
  std::shared_lock reg_lock(registry.mutex);
  auto session = registry.find_locked(token);
  if (!session) co_return no_session(token);
  std::shared_lock analyzers_lock(session->analyzers.mutex);
  auto it = session->analyzers.map.find(req.audio_analyzer_descriptor());
  if (it == session->analyzers.map.end()) {
    co_return status(grpc::StatusCode::NOT_FOUND,
                     "no audio analyzer " + to_text(req.audio_analyzer_descriptor()) + " found");
  }
  std::shared_lock viewers_lock(session->viewers.mutex);
  auto v = session->viewers.map.find(req.instance_id());
  if (v == session->viewers.map.end()) {
    co_return status(grpc::StatusCode::NOT_FOUND, "no viewer instance " + to_text(req.instance_id()) + " found");
  }
  asio::co_spawn(server->executor(),
                 forward_results(it->second->subscribe(), v->second->updates, instance, req.instance_id(), token),
                 asio::detached);
  co_return pg::InstanceSubscriptions();
}

hardware::Lights lights_from(const pg::Lights& msg) {
  hardware::Lights lights{msg.serial_port(), {}};
  lights.strips.reserve(static_cast<std::size_t>(msg.strips_size()));
  for (const auto& strip : msg.strips()) lights.strips.push_back({strip.pin(), strip.num_lights()});
  return lights;
}

// Turns every spectral result into a colour for the light thread.
asio::awaitable<void> light_task(graph::AnalysisResults rx, std::shared_ptr<hardware::LightWorker> worker) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.status == RecvStatus::Lagged) {
      console::err("output receive error: Lagged(" + std::to_string(r.lagged) + ")");
      continue;
    }
    if (r.status == RecvStatus::Closed) {
      console::err("output receive error: Closed");
      co_return;
    }
    if (auto* err = std::get_if<analysis::AudioAnalysisError>(&*r.value)) {
      console::err("output receive error: " + err->debug_text());
      continue;
    }
    worker->push_result(std::get<pa::AudioAnalysisResult>(*r.value));
  }
}

asio::awaitable<Outcome<pg::InstanceSubscriptions>> connect_lights(std::shared_ptr<VantroServer> server,
                                                                    const Metadata& md,
                                                                    pg::ConnectLightsToAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.status;
  const auto& [token, instance] = *who.value;
  if (!req.has_lights()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing lights");
  if (req.lights().serial_port().empty()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing light serial connection port");
  }
  if (req.lights().strips().empty()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "no light strips");
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing audio analyzer descriptor");
  }
  auto lights = lights_from(req.lights());
  // Strips the device could never be configured with are the caller's
  // mistake, told now rather than printed by the light thread later.
  if (auto problem = hardware::strips_problem(lights.strips)) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, *problem);
  }
  console::out("[" + to_text(instance) + "] connect leds to analyzer " + to_text(req.audio_analyzer_descriptor()) +
               " in session " + to_text(token));
  graph::AnalysisResults rx;
  {
    auto& registry = server->registry();
    std::shared_lock reg_lock(registry.mutex);
    auto session = registry.find_locked(token);
    if (!session) co_return no_session(token);
    std::shared_lock analyzers_lock(session->analyzers.mutex);
    auto it = session->analyzers.map.find(req.audio_analyzer_descriptor());
    if (it == session->analyzers.map.end()) {
      co_return status(grpc::StatusCode::NOT_FOUND,
                       "no audio analyzer " + to_text(req.audio_analyzer_descriptor()) + " found");
    }
    // Colours come from spectra: the strips of a tempo detector would stay
    // dark for ever without a word.
    if (it->second->descriptor().name() != kSpectralAnalyzerName) {
      co_return status(grpc::StatusCode::FAILED_PRECONDITION,
                       "audio analyzer " + to_text(req.audio_analyzer_descriptor()) +
                           " gives no spectrum: lights need a spectral analyzer");
    }
    rx = it->second->subscribe();
  }
  console::out("light serial port: " + req.lights().serial_port());
  console::out("num light strips: " + std::to_string(req.lights().strips_size()));
  std::shared_ptr<hardware::LightWorker> worker;
  try {
    worker = hardware::LightWorker::start(std::move(lights));
  } catch (const std::system_error& e) {
    console::err("failed to start light thread: " + std::string(e.what()));
    co_return status(grpc::StatusCode::INTERNAL, "failed to start lights");
  }
  asio::co_spawn(server->executor(), light_task(std::move(rx), std::move(worker)), asio::detached);
  co_return pg::InstanceSubscriptions();
}

}  // namespace

void add_controller_graph_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kControllerService;
  router.unary<pg::AddAudioInputStreamRequest, pg::AudioInputStream>(
      base + "AddAudioInputStream",
      [server](const Metadata& md, pg::AddAudioInputStreamRequest) { return add_input(server, md); });
  router.unary<pg::AddAudioOutputStreamRequest, pg::AudioOutputStream>(
      base + "AddAudioOutputStream",
      [server](const Metadata& md, pg::AddAudioOutputStreamRequest req) { return add_output(server, md, std::move(req)); });
  router.unary<pg::AddAudioAnalyzerRequest, pg::AudioAnalyzer>(
      base + "AddAudioAnalyzer",
      [server](const Metadata& md, pg::AddAudioAnalyzerRequest req) { return add_analyzer(server, md, std::move(req)); });
  router.unary<pg::ConnectLightsToAudioAnalyzerRequest, pg::InstanceSubscriptions>(
      base + "ConnectLightsToAudioAnalyzer", [server](const Metadata& md, pg::ConnectLightsToAudioAnalyzerRequest req) {
        return connect_lights(server, md, std::move(req));
      });
  router.unary<pg::SubscribeToAudioAnalyzerRequest, pg::InstanceSubscriptions>(
      base + "SubscribeToAudioAnalyzer", [server](const Metadata& md, pg::SubscribeToAudioAnalyzerRequest req) {
        return subscribe(server, md, std::move(req));
      });
}

}  // namespace vantro
