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
  // A second caller (in pipeline test mode the end of the test and a stop signal may both end
  // the process) waits until the first has run the hooks, so that it never ends the process in
  // the middle of one. A second SIGINT or SIGTERM never comes here: once the listener has
  // stopped, the signals have their default action again, so one that arrives during the final
  // snapshot ends the process at once and the previous complete snapshot stays the newest.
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
