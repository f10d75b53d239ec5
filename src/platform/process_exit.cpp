#include "platform/process_exit.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace platform {
namespace {

struct ExitHooks {
  Mutex mutex;
  std::vector<std::function<void()>> hooks ABSL_GUARDED_BY(mutex);
};

ExitHooks& Hooks() {
  static ExitHooks* hooks = new ExitHooks;  // Never destroyed: used until the very end.
  return *hooks;
}

}  // namespace

void RegisterExitHook(std::function<void()> hook) {
  ExitHooks& hooks = Hooks();
  WriterLock lock(hooks.mutex);
  hooks.hooks.push_back(std::move(hook));
}

void ExitProcess(int exit_code) {
  // A second caller (a signal during the final snapshot, say) waits until the first has run
  // the hooks, so the process never ends in the middle of one.
  static std::once_flag hooks_run;
  std::call_once(hooks_run, [] {
    std::vector<std::function<void()>> to_run;
    {
      ExitHooks& hooks = Hooks();
      WriterLock lock(hooks.mutex);
      to_run.swap(hooks.hooks);
    }
    for (auto& hook : to_run) {
      try {
        hook();
      } catch (...) {
        // A failing hook must not keep the others from running or the process from ending.
      }
    }
  });
  std::_Exit(exit_code);
}

void ClearExitHooksForTests() {
  ExitHooks& hooks = Hooks();
  WriterLock lock(hooks.mutex);
  hooks.hooks.clear();
}

}  // namespace platform
