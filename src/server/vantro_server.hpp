#pragma once
// The central value of the server: configuration, session registry and the
// receiving end of the shutdown signal. `serve` brings the network side up
// and runs it until the shutdown signal.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/watch.hpp"
#include "server/config.hpp"
#include "server/registry.hpp"

namespace vantro {

// Why serve() ended other than by a shutdown.
enum class ServeErrorKind { InvalidHost, StartFailed, BindFailed, NoShutdownSignal };
using ServeError = core::Error<ServeErrorKind>;
using ServeStatus = core::Status<ServeError>;

class VantroServer : public std::enable_shared_from_this<VantroServer> {
 public:
  // No I/O: stores the configuration and the shutdown receiver, creates the
  // empty registry.
  static std::shared_ptr<VantroServer> new_with_shutdown(Config config, WatchReceiver<bool> shutdown);

  // Runs on the runtime's io_context. Prints the two listening lines, starts
  // the front-end file service, serves both gRPC services on the gRPC port
  // until the shutdown signal. Completes with success after a shutdown, or
  // with the error that stopped it (a port that cannot be bound; "failed to
  // shutdown" when the signal's sender is gone).
  boost::asio::awaitable<ServeStatus> serve();

  const Config& config() const { return config_; }
  // The runtime's executor, on which handlers and forwarders run.
  boost::asio::any_io_executor executor() const;
  Registry& registry() { return *registry_; }
  const std::shared_ptr<Registry>& registry_handle() const { return registry_; }
  // A clone of the shutdown receiver, with what the original has seen.
  WatchReceiver<bool> shutdown_receiver() const { return shutdown_; }

 private:
  VantroServer(Config config, WatchReceiver<bool> shutdown);

  Config config_;
  std::shared_ptr<Registry> registry_;
  WatchReceiver<bool> shutdown_;
};

}  // namespace vantro
