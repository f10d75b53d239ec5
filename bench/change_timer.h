// The run conditions of the write benchmarks. Every write restarts the change countdown once
// the backup system runs, as it does by default (backups on); a write benchmark therefore runs
// with argument change_timer 0 (no countdown installed, as in the unit tests) and 1 (one
// installed), so that both costs show. Setup and teardown run before and after each run, with
// no benchmark thread running, unlike a reset on thread 0, which races the other threads.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/countdown_timer.h"
#include "server/change_notification.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace bench_support {

inline std::unique_ptr<platform::CountdownTimer>& InstalledChangeTimer() {
  static std::unique_ptr<platform::CountdownTimer> timer;
  return timer;
}

// Setup: fresh settings and keyspace, and the change countdown when range(0) is 1. The
// countdown's expiry does nothing here; what is measured is the Restart each write pays.
inline void FreshKeyspace(const benchmark::State& state) {
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  Pelorin::ResetChangeNotificationForTests();
  if (state.range(0) == 1) {
    InstalledChangeTimer() =
        std::make_unique<platform::CountdownTimer>(Pelorin::DataModificationBackupDelay, [] {});
    Pelorin::SetDataModificationTimer(InstalledChangeTimer().get());
  }
}

// Teardown: the countdown removed and the keyspace emptied.
inline void ClearKeyspace(const benchmark::State&) {
  Pelorin::SetDataModificationTimer(nullptr);
  InstalledChangeTimer().reset();
  Pelorin::ResetKeyspaceForTests();
}

// The two runs of a write benchmark, with and without the change countdown.
inline void WithAndWithoutChangeTimer(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("change_timer")->Arg(0)->Arg(1)->Setup(FreshKeyspace)->Teardown(ClearKeyspace);
}

}  // namespace bench_support
