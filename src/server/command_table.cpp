#include "server/command_table.h"

#include "platform/mutex.h"
#include "server/hash_commands.h"
#include "server/list_commands.h"
#include "server/replies.h"
#include "server/string_commands.h"

namespace Pelorin {
namespace {

std::string HandleEchoCommand(std::string_view word) {
  if (word.empty()) return WrongArgumentsReply("echo");
  return SimpleStringReply(word);
}

constexpr CommandRow kCommands[] = {
    {"ECHO", ArgumentForm::kFirstArgument, &HandleEchoCommand},
    {"SET", ArgumentForm::kArgumentText, &HandleSetCommand},
    {"GET", ArgumentForm::kFirstArgument, &HandleGetCommand},
    {"DEL", ArgumentForm::kFirstArgument, &HandleDelCommand},
    {"TYPE", ArgumentForm::kFirstArgument, &HandleTypeCommand},
    {"KEYS", ArgumentForm::kFirstArgumentOrStar, &HandleKeysCommand},
    {"HSET", ArgumentForm::kArgumentText, &HandleHSetCommand},
    {"HGET", ArgumentForm::kArgumentText, &HandleHGetCommand},
    {"HDEL", ArgumentForm::kArgumentText, &HandleHDelCommand},
    {"HEXISTS", ArgumentForm::kArgumentText, &HandleHExistsCommand},
    {"HGETALL", ArgumentForm::kFirstArgument, &HandleHGetAllCommand},
    {"HMSET", ArgumentForm::kArgumentText, &HandleHMSetCommand},
    {"LPUSH", ArgumentForm::kArgumentText, &HandleLPushCommand},
    {"RPUSH", ArgumentForm::kArgumentText, &HandleRPushCommand},
    {"LPOP", ArgumentForm::kFirstArgument, &HandleLPopCommand},
    {"RPOP", ArgumentForm::kFirstArgument, &HandleRPopCommand},
    {"LLEN", ArgumentForm::kFirstArgument, &HandleLLengthCommand},
    {"LRANGE", ArgumentForm::kArgumentText, &HandleLRangeCommand},
    {"LINDEX", ArgumentForm::kArgumentText, &HandleLIndexCommand},
    {"LSET", ArgumentForm::kArgumentText, &HandleLSetCommand},
    {"LPOS", ArgumentForm::kArgumentText, &HandleLPosCommand},
    {"LTRIM", ArgumentForm::kArgumentText, &HandleLTrimCommand},
    {"LREM", ArgumentForm::kArgumentText, &HandleLRemCommand},
};

// The rows installed from outside the server core. Looked at only when the
// core table has no row, so the lock stays off the path of the core commands.
platform::Mutex installed_mutex;
std::span<const CommandRow> installed_rows ABSL_GUARDED_BY(installed_mutex);

const CommandRow* FindRow(std::span<const CommandRow> rows, std::string_view upper_word) {
  // A few dozen short words: a scan that mostly stops at the length test beats
  // hashing.
  for (const CommandRow& row : rows) {
    if (row.word == upper_word) return &row;
  }
  return nullptr;
}

}  // namespace

const CommandRow* FindCommand(std::string_view upper_word) {
  if (const CommandRow* row = FindRow(kCommands, upper_word)) return row;
  platform::ReaderLock lock(installed_mutex);
  return FindRow(installed_rows, upper_word);
}

void InstallCommandRows(std::span<const CommandRow> rows) {
  platform::WriterLock lock(installed_mutex);
  installed_rows = rows;
}

}  // namespace Pelorin
