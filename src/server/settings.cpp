#include "server/settings.h"

#include "platform/processor_count.h"

namespace Pelorin {

// Function-local statics: created on first use, before any connection can exist, and safe
// from the order in which translation units initialise.
ClientFlagMap& AuthenticatedClients() {
  static ClientFlagMap map(platform::UsableProcessorCount());
  return map;
}

ClientQueueMap& ClientQueues() {
  static ClientQueueMap map(platform::UsableProcessorCount());
  return map;
}

ClientFlagMap& PipelineModeClients() {
  static ClientFlagMap map(platform::UsableProcessorCount());
  return map;
}

void ResetSettingsForTests() {
  Port = 6379;
  BindAddress = "127.0.0.1";
  Password.clear();
  BackupEnabled = true;
  BackupIntervalMinutes = 5;
  MaxBackupFiles = 10;
  ConnectionTimeoutSeconds = 300;
  DataModificationBackupDelay = 5000;
  AuthenticatedClients().Clear();
  ClientQueues().Clear();
  PipelineModeClients().Clear();
}

}  // namespace Pelorin
