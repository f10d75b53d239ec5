#include "backup/save_commands.h"

#include <exception>

#include "backup/backup_system.h"
#include "server/command_table.h"
#include "server/replies.h"

namespace Pelorin {

std::string HandleSaveCommand() {
  try {
    const SnapshotOutcome outcome = BackupData();
    if (outcome.kind == SnapshotOutcome::Kind::kFailed) {
      return "-ERR snapshot failed: " + outcome.failure + "\r\n";
    }
    return std::string(kOkReply);
  } catch (const std::exception& error) {
    return "-ERR save failed: " + std::string(error.what()) + "\r\n";
  } catch (...) {
    return "-ERR save failed: unknown error\r\n";
  }
}

std::string HandleBgSaveCommand() {
  PostBackup();
  return SimpleStringReply("Background saving started");
}

void InstallSaveCommands() {
  static constexpr CommandRow kRows[] = {
      {"SAVE", ArgumentForm::kNone, &IgnoringArgument<HandleSaveCommand>},
      {"BGSAVE", ArgumentForm::kNone, &IgnoringArgument<HandleBgSaveCommand>},
  };
  InstallCommandRows(kRows);
}

}  // namespace Pelorin
