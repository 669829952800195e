// The Python Server: conversion of options and calls only.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "bindings.hpp"
#include "core/console.hpp"
#include "core/exit_hooks.hpp"
#include "core/watch.hpp"
#include "net/origin.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/vantro_server.hpp"

namespace nb = nanobind;

namespace vantro::python {
namespace {

// Holds the shared server and the sending end of its shutdown signal;
// dropping it closes the signal.
class Server {
 public:
  // make_watch(false) gives a sender/receiver pair starting at false; the receiver is moved into
  // the server and the sender stays here for stop, so shutdown_.second is moved-from after
  // construction.
  explicit Server(Config config) : shutdown_(make_watch(false)) {
    server_ = VantroServer::new_with_shutdown(std::move(config), std::move(shutdown_.second));
  }

  void start() {
    // The shutdown signal cannot be taken back, so a server started after
    // it would stop again at once: say so instead of serving for no time.
    if (stopped_) throw std::runtime_error("this Server has been stopped and cannot start again; create a new Server");
    // The serving task holds its own reference: it keeps running even if
    // Python drops this object.
    auto server = server_;
    auto& runtime = Runtime::get();
    // The serving coroutine is spawned detached on the runtime's executor, so start returns before
    // serving begins and nothing here waits for it.
    boost::asio::co_spawn(
        runtime.executor(),
        [server]() -> boost::asio::awaitable<void> {
          auto served = co_await server->serve();
          // A failed serve is only written to the console: start has already returned, so Python
          // gets no exception for it.
          if (!served.ok()) console::err(messages::run_failed(served.error().message));
        },
        boost::asio::detached);
  }

  void stop() {
    // Set before sending, so even when the send fails a later start is refused.
    stopped_ = true;
    // A failed send reaches Python as RuntimeError.
    if (!shutdown_.first.send(true)) throw std::runtime_error("send shutdown signal");
  }

