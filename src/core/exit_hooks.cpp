#include "core/exit_hooks.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace vantro::exit_hooks {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<HookId, std::function<void()>> hooks;
  HookId next = 1;
  std::atomic<bool> exiting{false};
};

// Never destroyed: hooks may be removed by objects destroyed during static
// destruction, after this registry would otherwise be gone.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

HookId add(std::function<void()> hook) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  HookId id = r.next++;
  r.hooks.emplace(id, std::move(hook));
  return id;
}

void remove(HookId id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.erase(id);
}

void run_all() {
  auto& r = registry();
  r.exiting = true;
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(r.mutex);
      if (r.hooks.empty()) return;
      auto it = std::prev(r.hooks.end());
      hook = std::move(it->second);
      r.hooks.erase(it);
    }
    hook();
  }
}

bool exiting() { return registry().exiting.load(); }

}  // namespace vantro::exit_hooks
