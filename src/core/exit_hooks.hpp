#pragma once
// Process-exit clean-up. Every component that starts threads or tasks that
// outlive their owner (servers, audio streams, analysis and light threads)
// registers a hook that stops and joins them. The Python module runs all
// hooks from an atexit handler, before the interpreter and static objects
// are torn down, so no background thread touches freed state at exit.
#include <cstdint>
#include <functional>

namespace vantro::exit_hooks {

using HookId = std::uint64_t;

// Any thread. Hooks run in reverse order of registration.
HookId add(std::function<void()> hook);
// Removes a hook that has not run yet (the component stopped on its own).
void remove(HookId id);
// Runs every registered hook once (later registrations during the run are run
// too). Called from the exiting thread; idempotent.
void run_all();
// True once run_all has started: components should not start new work.
bool exiting();

}  // namespace vantro::exit_hooks
