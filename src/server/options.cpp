#include "server/options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/integer_parser.h"
#include "platform/process_exit.h"
#include "platform/unicode_text.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// Walks the argument array. An option that takes a value looks at the next
// argument and consumes it only when it uses it; a missing or refused value
// leaves the next argument to be examined in its own right, so "-t -h" warns
// about the timeout and then shows the usage text.
class ArgumentWalk {
 public:
  explicit ArgumentWalk(const std::vector<std::string>& args) : args_(args) {}

  bool Done() const { return position_ >= args_.size(); }

  // The current argument, moving past it.
  const std::string& Take() { return args_[position_++]; }

  // The argument after the current one, if there is one; not consumed.
  std::optional<std::string_view> PeekValue() const {
    if (Done()) return std::nullopt;
    return std::string_view(args_[position_]);
  }

  // The next argument as an integer, or nothing when it is missing or does not
  // parse.
  std::optional<std::int32_t> PeekInteger() const {
    const std::optional<std::string_view> value = PeekValue();
    if (!value) return std::nullopt;
    return platform::ParseInt32(*value);
  }

  void ConsumeValue() { ++position_; }

 private:
  const std::vector<std::string>& args_;
  std::size_t position_ = 0;
};

// The next argument as an integer greater than 0, consumed when it is one.
std::optional<std::int32_t> TakePositiveInteger(ArgumentWalk& walk) {
  const std::optional<std::int32_t> value = walk.PeekInteger();
  if (!value || *value <= 0) return std::nullopt;
  walk.ConsumeValue();
  return value;
}

void ApplyPort(ArgumentWalk& walk) {
  const std::optional<std::int32_t> value = walk.PeekInteger();
  if (!value) {
    // The text names the compiled-in default, whatever an earlier option set.
    platform::WriteLine("Warning: Invalid port specified, using default port 6379");
    return;
  }
  walk.ConsumeValue();
  // Any integer is kept: the listener refuses a port it cannot open.
  Port = *value;
  platform::WriteLine("Server port set to: " + std::to_string(Port));
}

void ApplyBindAddress(ArgumentWalk& walk) {
  const std::optional<std::string_view> value = walk.PeekValue();
  if (!value) {
    platform::WriteLine("Warning: Bind address argument specified but no address provided");
    return;
  }
  walk.ConsumeValue();
  // Stored untested, also when it looks like an option; the listener refuses
  // what it cannot bind.
  BindAddress = std::string(*value);
  if (BindAddress == "0.0.0.0") {
    platform::WriteLine("Server will listen on all network interfaces");
  } else {
    platform::WriteLine("Server bind address set to: " + BindAddress);
  }
}

void ApplyPassword(ArgumentWalk& walk) {
  const std::optional<std::string_view> value = walk.PeekValue();
  if (!value) {
    platform::WriteLine("Warning: Password argument specified but no password provided");
    return;
  }
  walk.ConsumeValue();
  // The password itself is never printed.
  Password = std::string(*value);
  platform::WriteLine("Password authentication enabled");
}

void ApplyBackupInterval(ArgumentWalk& walk) {
  const std::optional<std::int32_t> value = TakePositiveInteger(walk);
  if (!value) {
    platform::WriteLine("Warning: Invalid backup interval specified, using default (" +
                        std::to_string(BackupIntervalMinutes) + " minutes)");
    return;
  }
  BackupIntervalMinutes = *value;
  platform::WriteLine("Backup interval set to: " + std::to_string(BackupIntervalMinutes) +
                      " minutes");
}

void ApplyMaxBackupFiles(ArgumentWalk& walk) {
  const std::optional<std::int32_t> value = TakePositiveInteger(walk);
  if (!value) {
    platform::WriteLine("Warning: Invalid maximum backup files specified, using default (" +
                        std::to_string(MaxBackupFiles) + ")");
    return;
  }
  MaxBackupFiles = *value;
  platform::WriteLine("Maximum backup files set to: " + std::to_string(MaxBackupFiles));
}

void ApplyTimeout(ArgumentWalk& walk) {
  const std::optional<std::int32_t> value = TakePositiveInteger(walk);
  if (!value) {
    platform::WriteLine("Warning: Invalid timeout specified, using default (" +
                        std::to_string(ConnectionTimeoutSeconds) + " seconds)");
    return;
  }
  ConnectionTimeoutSeconds = *value;
  platform::WriteLine("Connection timeout set to: " + std::to_string(ConnectionTimeoutSeconds) +
                      " seconds");
}

}  // namespace

RunMode ParseArguments(const std::vector<std::string>& args) {
  ArgumentWalk walk(args);
  while (!walk.Done()) {
    // Option words are matched whole after invariant lower-casing; there is no
    // "=" form, no grouping and no abbreviation. Anything else is ignored
    // without a message.
    const std::string word = platform::ToLowerInvariant(walk.Take());
    if (word == "--port" || word == "-p") {
      ApplyPort(walk);
    } else if (word == "--bind" || word == "-b") {
      ApplyBindAddress(walk);
    } else if (word == "--password" || word == "-pass") {
      ApplyPassword(walk);
    } else if (word == "--no-backup" || word == "-nb") {
      BackupEnabled = false;
      platform::WriteLine("Backups disabled");
    } else if (word == "--backup-interval" || word == "-bi") {
      ApplyBackupInterval(walk);
    } else if (word == "--max-backups" || word == "-mb") {
      ApplyMaxBackupFiles(walk);
    } else if (word == "--timeout" || word == "-t") {
      ApplyTimeout(walk);
    } else if (word == "--help" || word == "-h") {
      DisplayHelp();
      platform::ExitProcess(0);
    } else if (word == "--pipeline-test" || word == "-pt") {
      // The arguments after this one belong to the test client alone.
      platform::WriteLine("Running in pipeline test mode...");
      return RunMode::kPipelineTest;
    }
  }
  return RunMode::kServer;
}

}  // namespace Pelorin
