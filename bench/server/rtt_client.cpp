#include "rtt_client.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace vantro::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<grpc::Channel> new_channel(const std::string& address) {
  grpc::ChannelArguments args;
  // A connection of its own, never one shared with another channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// One call; its round trip in nanoseconds, or -1 with `error` set.
std::int64_t one_call(grpc::GenericStub& stub, grpc::CompletionQueue& cq, const UnaryCallSpec& spec,
                      std::string& error) {
  grpc::Slice slice(spec.request);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  grpc::ClientContext ctx;
  for (const auto& [k, v] : spec.metadata) ctx.AddMetadata(k, v);
  auto start = Clock::now();
  auto call = stub.PrepareUnaryCall(&ctx, spec.method, request, &cq);
  call->StartCall();
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || !ok) {
    error = "completion queue failed";
    return -1;
  }
  auto elapsed = Clock::now() - start;
  if (!status.ok()) {
    error = "status " + std::to_string(status.error_code()) + ": " + status.error_message();
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

void drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace

RttClient::RttClient(std::string address, UnaryCallSpec spec)
    : address_(std::move(address)), spec_(std::move(spec)), channel_(new_channel(address_)) {}

RttClient::~RttClient() = default;

RunResult RttClient::run(int calls, int callers) {
  std::vector<RunResult> parts(callers);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    int mine = calls / callers + (c < calls % callers ? 1 : 0);
    threads.emplace_back([&, c, mine] {
      grpc::GenericStub stub(channel_);
      grpc::CompletionQueue cq;
      auto& part = parts[c];
      part.latencies_ns.reserve(mine);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < mine; ++i) {
        std::string error;
        auto ns = one_call(stub, cq, spec_, error);
        if (ns < 0) {
          if (part.failures++ == 0) part.first_failure = error;
        } else {
          part.latencies_ns.push_back(ns);
        }
      }
      drain(cq);
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  RunResult out;
  out.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    out.latencies_ns.insert(out.latencies_ns.end(), p.latencies_ns.begin(), p.latencies_ns.end());
    if (p.failures && !out.failures) out.first_failure = p.first_failure;
    out.failures += p.failures;
  }
  return out;
}

RunResult RttClient::run_fresh_connections(int calls) {
  RunResult out;
  grpc::CompletionQueue cq;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    std::string error;
    std::int64_t ns;
    {
      grpc::GenericStub stub(new_channel(address_));
      ns = one_call(stub, cq, spec_, error);
    }
    if (ns < 0) {
      if (out.failures++ == 0) out.first_failure = error;
    } else {
      out.latencies_ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
  }
  out.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  drain(cq);
  return out;
}

}  // namespace vantro::bench
