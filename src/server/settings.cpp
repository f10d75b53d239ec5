#include "server/settings.h"

#include "platform/processor_count.h"

namespace Pelorin {

// Function-local statics: created on first use, before any connection can exist, and safe
// from the order in which translation units initialise.
ClientFlagMap& AuthenticatedClients() {
  static ClientFlagMap map(platform::UsableProcessorCount());
  return map;
}

ClientFlagMap& PipelineModeClients() {
  static ClientFlagMap map(platform::UsableProcessorCount());
  return map;
}

void ResetSettingsForTests() {
  Port = defaults::kPort;
  BindAddress = defaults::kBindAddress;
  Password.clear();
  BackupEnabled = defaults::kBackupEnabled;
  BackupIntervalMinutes = defaults::kBackupIntervalMinutes;
  MaxBackupFiles = defaults::kMaxBackupFiles;
  ConnectionTimeoutSeconds = defaults::kConnectionTimeoutSeconds;
  DataModificationBackupDelay = defaults::kDataModificationBackupDelay;
  AuthenticatedClients().Clear();
  PipelineModeClients().Clear();
}

}  // namespace Pelorin
