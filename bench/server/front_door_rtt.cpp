// Unary round trips through the front door against the same grpc++ server on
// a port of its own, measured in one run. The two paths are used in
// alternating blocks (ABBA order), so drift of the machine load hits both
// alike. Prints p50, p99 and calls per second of both and their ratios.
//
//   front_door_rtt [--calls N] [--rounds R] [--callers 1,4] [--fresh N]
//                  [--method get_sessions|update_subscription]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  int calls = 20000;  // per path and caller setting
  int rounds = 10;
  std::vector<int> callers{1, 4};
  int fresh = 300;  // calls on new connections, per path
  std::string method = "get_sessions";
};

[[noreturn]] void usage(const char* bad) {
  std::fprintf(stderr,
               "bad argument %s\nusage: front_door_rtt [--calls N] [--rounds R] [--callers 1,4] [--fresh N] "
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
    } else if (a == "--rounds") {
      o.rounds = std::atoi(v.c_str());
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
  if (o.calls < 1 || o.rounds < 1 || o.fresh < 0 || o.callers.empty()) usage("(value out of range)");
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
  int calls = 0, failures = 0;
  std::string first_failure;
};

Summary summarise(std::vector<vb::RunResult>& runs) {
  Summary s;
  std::vector<std::int64_t> all;
  double wall = 0;
  for (auto& r : runs) {
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    wall += r.wall_seconds;
    if (r.failures && !s.failures) s.first_failure = r.first_failure;
    s.failures += r.failures;
  }
  s.calls = static_cast<int>(all.size());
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
  s.calls_per_s = wall > 0 ? static_cast<double>(all.size()) / wall : 0;
  return s;
}

FILE* report = stdout;

void print_pair(const char* title, const Summary& direct, const Summary& door) {
  std::fprintf(report, "%s\n", title);
  std::fprintf(report, "  %-22s %10s %10s %10s %12s %9s\n", "path", "p50 us", "p99 us", "mean us", "calls/s",
               "failures");
  for (auto [name, s] : {std::pair{"grpc++ own port", &direct}, std::pair{"front door", &door}}) {
    std::fprintf(report, "  %-22s %10.1f %10.1f %10.1f %12.0f %9d\n", name, s->p50_us, s->p99_us, s->mean_us,
                 s->calls_per_s, s->failures);
  }
  std::fprintf(report, "  ratio front door / own port: p50 %.3f  p99 %.3f  time per call (1/calls-per-s) %.3f\n",
               door.p50_us / direct.p50_us, door.p99_us / direct.p99_us, direct.calls_per_s / door.calls_per_s);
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
    std::string direct_addr = "127.0.0.1:" + std::to_string(server.direct_port());
    std::string door_addr = "127.0.0.1:" + std::to_string(server.front_door_port());
    std::fprintf(report, "unary %s, %d calls per path and setting in %d alternating rounds\n", spec.method.c_str(),
                 o.calls, o.rounds);

    vb::RttClient direct(direct_addr, spec);
    vb::RttClient door(door_addr, spec);
    // Warm-up: connections, grpc++ and allocator caches.
    for (auto* c : {&direct, &door}) {
      auto w = c->run(2000, 1);
      if (w.failures) {
        std::fprintf(report, "warm-up failed: %s\n", w.first_failure.c_str());
        code = 1;
      }
    }

    for (int callers : o.callers) {
      std::vector<vb::RunResult> d_runs, f_runs;
      int per_round = std::max(1, o.calls / o.rounds);
      for (int r = 0; r < o.rounds; ++r) {
        if (r % 2 == 0) {
          d_runs.push_back(direct.run(per_round, callers));
          f_runs.push_back(door.run(per_round, callers));
        } else {
          f_runs.push_back(door.run(per_round, callers));
          d_runs.push_back(direct.run(per_round, callers));
        }
      }
      auto d = summarise(d_runs), f = summarise(f_runs);
      if (d.failures || f.failures) code = 1;
      std::string title = "persistent connection, " + std::to_string(callers) + " concurrent caller(s)";
      print_pair(title.c_str(), d, f);
    }

    if (o.fresh > 0) {
      std::vector<vb::RunResult> d_runs, f_runs;
      int per_round = std::max(1, o.fresh / o.rounds);
      for (int r = 0; r < o.rounds; ++r) {
        if (r % 2 == 0) {
          d_runs.push_back(direct.run_fresh_connections(per_round));
          f_runs.push_back(door.run_fresh_connections(per_round));
        } else {
          f_runs.push_back(door.run_fresh_connections(per_round));
          d_runs.push_back(direct.run_fresh_connections(per_round));
        }
      }
      auto d = summarise(d_runs), f = summarise(f_runs);
      if (d.failures || f.failures) code = 1;
      print_pair("new connection per call (connect, HTTP/2 set-up, one call)", d, f);
    }
  }
  vantro::exit_hooks::run_all();
  std::fclose(report);
  return code;
}
