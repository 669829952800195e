// The controller calls that build a session's audio graph: input and output
// streams, analyzers, viewer subscriptions and lights.
//
// No io thread waits on a sound device or on a lock held across one: nodes
// are created (devices looked up and opened) on the device pool with no lock
// held, and the registry and the session's maps are locked only for a lookup
// or for the check-start-insert that registers a node. That last step is one
// critical section, so of two concurrent duplicates exactly one is started
// and registered and the other gets ALREADY_EXISTS, as when the calls were
// serialised whole; starting a node only launches its threads and tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"
#include "core/console.hpp"
#include "core/repeated_line.hpp"
#include "graph/analyzer_node.hpp"
#include "graph/analyzer_settings.hpp"
#include "graph/input_node.hpp"
#include "graph/output_node.hpp"
#include "graph/receive_loop.hpp"
#include "hardware/serial_allow_list.hpp"
#include "server/device_work.hpp"
#include "server/light_output.hpp"
#include "server/light_preview.hpp"
#include "server/messages.hpp"
#include "server/metadata.hpp"
#include "server/owned_task.hpp"
#include "server/services.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;
namespace pa = proto::audio::analysis;

namespace vantro {
namespace {

// The analysis whose results carry mel bands, the ones lights show ...
constexpr std::string_view kSpectralAnalyzerName = "SpectralAnalyzer";
// ... and the one whose beats a network output's pulse flashes on.
constexpr std::string_view kBeatTrackerName = "BeatTracker";

grpc::Status status(grpc::StatusCode code, std::string_view message) { return grpc::Status(code, std::string(message)); }

// The entry under `key`, with the map read-locked for the lookup only.
template <class K, class V>
std::shared_ptr<V> find_entry(const LockedMap<K, V>& m, const K& key) {
  std::shared_lock lock(m.mutex);
  auto it = m.map.find(key);
  return it == m.map.end() ? nullptr : it->second;
}

enum class Registered { Yes, Duplicate, StartFailed, SessionClosed, InputGone };

// Registers a new node under `key` unless the key is taken, starting it first
// (a node that fails to start is not registered). A node that reads `input`
// is registered only while that input is: its removal takes what reads it,
// and must not miss a node registered behind it. Nothing is registered in a
// session that was torn down.
template <class K, class V, class Node>
Registered register_node(Session& session, LockedMap<K, V>& m, const K& key, const std::shared_ptr<Node>& node,
                         const asio::any_io_executor& executor, const pg::AudioInputDescriptor* input = nullptr) {
  std::shared_lock<std::shared_mutex> input_lock;
  if (input) {
    input_lock = std::shared_lock(session.inputs.mutex);
    if (!session.inputs.map.count(*input)) return Registered::InputGone;
  }
  std::unique_lock lock(m.mutex);
  if (session.closed) return Registered::SessionClosed;
  if (m.map.count(key)) return Registered::Duplicate;
  if (!node->start(executor).ok()) return Registered::StartFailed;
  m.map.emplace(key, node);
  return Registered::Yes;
}

grpc::Status session_gone(const pg::SessionToken& token) {
  return status(grpc::StatusCode::NOT_FOUND, messages::no_session(to_text(token)));
}

grpc::Status input_gone(const pg::AudioInputDescriptor& input) {
  return status(grpc::StatusCode::NOT_FOUND, messages::no_input(to_text(input)));
}

grpc::Status analyzer_gone(const pg::AudioAnalyzerDescriptor& analyzer) {
  return status(grpc::StatusCode::NOT_FOUND, messages::no_analyzer(to_text(analyzer)));
}

// Registers a task that follows `analyzer` (a subscription or lights) in
// `m`, built by `make` with the analyzers map read-locked, so that removing
// the analyzer finds it. `make` returns the entry's key and value.
template <class K, class V, class Make>
grpc::Status register_follower(Session& session, LockedMap<K, V>& m, const pg::AudioAnalyzerDescriptor& analyzer,
                               Make make) {
  std::shared_lock analyzers_lock(session.analyzers.mutex);
  if (!session.analyzers.map.count(analyzer)) return analyzer_gone(analyzer);
  std::unique_lock lock(m.mutex);
  if (session.closed) return session_gone(session.token);
  auto [key, value] = make();
  m.map.emplace(std::move(key), std::move(value));
  return grpc::Status::OK;
}

// The caller's identity from the metadata, announced with `what` ("new
// input stream: " ...) once it is known.
Outcome<std::pair<pg::SessionToken, pg::InstanceId>> announce(const Metadata& md, std::string_view what) {
  auto who = extract_session_instance(md);
  if (who.ok()) console::out(std::string(what) + to_text(who.value().first) + " " + to_text(who.value().second));
  return who;
}

audio::AudioInputConfig input_config(const Config& c) { return {c.input_device, c.output_device}; }
audio::AudioOutputConfig output_config(const Config& c) { return {c.input_device, c.output_device, 5.0f}; }

asio::awaitable<Outcome<pg::AudioInputStream>> add_input(std::shared_ptr<VantroServer> server, const Metadata& md) {
  auto who = announce(md, messages::new_input_stream);
  if (!who.ok()) co_return who.error();
  const auto& token = who.value().first;
  auto config = input_config(server->config());
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  const auto create = [config] { return graph::InputNode::create(config); };
  auto node = co_await run_device_work(create);
  if (!node) co_return status(grpc::StatusCode::INTERNAL, messages::input_create_failed);
  auto descriptor = node.value()->descriptor();
  switch (register_node(*session.value(), session.value()->inputs, descriptor, node.value(), server->executor())) {
    case Registered::Duplicate: co_return status(grpc::StatusCode::ALREADY_EXISTS, messages::input_exists);
    case Registered::StartFailed: co_return status(grpc::StatusCode::INTERNAL, messages::input_start_failed);
    case Registered::SessionClosed:
    case Registered::InputGone: co_return session_gone(token);
    case Registered::Yes: break;
  }
  pg::AudioInputStream out;
  *out.mutable_input_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Outcome<pg::AudioOutputStream>> add_output(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                           pg::AddAudioOutputStreamRequest req) {
  auto who = announce(md, messages::new_output_stream);
  if (!who.ok()) co_return who.error();
  const auto& token = who.value().first;
  auto config = output_config(server->config());
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  if (!req.has_input_descriptor()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_input_descriptor);
  auto input = find_entry(session.value()->inputs, req.input_descriptor());
  if (!input) co_return status(grpc::StatusCode::NOT_FOUND, messages::no_input(to_text(req.input_descriptor())));
  const auto create = [input, config] { return graph::OutputNode::create(*input, config); };
  auto node = co_await run_device_work(create);
  if (!node) co_return status(grpc::StatusCode::INTERNAL, messages::output_create_failed);
  auto descriptor = node.value()->descriptor();
  switch (register_node(*session.value(), session.value()->outputs, descriptor, node.value(), server->executor(),
                        &req.input_descriptor())) {
    case Registered::Duplicate: co_return status(grpc::StatusCode::ALREADY_EXISTS, messages::output_exists);
    case Registered::StartFailed: co_return status(grpc::StatusCode::INTERNAL, messages::output_start_failed);
    case Registered::SessionClosed: co_return session_gone(token);
    case Registered::InputGone: co_return input_gone(req.input_descriptor());
    case Registered::Yes: break;
  }
  pg::AudioOutputStream out;
  *out.mutable_output_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Outcome<pg::AudioAnalyzer>> add_analyzer(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                         pg::AddAudioAnalyzerRequest req) {
  auto who = announce(md, messages::new_analyzer);
  if (!who.ok()) co_return who.error();
  const auto& token = who.value().first;
  if (!req.has_analyzer()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer);
  if (!req.has_input_descriptor()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_input_descriptor);
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  auto input = find_entry(session.value()->inputs, req.input_descriptor());
  if (!input) co_return status(grpc::StatusCode::NOT_FOUND, messages::no_input(to_text(req.input_descriptor())));
  std::unique_ptr<analysis::Analyzer> analyzer;
  graph::AnalysisCadence cadence;
  switch (req.analyzer().analyzer_case()) {
    case pa::AudioAnalyzer::kSpectral:
      cadence = graph::spectral_cadence();
      try {
        analyzer = std::make_unique<analysis::SpectralAnalyzer>(graph::spectral_options_for(*input));
      } catch (const std::exception&) {
        co_return status(grpc::StatusCode::INTERNAL, messages::spectral_create_failed);
      }
      break;
    case pa::AudioAnalyzer::kBpm:
      try {
        analyzer = std::make_unique<analysis::BpmDetectionAnalyzer>(graph::tempo_config_for(*input));
      } catch (const std::exception&) {
        co_return status(grpc::StatusCode::INTERNAL, messages::tempo_create_failed);
      }
      break;
    case pa::AudioAnalyzer::kBeat:
      try {
        analyzer = graph::beat_tracker_for(*input);
      } catch (const std::exception&) {
        co_return status(grpc::StatusCode::INTERNAL, messages::beat_create_failed);
      }
      break;
    default:
      co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer_kind);
  }
  auto node = graph::AnalyzerNode::create(*input, std::move(analyzer), cadence);
  auto descriptor = node->descriptor();
  switch (register_node(*session.value(), session.value()->analyzers, descriptor, node, server->executor(),
                        &req.input_descriptor())) {
    case Registered::Duplicate: co_return status(grpc::StatusCode::ALREADY_EXISTS, messages::analyzer_exists);
    case Registered::StartFailed: co_return status(grpc::StatusCode::INTERNAL, messages::analyzer_start_failed);
    case Registered::SessionClosed: co_return session_gone(token);
    case Registered::InputGone: co_return input_gone(req.input_descriptor());
    case Registered::Yes: break;
  }
  pg::AudioAnalyzer out;
  *out.mutable_analyzer_descriptor() = descriptor;
  co_return out;
}

// One viewer's subscription to an analyzer: numbers the results (per
// subscription) and puts each on the viewer's update queue, waiting while the
// queue is full. Called by the subscription's receive loop.
struct ViewerFeed {
  UpdateSender viewer;
  std::string prefix;  // "[{instance}] "
  pg::InstanceId viewer_id;
  pg::SessionToken token;
  // The frames of the lights that follow the analyzer, sent after results.
  std::shared_ptr<PreviewBoard> previews;
  PreviewBoard::Seen seen{};
  std::uint64_t counter = 0;

  asio::awaitable<bool> operator()(graph::PublishedOutcome outcome) {
    auto* result = std::get_if<pa::AudioAnalysisResult>(&outcome);
    if (!result) co_return true;  // analysis errors are skipped
    ViewerItem item;
    item.update.emplace();
    *item.update->mutable_result() = std::move(*result);
    item.update->mutable_result()->set_seq(counter);
    auto send = viewer.send(std::move(item));
    bool sent = co_await std::move(send);
    if (sent) ++counter;
    // Named first: no temporary lives across the co_await below.
    auto pending = sent ? previews->newer(seen) : std::vector<pg::LightPreview>{};
    for (auto& preview : pending) {
      ViewerItem p;
      p.update.emplace();
      *p.update->mutable_light_preview() = std::move(preview);
      auto send_preview = viewer.send(std::move(p));
      sent = co_await std::move(send_preview);
      if (!sent) break;
    }
    if (sent) co_return true;
    // The viewer's forwarder has ended; this queue can never deliver again
    // (a later Connect makes a new one), so say it once and stop.
    console::err(messages::update_unsent(prefix, to_text(viewer_id), to_text(token)));
    co_return false;
  }
};

asio::awaitable<Outcome<pg::InstanceSubscriptions>> subscribe(std::shared_ptr<VantroServer> server,
                                                               const Metadata& md,
                                                               pg::SubscribeToAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  const auto& [token, instance] = who.value();
  if (!req.has_instance_id()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_instance_id);
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer_descriptor);
  }
  console::out(messages::subscribe_to_analyzer(to_text(instance), to_text(token), to_text(req.instance_id())));
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  auto analyzer = find_entry(session.value()->analyzers, req.audio_analyzer_descriptor());
  if (!analyzer) {
    co_return status(grpc::StatusCode::NOT_FOUND,
                     messages::no_analyzer(to_text(req.audio_analyzer_descriptor())));
  }
  // A viewer's update sender is set before its record is registered and
  // never replaced, so the record's handle is enough to copy it.
  auto viewer = find_entry(session.value()->viewers, req.instance_id());
  if (!viewer) {
    co_return status(grpc::StatusCode::NOT_FOUND, messages::no_viewer(to_text(req.instance_id())));
  }
  const std::string prefix = "[" + to_text(instance) + "] ";
  graph::ReceiveLabel label{messages::receive_failed(prefix, to_text(token)),
                            graph::ReceiveLabel::Form::Display, console::Stream::err};
  Session& owner = *session.value();
  auto registered = register_follower(owner, owner.subscriptions, req.audio_analyzer_descriptor(), [&] {
    const std::uint64_t number = owner.next_subscription++;
    // The record leaves the session when the task ends, however it ends.
    std::weak_ptr<Session> weak = session.value();
    auto on_end = [weak, number] {
      if (auto s = weak.lock()) {
        std::unique_lock lock(s->subscriptions.mutex);
        s->subscriptions.map.erase(number);
      }
    };
    auto record = std::make_shared<Subscription>();
    record->viewer = req.instance_id();
    record->analyzer = req.audio_analyzer_descriptor();
    record->task = OwnedTask::spawn(
        server->executor(),
        graph::for_each_received(analyzer->subscribe(), std::move(label),
                                 ViewerFeed{viewer->updates, prefix, req.instance_id(), token,
                                            preview_board(analyzer)}),
        std::move(on_end));
    return std::pair{number, std::move(record)};
  });
  if (!registered.ok()) co_return registered;
  co_return pg::InstanceSubscriptions();
}

// Hands every spectral result to the light output; never waits (a colour
// or frame the output has no room for is dropped). Called by the light
// connection's receive loop.
struct LightFeed {
  std::shared_ptr<LightOutput> output;
  // An analyzer that fails fails every cycle: one line per episode.
  std::shared_ptr<console::RepeatedLine> analysis_errors =
      std::make_shared<console::RepeatedLine>(console::Stream::err, std::string(messages::light_analysis_errors));