 private:
  // Written by stop and read by start; once true it is never reset, so a stopped Server stays
  // unusable.
  std::atomic<bool> stopped_{false};
  std::pair<WatchSender<bool>, WatchReceiver<bool>> shutdown_;
  // Shared with each task start spawns, so the server can outlive this wrapper.
  std::shared_ptr<VantroServer> server_;
};

// Raises ValueError naming the option and the repr of the rejected value, e.g. "invalid value for
// port: 0".
[[noreturn]] void bad_option(const char* name, const std::string& value) {
  throw nb::value_error((std::string("invalid value for ") + name + ": " + value).c_str());
}

std::string text_of(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

std::uint16_t port_option(const char* name, nb::handle v) {
  // Python's bool is a subclass of int, so True would pass the int check alone; it is refused
  // explicitly.
  if (!nb::isinstance<nb::int_>(v) || nb::isinstance<nb::bool_>(v)) bad_option(name, text_of(v));
  long long p = nb::cast<long long>(v);
  // Only 1 to 65535 passes, so 0 and 70000 are both refused.
  if (p < 1 || p > 65535) bad_option(name, text_of(v));
  return static_cast<std::uint16_t>(p);
}

std::optional<std::uint64_t> limit_option(const char* name, nb::handle v) {
  // None means no limit and becomes an empty optional.
  if (v.is_none()) return std::nullopt;
  if (!nb::isinstance<nb::int_>(v) || nb::isinstance<nb::bool_>(v)) bad_option(name, text_of(v));
  long long n;
  // An int too large for long long makes the cast throw; that is reported as an invalid value.
  try {
    n = nb::cast<long long>(v);
  } catch (const std::exception&) {
    bad_option(name, text_of(v));
  }
  // Zero and negatives are refused, so a set limit is at least 1.
  if (n < 1) bad_option(name, text_of(v));
  return static_cast<std::uint64_t>(n);
}

// A list or tuple of non-empty strings; a lone string is refused rather
// than taken as a list of its characters.
std::vector<std::string> text_list_option(const char* name, nb::handle v) {
  // An empty list or tuple passes and gives an empty vector.
  if (!nb::isinstance<nb::list>(v) && !nb::isinstance<nb::tuple>(v)) bad_option(name, text_of(v));
  std::vector<std::string> out;
  for (nb::handle item : v) {
    // The message shows the whole list, not just the offending item.
    if (!nb::isinstance<nb::str>(item)) bad_option(name, text_of(v));
    auto s = nb::cast<std::string>(item);
    if (s.empty()) bad_option(name, text_of(v));
    out.push_back(std::move(s));
  }
  return out;
}

// A secret: visible ASCII without spaces (it travels in a metadata value
// and an address fragment). The message never repeats the value.
std::optional<std::string> key_option(const char* name, nb::handle v) {
  if (v.is_none()) return std::nullopt;
  const auto refuse = [name] {
    throw nb::value_error(
        (std::string("invalid value for ") + name + ": use a str of visible ASCII characters, no spaces").c_str());
  };
  if (!nb::isinstance<nb::str>(v)) refuse();
  auto s = nb::cast<std::string>(v);
  if (s.empty()) refuse();
  for (unsigned char ch : s) {
    // 0x21 to 0x7E is printable ASCII without space; each byte of a multi-byte UTF-8 character is
    // 0x80 or above, so non-ASCII text is refused too.
    if (ch < 0x21 || ch > 0x7E) refuse();
  }
  return s;
}

std::optional<std::string> text_option(const char* name, nb::handle v, bool nullable) {
  // With nullable false, None fails the str check below, so a non-nullable result always holds a
  // non-empty string and may be dereferenced.
  if (v.is_none() && nullable) return std::nullopt;
  if (!nb::isinstance<nb::str>(v)) bad_option(name, text_of(v));
  auto s = nb::cast<std::string>(v);
  if (s.empty()) bad_option(name, text_of(v));
  return s;
}

// cors_origins: None or a list of origins ("scheme://host[:port]") or "*".
std::vector<std::string> origins_option(nb::handle v) {
  if (v.is_none()) return {};
  if (!nb::isinstance<nb::list>(v) && !nb::isinstance<nb::tuple>(v)) bad_option("cors_origins", text_of(v));
  std::vector<std::string> out;
  for (nb::handle item : v) {
    if (!nb::isinstance<nb::str>(item)) bad_option("cors_origins", text_of(item));
    auto text = nb::cast<std::string>(item);
    // "*" is kept verbatim; any other entry must parse as an origin, and the message names that
    // entry rather than the list.
    if (text != "*" && !net::parse_origin(text)) bad_option("cors_origins", text_of(item));
    out.push_back(std::move(text));
  }
  return out;
}

// Each option arrives as an untyped handle so its check can report the raw Python value; checks
// run in parameter order and the first invalid one raises ValueError. The caller owns the returned
// Server through take_ownership in bind_server.
Server* with_options(nb::handle host, nb::handle port, nb::handle frontend_port, nb::handle frontend_dir,
                     nb::handle max_sessions, nb::handle max_viewers, nb::handle viewer_timeout,
                     nb::handle heartbeat_interval, nb::handle input_device, nb::handle output_device,
                     nb::handle serial_ports, nb::handle cors_origins, nb::handle session_idle_timeout,
                     nb::handle control_key) {
  Config c;
  c.host = *text_option("host", host, false);
  c.port = port_option("port", port);
  c.frontend_port = port_option("frontend_port", frontend_port);
  c.frontend_dir = *text_option("frontend_dir", frontend_dir, false);
  c.max_sessions = limit_option("max_sessions", max_sessions);
  c.max_viewers = limit_option("max_viewers", max_viewers);
  // viewer_timeout: a whole number of seconds, at least 1.
  if (nb::isinstance<nb::bool_>(viewer_timeout)) bad_option("viewer_timeout", text_of(viewer_timeout));
  // bool was tested first because True is also an int.
  if (nb::isinstance<nb::int_>(viewer_timeout)) {
    long long t;
    try {
      t = nb::cast<long long>(viewer_timeout);
    } catch (const std::exception&) {
      bad_option("viewer_timeout", text_of(viewer_timeout));
    }
    if (t < 1) bad_option("viewer_timeout", text_of(viewer_timeout));
    c.viewer_timeout = static_cast<std::uint64_t>(t);
  } else if (nb::isinstance<nb::float_>(viewer_timeout)) {
    double t = nb::cast<double>(viewer_timeout);
    // A float must be a whole number: 30.0 gives 30, while 30.5 and 0.5 are refused. The 1e15 cap
    // lies below 2^53, so the conversion to an integer is exact.
    if (!std::isfinite(t) || t < 1 || t != std::floor(t) || t > 1e15) bad_option("viewer_timeout", text_of(viewer_timeout));
    c.viewer_timeout = static_cast<std::uint64_t>(t);
  } else {
    bad_option("viewer_timeout", text_of(viewer_timeout));
  }
  if (nb::isinstance<nb::bool_>(heartbeat_interval) ||
      !(nb::isinstance<nb::int_>(heartbeat_interval) || nb::isinstance<nb::float_>(heartbeat_interval)))
    bad_option("heartbeat_interval", text_of(heartbeat_interval));
  // An int is converted to double here, e.g. 5 becomes 5.0.
  double hb = nb::cast<double>(heartbeat_interval);
  // NaN, infinities, zero and negatives are refused; the upper bound is 1e9.
  if (!std::isfinite(hb) || hb <= 0 || hb > 1e9) bad_option("heartbeat_interval", text_of(heartbeat_interval));
  c.heartbeat_interval = hb;
  c.input_device = text_option("input_device", input_device, true);
  c.output_device = text_option("output_device", output_device, true);
  // None keeps Config's default serial_ports, which defaults() reports; a list, even an empty one,
  // replaces it.
  if (!serial_ports.is_none()) c.serial_ports = text_list_option("serial_ports", serial_ports);
  // None and an empty list both give no origins, which is why defaults() can report [] while
  // with_options defaults to None.
  c.cors_origins = origins_option(cors_origins);
  // session_idle_timeout: None, or a number of seconds above 0.
  if (!session_idle_timeout.is_none()) {
    if (nb::isinstance<nb::bool_>(session_idle_timeout) ||
        !(nb::isinstance<nb::int_>(session_idle_timeout) || nb::isinstance<nb::float_>(session_idle_timeout)))
      bad_option("session_idle_timeout", text_of(session_idle_timeout));
    // Same numeric rules as heartbeat_interval: int or float, finite, above 0, at most 1e9.
    const double t = nb::cast<double>(session_idle_timeout);
    if (!std::isfinite(t) || t <= 0 || t > 1e9) bad_option("session_idle_timeout", text_of(session_idle_timeout));
    c.session_idle_timeout = t;
  }
  c.control_key = key_option("control_key", control_key);
  return new Server(std::move(c));
}

// The option values of a plain Server(), by option name: the one source of
// the defaults for with_options and the command line.
nb::dict default_options() {
  // Built from a default Config, the same source bind_server uses for the with_options defaults,
  // so the two agree; optional options are reported as None.
  const Config d;
  nb::dict out;
  out["host"] = d.host;
  out["port"] = d.port;
  out["frontend_port"] = d.frontend_port;
  out["frontend_dir"] = d.frontend_dir;
  out["max_sessions"] = nb::none();
  out["max_viewers"] = nb::none();
  out["viewer_timeout"] = d.viewer_timeout;
  out["heartbeat_interval"] = d.heartbeat_interval;
  out["input_device"] = nb::none();
  out["output_device"] = nb::none();
  nb::list ports;
  // Copied from Config's default list, which with_options keeps when serial_ports is None.
  for (const auto& p : d.serial_ports) ports.append(nb::str(p.c_str()));
  out["serial_ports"] = ports;
  out["cors_origins"] = nb::list();
  out["session_idle_timeout"] = nb::none();
  out["control_key"] = nb::none();
  return out;
}

}  // namespace

void bind_server(nb::module_& m) {
  // These defaults are read once, at registration, and stored with the keyword arguments.
  const Config d;
  // Server() constructs in place with a default Config, and every with_options argument is
  // keyword-only.
  nb::class_<Server>(m, "Server")
      .def("__init__", [](Server* self) { new (self) Server(Config{}); })
      .def_static("with_options", &with_options, nb::kw_only(), nb::arg("host") = d.host,
                  nb::arg("port") = d.port, nb::arg("frontend_port") = d.frontend_port,
                  nb::arg("frontend_dir") = d.frontend_dir, nb::arg("max_sessions") = nb::none(),
                  nb::arg("max_viewers") = nb::none(), nb::arg("viewer_timeout") = d.viewer_timeout,
                  nb::arg("heartbeat_interval") = d.heartbeat_interval, nb::arg("input_device") = nb::none(),
                  nb::arg("output_device") = nb::none(), nb::arg("serial_ports") = nb::none(),
                  nb::arg("cors_origins") = nb::none(),
                  nb::arg("session_idle_timeout") = nb::none(),
                  nb::arg("control_key") = nb::none(),
                  nb::rv_policy::take_ownership,
                  "A Server with the given options instead of the defaults.")
      .def_static("defaults", &default_options, "The option values of a plain Server(), by option name.")
      .def("start", &Server::start,
           "Starts serving in the background and returns at once. Raises RuntimeError after stop.")
      .def("stop", &Server::stop, "Shuts the gRPC side down gracefully.");

  // Stops and joins every thread and task the module started, before the
  // interpreter is finalised.
  m.def("_shutdown_at_exit", [] {
    // The GIL is released while the hooks stop and join threads, so any of them still waiting for
    // it can run to completion.
    nb::gil_scoped_release release;
    exit_hooks::run_all();
  });
  // atexit calls the hook before the interpreter is finalised.
  nb::module_::import_("atexit").attr("register")(m.attr("_shutdown_at_exit"));
}

}  // namespace vantro::python
