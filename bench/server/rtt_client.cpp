/*
 * Times unary grpc++ calls on two paths. Each RttClient keeps one channel made at construction;
 * call reuses it, while call_on_new_connection builds a fresh channel per call. call_on sends one
 * call on the caller's completion queue and blocks on Next for its single completion, timing only
 * the call. run_interleaved starts one thread per caller with its own queue, releases them
 * together, then merges their per-path results after join.
 */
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

// Next returns false only once the queue is shut down and empty, so this loop discards every
// leftover event before the queue is destroyed.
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

std::int64_t RttClient::call(grpc::CompletionQueue& cq, std::string& error) { return call_on(channel_, cq, error); }

// Timing starts before the channel exists, so connect and HTTP/2 set-up count; call_on's own
// figure is only checked for failure.
std::int64_t RttClient::call_on_new_connection(grpc::CompletionQueue& cq, std::string& error) {
  auto start = Clock::now();
  if (call_on(new_channel(address_), cq, error) < 0) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::int64_t RttClient::call_on(const std::shared_ptr<grpc::Channel>& channel, grpc::CompletionQueue& cq,
                                std::string& error) {
  grpc::GenericStub stub(channel);
  grpc::Slice slice(spec_.request);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  grpc::ClientContext ctx;
  for (const auto& [k, v] : spec_.metadata) ctx.AddMetadata(k, v);
  // Stub, buffers and metadata are set up before this, so they stay outside the measured time.
  auto start = Clock::now();
  auto call = stub.PrepareUnaryCall(&ctx, spec_.method, request, &cq);
  call->StartCall();
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Each thread has one call in flight on its queue, so the first event is this call's completion.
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

std::array<PathResult, 2> run_interleaved(const std::array<RttClient*, 2>& paths, int calls, int callers,
                                          bool new_connections) {
  std::vector<std::array<PathResult, 2>> parts(callers);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    // Spreads the remainder over the first callers: 10 calls, 4 callers gives 3, 3, 2, 2.
    int mine = calls / callers + (c < calls % callers ? 1 : 0);
    threads.emplace_back([&, c, mine] {
      grpc::CompletionQueue cq;
      auto& part = parts[c];
      for (auto& p : part) p.latencies_ns.reserve(mine);
      // Counted ready only after reserving, so no allocation falls inside the timed loop.
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < mine; ++i) {
        for (int k = 0; k < 2; ++k) {
          // Even i runs path 0 then 1, odd i runs 1 then 0.
          int which = (i % 2 == 0) ? k : 1 - k;  // A B, then B A
          std::string error;
          auto ns = new_connections ? paths[which]->call_on_new_connection(cq, error) : paths[which]->call(cq, error);
          auto& r = part[which];
          if (ns < 0) {
            if (r.failures++ == 0) r.first_failure = error;
          } else {
            r.latencies_ns.push_back(ns);
          }
        }
      }
      // The queue must be drained before it goes out of scope.
      drain(cq);
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  // Released only after every thread is ready, so all callers start together.
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  std::array<PathResult, 2> out;
  for (auto& part : parts) {
    for (int k = 0; k < 2; ++k) {
      auto& o = out[k];
      auto& p = part[k];
      o.latencies_ns.insert(o.latencies_ns.end(), p.latencies_ns.begin(), p.latencies_ns.end());
      // The first failure kept is that of the lowest-numbered caller with any, not necessarily the
      // earliest.
      if (p.failures && !o.failures) o.first_failure = p.first_failure;
      o.failures += p.failures;
    }
  }
  return out;
}

}  // namespace vantro::bench
