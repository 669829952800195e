// Unary round trips through the front door against the same grpc++ server on
// a port of its own, measured in one run. Every caller alternates between the
// two paths call by call, so bursts of other load on the machine meet both
// alike. Prints p50, p99 and calls per second of both and their ratios.
//
//   front_door_rtt [--calls N] [--callers 1,4] [--fresh N]
//                  [--method get_sessions|update_subscription]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/exit_hooks.hpp"
#include "dual_port_server.hpp"
#include "remote.pb.h"
#include "rtt_client.hpp"

namespace vb = vantro::bench;

namespace {

struct Options {
  int calls = 20000;  // per path and setting
  std::vector<int> callers{1, 4};
  int fresh = 1000;  // calls on new connections, per path
  std::string method = "get_sessions";
};

[[noreturn]] void usage(const char* bad) {
  std::fprintf(stderr,
               "bad argument %s\nusage: front_door_rtt [--calls N] [--callers 1,4] [--fresh N] "
               "[--method get_sessions|update_subscription]\n",
               bad);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(argv[i]);
    std::string v = argv[++i];
    if (a == "--calls") {
      o.calls = std::atoi(v.c_str());
    } else if (a == "--fresh") {
      o.fresh = std::atoi(v.c_str());
    } else if (a == "--method") {
      o.method = v;
    } else if (a == "--callers") {
      o.callers.clear();
      std::stringstream ss(v);
      for (std::string part; std::getline(ss, part, ',');) o.callers.push_back(std::atoi(part.c_str()));
    } else {
      usage(argv[i - 1]);
    }
  }
  if (o.calls < 1 || o.fresh < 0 || o.callers.empty()) usage("(value out of range)");
  for (int c : o.callers) {
    if (c < 1) usage("--callers");
  }
  if (o.method != "get_sessions" && o.method != "update_subscription") usage(o.method.c_str());
  return o;
}

vb::UnaryCallSpec call_spec(const std::string& method) {
  vb::UnaryCallSpec spec;
  if (method == "get_sessions") {
    spec.method = "/proto.grpc.RemoteController/GetSessions";
    spec.request = proto::grpc::GetSessionsRequest().SerializeAsString();
  } else {
    // The identity arrives as metadata, so the handler reads and checks it.
    spec.method = "/proto.grpc.RemoteViewer/UpdateSubscription";
    spec.request = proto::grpc::UpdateSubscriptionRequest().SerializeAsString();
    spec.metadata = {{"session-token", "bnch"}, {"instance-id", "1"}};
  }
  return spec;
}

struct Summary {
  double p50_us = 0, p99_us = 0, mean_us = 0, calls_per_s = 0;
  int failures = 0;
  std::string first_failure;
};

// Calls per second of a closed loop with `callers` callers: callers / mean
// round trip (each caller always has exactly one call in flight).
Summary summarise(vb::PathResult& r, int callers) {
  Summary s;
  s.failures = r.failures;
  s.first_failure = r.first_failure;
  auto& all = r.latencies_ns;
  if (all.empty()) return s;
  std::sort(all.begin(), all.end());
  auto rank = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(all.size()));
    return static_cast<double>(all[std::min(i, all.size() - 1)]) / 1e3;
  };
  s.p50_us = rank(0.50);
  s.p99_us = rank(0.99);
  double sum = 0;
  for (auto v : all) sum += static_cast<double>(v);
  s.mean_us = sum / static_cast<double>(all.size()) / 1e3;
  s.calls_per_s = callers * 1e6 / s.mean_us;
  return s;
}

FILE* report = stdout;

void print_pair(const std::string& title, const Summary& direct, const Summary& door) {
  std::fprintf(report, "%s\n", title.c_str());
  std::fprintf(report, "  %-18s %10s %10s %10s %12s %9s\n", "path", "p50 us", "p99 us", "mean us", "calls/s",
               "failures");
  for (auto [name, s] : {std::pair{"grpc++ own port", &direct}, std::pair{"front door", &door}}) {
    std::fprintf(report, "  %-18s %10.1f %10.1f %10.1f %12.0f %9d\n", name, s->p50_us, s->p99_us, s->mean_us,
                 s->calls_per_s, s->failures);
  }
  std::fprintf(report, "  ratio front door / own port: p50 %.3f, p99 %.3f, calls/s %.3f\n",
               door.p50_us / direct.p50_us, door.p99_us / direct.p99_us, door.calls_per_s / direct.calls_per_s);
  for (auto* s : {&direct, &door}) {
    if (s->failures) std::fprintf(report, "  first failure: %s\n", s->first_failure.c_str());
  }
  std::fflush(report);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // The server's console lines (one per UpdateSubscription call) go to
  // /dev/null; the figures keep the original standard output.
  int report_fd = dup(1);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);
  report = fdopen(report_fd, "w");

  int code = 0;
  {
    vb::DualPortServer server;
    auto spec = call_spec(o.method);
    vb::RttClient direct("127.0.0.1:" + std::to_string(server.direct_port()), spec);
    vb::RttClient door("127.0.0.1:" + std::to_string(server.front_door_port()), spec);
    std::array<vb::RttClient*, 2> paths{&direct, &door};
    std::fprintf(report, "unary %s, %d calls per path and setting, the paths alternating call by call\n",
                 spec.method.c_str(), o.calls);

    // Warm-up: connections, grpc++ and allocator caches.
    for (auto& r : vb::run_interleaved(paths, 2000, 1, false)) {
      if (r.failures) {
        std::fprintf(report, "warm-up failed: %s\n", r.first_failure.c_str());
        code = 1;
      }
    }
    for (int callers : o.callers) {
      auto r = vb::run_interleaved(paths, o.calls, callers, false);
      auto d = summarise(r[0], callers), f = summarise(r[1], callers);
      if (d.failures || f.failures) code = 1;
      print_pair("persistent connection, " + std::to_string(callers) + " concurrent caller(s)", d, f);
    }
    if (o.fresh > 0) {
      auto r = vb::run_interleaved(paths, o.fresh, 1, true);
      auto d = summarise(r[0], 1), f = summarise(r[1], 1);
      if (d.failures || f.failures) code = 1;
      print_pair("new connection per call (connect, HTTP/2 set-up, one call), 1 caller", d, f);
    }
  }
  vantro::exit_hooks::run_all();
  std::fclose(report);
  return code;
}
