// What the connection loop and the batch executor need to know about a queued command line,
// read from its first word once: its kind for the grouped batch, whether it runs long, and
// whether it makes the connection run its queue at once.
//
// Thread-safety: pure functions over the caller's text.
#pragma once

#include <cstdint>
#include <string_view>

namespace Pelorin {

// The groups of a grouped batch, in the order they run.
enum class CommandKind : std::uint8_t { kString = 0, kList = 1, kHash = 2, kOther = 3 };
inline constexpr std::size_t kCommandKindCount = 4;

// "string", "list", "hash" or "other".
std::string_view CommandKindName(CommandKind kind);

struct CommandClass {
  CommandKind kind = CommandKind::kOther;
  // SAVE or KEYS: may run long, so the line must not run on a connection thread.
  bool long_running = false;
  // AUTH, PING, QUIT, PIPELINE or EXEC: queuing it makes the connection run its queue.
  bool runs_queue = false;
};

// The class of `line` from its first word (the trimmed line up to its first space character,
// upper-cased by invariant rules), upper-cased once for all three answers.
CommandClass ClassifyCommandLine(std::string_view line);

// ClassifyCommandLine(line).long_running, settled for most lines by their first byte alone: for
// a line that is run at once and needs nothing else of its class.
bool IsLongCommand(std::string_view line);

}  // namespace Pelorin
