#include "server/startup.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "backup/backup_system.h"
#include "backup/snapshot_loader.h"
#include "pipeline_test/interruption.h"
#include "pipeline_test/pipeline_test.h"
#include "platform/console.h"
#include "platform/process_exit.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// The start-up steps that other modules carry out. Each is called from exactly
// one place below, so wiring a module in means filling in its step here and
// nothing else.

// Backup start-up, on the main thread before the listener opens:
// InitializeBackupSystem() then LoadDataFromBackup(). The load follows
// unconditionally, also when the first call has switched backups off. Both
// report their own errors and return.
void StartBackupSystem() {
  InitializeBackupSystem();
  LoadDataFromBackup();
}

// Runs the pipeline test client over the whole argument array
// (PipelineTest::RunTest(args)); throws when the run fails.
void RunPipelineTest(const std::vector<std::string>& args) { PipelineTest::RunTest(args); }

}  // namespace

void Main(const std::vector<std::string>& args) {
  // Options first: the settings are complete before anything reads them. In
  // pipeline test mode the process ends inside the parser.
  ParseArguments(args);

  if (BackupEnabled) {
    platform::WriteLine("Initializing backup system...");
    StartBackupSystem();
  }

  // Everything above ran on this thread, so the snapshot is loaded before the
  // first connection is accepted.
  StartServerAsync();
}

void RunPipelineTestMode(const std::vector<std::string>& args) {
  // First, before the server's threads exist: they inherit the blocked stop signals.
  PipelineTest::EndRunOnStopSignal();
  StartServerInBackground();
  // Gives the background listener time to open before the test client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  RunPipelineTest(args);
  platform::ExitProcess(0);
}

}  // namespace Pelorin
