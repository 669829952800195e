#pragma once
// What a session runs, described and taken apart.
//
// Taking apart happens in two steps. First the pieces are taken out of the
// session's maps (short write locks, any thread), so that nobody finds them
// any more and a second removal of the same piece finds nothing. Then a
// Teardown stops them, outermost first: light connections and
// subscriptions (tasks cancelled and waited for, light outputs stopped and
// their devices closed), analyzers, outputs, inputs (threads joined, sound
// devices closed). That second step blocks: run it on the device pool, never
// on an io thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote.pb.h"
#include "server/registry.hpp"

namespace vantro {

struct Teardown {
  std::vector<std::shared_ptr<LightConnection>> lights;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  std::vector<std::shared_ptr<graph::AnalyzerNode>> analyzers;
  std::vector<std::shared_ptr<graph::AudioOutputNode>> outputs;
  std::vector<std::shared_ptr<graph::AudioInputNode>> inputs;

  // Blocking; once. Stops everything held, in the order above, and lets go
  // of it.
  void run();
  // What it holds, counted for a console line: "1 analyzer, 2 subscriptions"
  // (empty when it holds nothing).
  std::string summary() const;
  void append(Teardown&& other);
};

// Each takes the named piece and everything built on it out of the session;
// nullopt when the session has no such piece.
std::optional<Teardown> take_input(Session& session, const proto::grpc::AudioInputDescriptor& input);
std::optional<Teardown> take_output(Session& session, const proto::grpc::AudioOutputDescriptor& output);
std::optional<Teardown> take_analyzer(Session& session, const proto::grpc::AudioAnalyzerDescriptor& analyzer);
// Every subscription of `viewer` to `analyzer` (two identical ones both go).
std::optional<Teardown> take_subscriptions(Session& session, const proto::grpc::InstanceId& viewer,
                                           const proto::grpc::AudioAnalyzerDescriptor& analyzer);
std::optional<Teardown> take_lights(Session& session, const std::string& id);
// Marks the session closed and takes everything it runs.
Teardown take_everything(Session& session);

// The session's graph, each map read-locked in turn.
proto::grpc::SessionGraph describe(const Session& session);

}  // namespace vantro
