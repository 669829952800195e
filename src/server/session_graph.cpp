/*
 * Takes pieces of a session's audio graph out of its locked maps, and describes that graph. Each
 * take_ function removes one piece and whatever depends on it, each map under its own short write
 * lock. It collects the removed handles into a Teardown, and Teardown::run later stops them: light
 * connections and subscriptions first, then analyzers, outputs and inputs. take_followers ties an
 * analyzer to its lights and subscriptions, and take_input goes on to the analyzers and outputs
 * keyed on that input. describe read-locks one map at a time, so its result is consistent within
 * each map but not across maps.
 */
#include "server/session_graph.hpp"

#include <mutex>
#include <shared_mutex>

#include "graph/analyzer_node.hpp"
#include "graph/input_node.hpp"
#include "graph/output_node.hpp"
#include "hardware/light_state.hpp"
#include "server/messages.hpp"
#include "server/owned_task.hpp"

namespace pg = proto::grpc;

namespace vantro {
namespace {

// Moves every entry for which `pred(key, value)` holds out of `m`, in map
// order, with `m` write-locked.
template <class K, class V, class Pred>
std::vector<std::shared_ptr<V>> take_if(LockedMap<K, V>& m, Pred pred) {
  // erase returns the next iterator, which keeps the loop valid while entries go; the handle is
  // moved out first, so the map no longer shares ownership.
  std::vector<std::shared_ptr<V>> out;
  std::unique_lock lock(m.mutex);
  for (auto it = m.map.begin(); it != m.map.end();) {
    if (pred(it->first, *it->second)) {
      out.push_back(std::move(it->second));
      it = m.map.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

template <class K, class V>
std::shared_ptr<V> take_key(LockedMap<K, V>& m, const K& key) {
  // A missing key gives nullptr, which every caller turns into nullopt; the lock ends on return,
  // before the caller locks any other map.
  std::unique_lock lock(m.mutex);
  auto it = m.map.find(key);
  if (it == m.map.end()) return nullptr;
  auto value = std::move(it->second);
  m.map.erase(it);
  return value;
}

template <class V>
void move_into(std::vector<V>& to, std::vector<V>&& from) {
  // Appends behind what `to` already holds; `from` is left holding moved-from null handles.
  for (auto& v : from) to.push_back(std::move(v));
}

// The lights and subscriptions of one analyzer.
Teardown take_followers(Session& session, const pg::AudioAnalyzerDescriptor& analyzer) {
  // Lights and subscriptions are locked one after the other, never both at once.
  Teardown t;
  t.lights = take_if(session.lights, [&](const auto&, const LightConnection& l) { return l.analyzer == analyzer; });
  t.subscriptions =
      take_if(session.subscriptions, [&](const auto&, const Subscription& s) { return s.analyzer == analyzer; });
  return t;
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  // count_of(2, "analyzer", "analyzers") gives "2 analyzers"; only exactly 1 takes the singular.
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

pg::AnalyzerKind kind_of(const pg::AudioAnalyzerDescriptor& d) {
  // The kind comes from the exact name string alone; no other descriptor field is read.
  if (d.name() == "SpectralAnalyzer") return pg::ANALYZER_KIND_SPECTRAL;
  if (d.name() == "BpmDetectionAnalyzer") return pg::ANALYZER_KIND_TEMPO;
  if (d.name() == "BeatTracker") return pg::ANALYZER_KIND_BEAT;
  return pg::ANALYZER_KIND_OTHER;
}

pg::LightState light_state_of(hardware::LightState::Phase phase) {
  switch (phase) {
    case hardware::LightState::Phase::Connecting: return pg::CONNECTING;
    case hardware::LightState::Phase::Running: return pg::RUNNING;
    case hardware::LightState::Phase::Retrying: return pg::RETRYING;
    case hardware::LightState::Phase::Failed: return pg::FAILED;
  }
  // Reached only for a phase value outside the four enumerators.
  return pg::CONNECTING;
}

}  // namespace

void Teardown::append(Teardown&& other) {
  // Order within each kind follows the order of the appends.
  move_into(lights, std::move(other.lights));
  move_into(subscriptions, std::move(other.subscriptions));
  move_into(analyzers, std::move(other.analyzers));
  move_into(outputs, std::move(other.outputs));
  move_into(inputs, std::move(other.inputs));
}

void Teardown::run() {
  // Tasks first, and waited for: a task that outlived its analyzer would
  // report the closed channel.
  for (const auto& l : lights) l->task->cancel();
  for (const auto& s : subscriptions) s->task->cancel();
  for (const auto& l : lights) {
    l->task->wait_ended();
    // The output is stopped only once its task has ended.
    if (l->stop_output) l->stop_output();
  }
  for (const auto& s : subscriptions) s->task->wait_ended();
  for (const auto& a : analyzers) a->stop();
  for (const auto& o : outputs) o->stop();
  for (const auto& i : inputs) i->stop();
  *this = Teardown{};
}

std::string Teardown::summary() const {
  std::string out;
  const auto add = [&](std::size_t n, std::string_view one, std::string_view many) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += count_of(n, one, many);
  };
  // Inputs are listed first, the reverse of the order in which run stops things.
  add(inputs.size(), messages::input_stream, messages::input_streams);
  add(outputs.size(), messages::output_stream, messages::output_streams);
  add(analyzers.size(), messages::analyzer, messages::analyzers);
  add(subscriptions.size(), messages::subscription, messages::subscriptions);
  add(lights.size(), messages::light_connection, messages::light_connections);
  return out;
}

std::optional<Teardown> take_input(Session& session, const pg::AudioInputDescriptor& input) {
  auto node = take_key(session.inputs, input);
  if (!node) return std::nullopt;
  Teardown t;
  // Anything registered on the input from now on is refused: its
  // registration checks the input under the inputs lock.
  const auto reads_input = [&](const auto& key, const auto&) { return key.has_input() && key.input() == input; };
  t.analyzers = take_if(session.analyzers, reads_input);
  // Each analyzer is taken out before its followers, so no new follower can find it.
  for (const auto& a : t.analyzers) t.append(take_followers(session, a->descriptor()));
  t.outputs = take_if(session.outputs, reads_input);
  t.inputs.push_back(std::move(node));
  return t;
}

std::optional<Teardown> take_output(Session& session, const pg::AudioOutputDescriptor& output) {
  // An output has no followers here, so only its node goes.
  auto node = take_key(session.outputs, output);
  if (!node) return std::nullopt;
  Teardown t;
  t.outputs.push_back(std::move(node));
  return t;
}

std::optional<Teardown> take_analyzer(Session& session, const pg::AudioAnalyzerDescriptor& analyzer) {
  auto node = take_key(session.analyzers, analyzer);
  if (!node) return std::nullopt;
  Teardown t = take_followers(session, analyzer);
  t.analyzers.push_back(std::move(node));
  return t;
}

std::optional<Teardown> take_subscriptions(Session& session, const pg::InstanceId& viewer,
                                           const pg::AudioAnalyzerDescriptor& analyzer) {
  Teardown t;
  t.subscriptions = take_if(session.subscriptions, [&](const auto&, const Subscription& s) {
    return s.viewer == viewer && s.analyzer == analyzer;
  });
  // Without a match there is nothing to stop, so a second removal of the same pair reports
  // absence.
  if (t.subscriptions.empty()) return std::nullopt;
  return t;
}

std::optional<Teardown> take_lights(Session& session, const std::string& id) {
  auto light = take_key(session.lights, id);
  if (!light) return std::nullopt;
  Teardown t;
  t.lights.push_back(std::move(light));
  return t;
}

Teardown take_everything(Session& session) {
  session.closed.store(true);
  Teardown t;
  const auto all = [](const auto&, const auto&) { return true; };
  // Outside in, as registrations lock them; each map is emptied under its
  // write lock after `closed` was set, so nothing can be added behind it.
  t.inputs = take_if(session.inputs, all);
  t.outputs = take_if(session.outputs, all);
  t.analyzers = take_if(session.analyzers, all);
  t.subscriptions = take_if(session.subscriptions, all);
  t.lights = take_if(session.lights, all);
  return t;
}

pg::SessionGraph describe(const Session& session) {
  pg::SessionGraph out;
  *out.mutable_token() = session.token;
  {
    std::shared_lock lock(session.inputs.mutex);
    // Only descriptors are copied out under the shared lock, so writers wait for nothing more than
    // this short loop.
    for (const auto& [d, node] : session.inputs.map) *out.add_inputs() = d;
  }
  {
    std::shared_lock lock(session.outputs.mutex);
    for (const auto& [d, node] : session.outputs.map) *out.add_outputs() = d;
  }
  {
    std::shared_lock lock(session.analyzers.mutex);
    for (const auto& [d, node] : session.analyzers.map) {
      auto* a = out.add_analyzers();
      *a->mutable_analyzer() = d;
      a->set_kind(kind_of(d));
    }
  }
  {
    std::shared_lock lock(session.subscriptions.mutex);
    for (const auto& [n, s] : session.subscriptions.map) {
      auto* sub = out.add_subscriptions();
      *sub->mutable_viewer() = s->viewer;
      *sub->mutable_analyzer() = s->analyzer;
    }
  }
  {
    std::shared_lock lock(session.lights.mutex);
    for (const auto& [id, l] : session.lights.map) {
      auto* light = out.add_lights();
      light->set_id(l->id);
      *light->mutable_analyzer() = l->analyzer;
      *light->mutable_lights() = l->lights;
      // The state is read once, so phase and error come from the same snapshot.
      const auto now = l->state->get();
      light->set_state(light_state_of(now.phase));
      light->set_error(now.error);
    }
  }
  {
    std::shared_lock lock(session.viewers.mutex);
    // Viewers come last and are described through their instance info rather than a descriptor.
    for (const auto& [id, v] : session.viewers.map) *out.add_viewers()->mutable_info() = v->info();
  }
  return out;
}

}  // namespace vantro
