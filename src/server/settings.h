// The server's process-wide settings, fixed limits and per-connection maps.
//
// Thread-safety: the configurable settings are written only on the main thread during
// start-up (the option parser, and the backup start-up that may switch backups off), before
// any other thread exists; afterwards every thread reads them without a lock. The fixed values
// never change. The per-connection maps are safe for concurrent use by any number of threads;
// each entry is changed by single map operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/concurrent_flag_map.h"
#include "server/line_queue.h"

namespace Pelorin {

// The compiled-in defaults, written once here for the settings below and for
// ResetSettingsForTests.
namespace defaults {
inline constexpr std::int32_t kPort = 6379;
inline constexpr std::string_view kBindAddress = "127.0.0.1";
inline constexpr bool kBackupEnabled = true;
inline constexpr std::int32_t kBackupIntervalMinutes = 5;
inline constexpr std::int32_t kMaxBackupFiles = 10;
inline constexpr std::int32_t kConnectionTimeoutSeconds = 300;
inline constexpr std::int32_t kDataModificationBackupDelay = 5000;  // milliseconds
}  // namespace defaults

// Configurable settings.
inline std::int32_t Port = defaults::kPort;
inline std::string BindAddress{defaults::kBindAddress};
inline std::string Password;  // Empty: no authentication required.
inline bool BackupEnabled = defaults::kBackupEnabled;
inline std::int32_t BackupIntervalMinutes = defaults::kBackupIntervalMinutes;
inline std::int32_t MaxBackupFiles = defaults::kMaxBackupFiles;
inline std::int32_t ConnectionTimeoutSeconds = defaults::kConnectionTimeoutSeconds;

// Fixed values. `DataModificationBackupDelay` is a variable only so that tests can shorten it.
inline std::int32_t DataModificationBackupDelay = defaults::kDataModificationBackupDelay;
inline constexpr std::int32_t MaxBatchSize = 1000;  // command lines
inline constexpr std::int32_t BufferSize = 20480;   // bytes
inline constexpr std::string_view BackupDirectory = "backups";
inline constexpr std::string_view BackupFilePrefix = "pelorin_data";
inline constexpr std::string_view BackupFileExtension = ".pld";

// A connection's pending command lines, owned by its connection loop.
using ClientQueue = LineQueue;

// Per-connection state, keyed by client id; entries are removed when the connection ends.
// A connection keeps a handle to its own flags (concurrent_flag_map.h) to read them per line.
using ClientFlagMap = platform::ConcurrentFlagMap;
ClientFlagMap& AuthenticatedClients();
ClientFlagMap& PipelineModeClients();

// Puts every setting back to its default and empties the per-connection maps. For tests only.
void ResetSettingsForTests();

}  // namespace Pelorin
