// Capture-to-viewer latency on a live input, through the whole server.
//
// A VantroServer runs in this process on the runtime's io threads, exactly as
// the Python module runs it, on the machine's default capture device (run it
// under scripts/fake_sound.py for the fake one). A grpc++ client in the same
// process, over a real TCP connection, opens a viewer's Connect stream, adds
// the input and a spectral analyzer with the controller's calls and
// subscribes the viewer to it. The probes of graph/probes.hpp then see:
//
//   T  the capture callback of each buffer. The buffer is numbered: its last
//      frame's first sample becomes kMarkBase + n, far above full scale, so
//      the largest value of any analysed window names the newest buffer in it.
//   P  the analysis thread, after each analysis, before publishing: the
//      window's newest buffer, and the result's contents as its key.
//   W  the viewer's forwarder, when the write of that result to the viewer's
//      gRPC stream has completed (grpc++ reported the write done).
//   R  the client's receipt of the same result (matched by its seq), as a
//      cross-check; it adds the client's side of the connection.
//
// For every buffer captured in the measured span: W of the first result
// delivered to the viewer whose window holds that buffer, minus T. Figures
// are p50 / p90 / p99 / max, with the parts T->P (waiting for the next
// analysis, plus the analysis) and P->W (channels, forwarding, the write),
// and the analysis cadence (time between results), against which the goal
// is set: p99 at most 20 ms beyond the cadence.
//
// Usage: viewer_latency [--seconds 60] [--warmup 3] [--tempo]
//   --tempo adds a tempo detector on the same input (not subscribed), so the
//   two analysis threads share the machine as they do in a show.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "core/exit_hooks.hpp"
#include "core/watch.hpp"
#include "graph/probes.hpp"
#include "server/runtime.hpp"
#include "server/vantro_server.hpp"

namespace pg = proto::grpc;
namespace pa = proto::audio::analysis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr float kMarkBase = 4.0f;  // above any real sample; exact in float up to 2^24 buffers

// ---- what the probes record ------------------------------------------------

struct Published {
  std::uint64_t newest = 0;  // buffers 0 .. newest-1 are in the window (0: none)
  Clock::time_point at;
};

struct Written {
  std::uint64_t seq = 0;
  std::uint64_t newest = 0;
  Clock::time_point published, written;
  bool ok = false;
};

struct Record {
  std::atomic<bool> on{true};  // cleared before the figures are read

  std::mutex capture_mutex;
  std::vector<Clock::time_point> captured;  // by buffer number
  std::size_t frames_per_buffer = 0;

  std::mutex result_mutex;
  std::unordered_map<std::string, Published> by_key;  // spectral contents -> publication
  std::vector<Clock::time_point> published_at;        // every spectral result, in order
  std::vector<Written> written;                       // in write order
  std::size_t unmatched = 0;                          // written without a known publication
  std::size_t duplicate_keys = 0;
};

Record rec;

std::string key_of(const pa::AudioAnalysisResult& r) { return r.spectral().SerializeAsString(); }

void on_captured(vantro::audio::SampleChunk& chunk) {
  if (!rec.on.load(std::memory_order_relaxed) || chunk.frames == 0 || chunk.channels == 0) return;
  std::lock_guard lock(rec.capture_mutex);
  const auto n = rec.captured.size();
  chunk.samples[(chunk.frames - 1) * chunk.channels] = kMarkBase + float(n);
  rec.captured.push_back(Clock::now());
  rec.frames_per_buffer = chunk.frames;
}

void on_analysed(std::span<const float> window, const vantro::graph::PublishedOutcome& outcome) {
  const auto* r = std::get_if<pa::AudioAnalysisResult>(&outcome);
  if (!r || !r->has_spectral() || !rec.on.load(std::memory_order_relaxed)) return;
  const auto now = Clock::now();
  float newest = 0;
  for (float v : window) newest = std::max(newest, v);
  Published p{newest >= kMarkBase ? std::uint64_t(newest - kMarkBase) + 1 : 0, now};
  auto key = key_of(*r);
  std::lock_guard lock(rec.result_mutex);
  rec.published_at.push_back(now);
  if (!rec.by_key.emplace(std::move(key), p).second) ++rec.duplicate_keys;
}

void on_written(const pa::AudioAnalysisResult& r, bool ok) {
  if (!r.has_spectral() || !rec.on.load(std::memory_order_relaxed)) return;
  const auto now = Clock::now();
  std::lock_guard lock(rec.result_mutex);
  auto it = rec.by_key.find(key_of(r));
  if (it == rec.by_key.end()) {
    ++rec.unmatched;
    return;
  }
  rec.written.push_back(Written{r.seq(), it->second.newest, it->second.at, now, ok});
}