  void operator()(graph::PublishedOutcome outcome) {
    if (auto* err = std::get_if<analysis::AudioAnalysisError>(&outcome)) {
      analysis_errors->report([&] { return messages::light_analysis_error(err->debug_text()); });
      return;
    }
    analysis_errors->clear();
    output->push(std::get<pa::AudioAnalysisResult>(outcome));
  }
};

asio::awaitable<Outcome<pg::InstanceSubscriptions>> connect_lights(std::shared_ptr<VantroServer> server,
                                                                    const Metadata& md,
                                                                    pg::ConnectLightsToAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  // Named apart: the call awaits below, and g++ 12 miscompiles a structured
  // binding across co_await.
  const pg::SessionToken token = who.value().first;
  const pg::InstanceId instance = who.value().second;
  if (!req.has_lights()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_lights);
  // A network output has no serial port and no strips.
  if (!req.lights().has_network()) {
    if (req.lights().serial_port().empty()) {
      co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_serial_port);
    }
    if (req.lights().strips().empty()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::no_light_strips);
  }
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer_descriptor);
  }
  // Settings the output could never be driven with are the caller's
  // mistake, told now rather than printed by the light thread later.
  auto mapped = light_settings_from(req.lights());
  if (auto* problem = std::get_if<std::string>(&mapped)) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, *problem);
  }
  auto settings = std::get<LightSettings>(std::move(mapped));
  console::out(messages::connect_leds(to_text(instance), to_text(req.audio_analyzer_descriptor()), to_text(token)));
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  auto analyzer = find_entry(session.value()->analyzers, req.audio_analyzer_descriptor());
  if (!analyzer) {
    co_return status(grpc::StatusCode::NOT_FOUND,
                     messages::no_analyzer(to_text(req.audio_analyzer_descriptor())));
  }
  // Colours come from spectra: the strips of a tempo detector or beat tracker
  // would stay dark for ever without a word. A pulse flashes on beats, so a
  // beat tracker drives it too.
  const std::string kind = analyzer->descriptor().name();
  if (kind != kSpectralAnalyzerName && !(kind == kBeatTrackerName && follows_beats(settings))) {
    co_return status(grpc::StatusCode::FAILED_PRECONDITION,
                     messages::no_spectrum(to_text(req.audio_analyzer_descriptor())));
  }
  // Checked last so callers still learn of their other mistakes first, and
  // before anything touches the device.
  if (!req.lights().has_network() && !hardware::serial_port_allowed(server->config().serial_ports, req.lights().serial_port())) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT,
                     messages::port_not_allowed(escape_quoted(req.lights().serial_port())));
  }
  auto rx = analyzer->subscribe();
  for (const auto& line : light_output_lines(settings)) console::out(line);
  std::shared_ptr<LightOutput> output;
  auto board = preview_board(analyzer);
  const auto preview = board->add(light_output_name(settings));
  try {
    output = LightOutput::start(server->executor(), std::move(settings), preview_observer(board, preview));
  } catch (const std::system_error& e) {
    board->remove(preview);
    console::err(messages::light_thread_failed(e.what()));
    co_return status(grpc::StatusCode::INTERNAL, messages::lights_start_failed);
  }
  graph::ReceiveLabel label{std::string(messages::light_receive_error), graph::ReceiveLabel::Form::Debug,
                            console::Stream::err};
  Session& owner = *session.value();
  pg::InstanceSubscriptions out;
  auto registered = register_follower(owner, owner.lights, req.audio_analyzer_descriptor(), [&] {
    auto record = std::make_shared<LightConnection>();
    record->id = std::to_string(owner.next_light++);
    record->analyzer = req.audio_analyzer_descriptor();
    record->lights = req.lights();
    record->state = output->state();
    record->stop_output = [output, board, preview] {
      output->stop();
      board->remove(preview);
    };
    record->task = OwnedTask::spawn(server->executor(),
                                    graph::for_each_received(std::move(rx), std::move(label), LightFeed{output}));
    out.set_light_connection_id(record->id);
    return std::pair{record->id, std::move(record)};
  });
  if (!registered.ok()) {
    board->remove(preview);
    const auto stop = [output] {
      output->stop();
      return true;
    };
    co_await run_device_work(stop);
    co_return registered;
  }
  co_return out;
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
