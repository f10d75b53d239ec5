// Orderly end of the process: exit hooks and the final exit code.
//
// Thread-safety: hooks may be registered from any thread; ExitProcess runs them once, on the
// calling thread, and never returns. The process ends with std::_Exit after the hooks, so
// static objects still used by pool threads are never destroyed under them; console output is
// unbuffered, so nothing is lost.
#pragma once

#include <functional>

namespace platform {

// Adds a hook that ExitProcess runs (in registration order).
void RegisterExitHook(std::function<void()> hook);

// Runs the registered hooks (each at most once, whatever the number of callers), then ends the
// process with `exit_code`.
[[noreturn]] void ExitProcess(int exit_code);

// Drops every registered hook without running it. For tests only.
void ClearExitHooksForTests();

}  // namespace platform