// ---- figures -----------------------------------------------------------------

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  std::size_t n = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarize(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {  // nearest rank
    auto rank = std::size_t(std::ceil(q * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
  };
  s.p50 = at(0.50);
  s.p90 = at(0.90);
  s.p99 = at(0.99);
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / double(v.size());
  return s;
}

void print(const char* what, const Summary& s) {
  std::printf("  %-34s n=%-6zu p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f  mean %6.2f ms\n", what, s.n, s.p50,
              s.p90, s.p99, s.max, s.mean);
}

// ---- the client ----------------------------------------------------------------

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "viewer_latency: %s\n", what.c_str());
  std::_Exit(1);
}

template <class Req, class Resp>
Resp unary(grpc::Channel& channel, const char* method, const Req& req, const std::string& token) {
  grpc::internal::RpcMethod m(method, grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  ctx.AddMetadata("session-token", token);
  ctx.AddMetadata("instance-id", "bench");
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  Resp resp;
  auto status = grpc::internal::BlockingUnaryCall(&channel, m, &ctx, req, &resp);
  if (!status.ok()) fail(std::string(method) + ": " + status.error_message());
  return resp;
}

pa::AudioAnalyzer analyzer_choice(bool spectral) {
  pa::AudioAnalyzer a;
  if (spectral) {
    a.mutable_spectral();
  } else {
    a.mutable_bpm();
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60, warmup = 3;
  bool tempo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--warmup" && i + 1 < argc) {
      warmup = std::atof(argv[++i]);
    } else if (a == "--tempo") {
      tempo = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds 60] [--warmup 3] [--tempo]\n", argv[0]);
      return 2;
    }
  }
  rec.captured.reserve(std::size_t((seconds + warmup + 30) * 400));

  // Before any node starts (see graph/probes.hpp).
  vantro::graph::probes::captured = on_captured;
  vantro::graph::probes::analysed = on_analysed;
  vantro::graph::probes::result_written = on_written;

  // The server, as the Python module starts it.
  vantro::Config config;
  config.host = "127.0.0.1";
  config.port = std::uint16_t(free_port());
  config.frontend_port = std::uint16_t(free_port());
  config.frontend_dir = (std::filesystem::temp_directory_path() / "vantro-latency-no-www").string();
  auto [shutdown_tx, shutdown_rx] = vantro::make_watch(false);
  auto server = vantro::VantroServer::new_with_shutdown(config, std::move(shutdown_rx));
  std::promise<void> served;
  boost::asio::co_spawn(
      vantro::Runtime::get().executor(),
      [server, &served]() -> boost::asio::awaitable<void> {
        auto ended = co_await server->serve();
        if (!ended.ok()) std::fprintf(stderr, "serve: %s\n", ended.error().message.c_str());
        served.set_value();
      },
      boost::asio::detached);

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(config.port), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) fail("server does not answer");

  // The viewer: a Connect stream read on a thread of its own.
  const std::string token = "latency";
  grpc::ClientContext viewer_ctx;
  viewer_ctx.AddMetadata("session-token", token);
  grpc::internal::RpcMethod connect("/proto.grpc.RemoteViewer/Connect", grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<pg::ViewerUpdate>> reader(
      grpc::internal::ClientReaderFactory<pg::ViewerUpdate>::Create(channel.get(), connect, &viewer_ctx,
                                                                    pg::ViewerConnectRequest()));
  pg::ViewerUpdate first;
  if (!reader->Read(&first) || !first.has_assignment()) fail("no assignment on the viewer stream");
  const pg::InstanceId viewer_id = first.assignment().instance_id();
  std::mutex receipt_mutex;
  std::map<std::uint64_t, Clock::time_point> received;  // seq -> client receipt
  std::thread viewer_thread([&] {
    pg::ViewerUpdate u;
    while (reader->Read(&u)) {
      if (u.has_result() && u.result().has_spectral() && rec.on.load()) {
        auto now = Clock::now();
        std::lock_guard lock(receipt_mutex);
        received.emplace(u.result().seq(), now);
      }
    }
  });

  // The controller's calls.
  auto input = unary<pg::AddAudioInputStreamRequest, pg::AudioInputStream>(
                   *channel, "/proto.grpc.RemoteController/AddAudioInputStream", {}, token)
                   .input_descriptor();
  pg::AddAudioAnalyzerRequest add;
  *add.mutable_input_descriptor() = input;
  *add.mutable_analyzer() = analyzer_choice(true);
  auto spectral = unary<pg::AddAudioAnalyzerRequest, pg::AudioAnalyzer>(
                      *channel, "/proto.grpc.RemoteController/AddAudioAnalyzer", add, token)
                      .analyzer_descriptor();
  if (tempo) {
    *add.mutable_analyzer() = analyzer_choice(false);
    unary<pg::AddAudioAnalyzerRequest, pg::AudioAnalyzer>(*channel, "/proto.grpc.RemoteController/AddAudioAnalyzer",
                                                          add, token);
  }
  pg::SubscribeToAudioAnalyzerRequest sub;
  *sub.mutable_instance_id() = viewer_id;
  *sub.mutable_audio_analyzer_descriptor() = spectral;
  unary<pg::SubscribeToAudioAnalyzerRequest, pg::InstanceSubscriptions>(
      *channel, "/proto.grpc.RemoteController/SubscribeToAudioAnalyzer", sub, token);
  const auto subscribed = Clock::now();
  const auto span_begin = subscribed + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto span_end = span_begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::this_thread::sleep_until(span_end + std::chrono::milliseconds(500));  // the last buffers' results
  rec.on = false;

  // Down again: client stream, serving task, then every node and io thread.
  viewer_ctx.TryCancel();
  viewer_thread.join();
  reader.reset();
  shutdown_tx.send(true);
  if (served.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) fail("serve did not end");
  vantro::exit_hooks::run_all();

  // Figures. Results are written in publication order and each window holds
  // the newest buffers, so `newest` never decreases along `written`.
  std::lock_guard lock1(rec.capture_mutex);
  std::lock_guard lock2(rec.result_mutex);
  const auto& w = rec.written;
  if (w.empty()) fail("no result reached the viewer");
  std::vector<double> total, to_publish, to_write, to_receipt, cadence, buffer_gap;
  std::size_t counted = 0, skipped_before_first = 0;
  std::size_t r = 0;
  for (std::size_t n = 0; n < rec.captured.size(); ++n) {
    const auto t = rec.captured[n];
    if (t < span_begin || t >= span_end) continue;
    if (n < w.front().newest) {  // its first window may have been published before the viewer subscribed
      ++skipped_before_first;
      continue;
    }
    while (r < w.size() && w[r].newest <= n) ++r;
    if (r == w.size()) break;
    ++counted;
    total.push_back(ms(w[r].written - t));
    to_publish.push_back(ms(w[r].published - t));
    to_write.push_back(ms(w[r].written - w[r].published));
    std::lock_guard lock3(receipt_mutex);
    if (auto it = received.find(w[r].seq); it != received.end()) to_receipt.push_back(ms(it->second - t));
    if (n > 0 && rec.captured[n - 1] >= span_begin) buffer_gap.push_back(ms(t - rec.captured[n - 1]));
  }
  for (std::size_t i = 1; i < rec.published_at.size(); ++i) {
    if (rec.published_at[i] >= span_begin && rec.published_at[i] < span_end) {
      cadence.push_back(ms(rec.published_at[i] - rec.published_at[i - 1]));
    }
  }
  std::size_t written_in_span = 0, failed_writes = 0, seq_gaps = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].written >= span_begin && w[i].written < span_end) ++written_in_span;
    if (!w[i].ok) ++failed_writes;
    if (i > 0 && w[i].seq != w[i - 1].seq + 1) ++seq_gaps;
  }
  const auto published_in_span = cadence.size();

  auto all = summarize(total);
  auto cad = summarize(cadence);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\nviewer_latency: %.0f s of live input after %.0f s warm-up%s; load average %.1f on %u cores\n",
              seconds, warmup, tempo ? ", tempo detector running beside" : "", load[0],
              std::thread::hardware_concurrency());
  std::printf("  buffers: %zu frames each, %zu in the span, %zu measured (%zu skipped: in the first result)\n",
              rec.frames_per_buffer, counted + skipped_before_first, counted, skipped_before_first);
  std::printf("  results: %zu published in the span, %zu written to the viewer; failed writes %zu, seq gaps %zu, "
              "unmatched %zu, duplicate keys %zu\n",
              published_in_span, written_in_span, failed_writes, seq_gaps, rec.unmatched, rec.duplicate_keys);
  print("capture -> stream write done", all);
  print("  capture -> result published", summarize(to_publish));
  print("  published -> stream write done", summarize(to_write));
  print("capture -> client receipt", summarize(to_receipt));
  print("analysis cadence (result to result)", cad);
  print("capture buffer interval", summarize(buffer_gap));
  std::printf("  p99 beyond the analysis cadence (p99 - cadence p50): %.2f ms (goal: at most 20 ms)\n",
              all.p99 - cad.p50);
  return 0;
}
