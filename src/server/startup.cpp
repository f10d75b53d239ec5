#include "server/startup.h"

#include <chrono>
#include <thread>

#include "backup/backup_system.h"
#include "backup/save_commands.h"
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

// The pipeline test mode: starts the server in the background (its failure to
// open the listener is dropped), runs the test client over the whole argument
// array and ends the process with exit code 0 once the test has completed.
// Throws when the test run fails.
[[noreturn]] void RunPipelineTestMode(const std::vector<std::string>& args) {
  // First, before the server's threads exist: they inherit the blocked stop signals.
  PipelineTest::EndRunOnStopSignal();
  StartServerInBackground();
  // Gives the background listener time to open before the test client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  PipelineTest::RunTest(args);
  platform::ExitProcess(0);
}

}  // namespace

void Main(const std::vector<std::string>& args) {
  // SAVE and BGSAVE are answered in every mode, also with backups switched off.
  InstallSaveCommands();

  // Options first: the settings are complete before anything reads them.
  if (ParseArguments(args) == RunMode::kPipelineTest) RunPipelineTestMode(args);

  if (BackupEnabled) {
    platform::WriteLine("Initializing backup system...");
    // The load follows unconditionally, also when the start-up has switched
    // backups off. Both report their own errors and return.
    InitializeBackupSystem();
    LoadDataFromBackup();
  }

  // Everything above ran on this thread, so the snapshot is loaded before the
  // first connection is accepted.
  StartServerAsync();
}

}  // namespace Pelorin
