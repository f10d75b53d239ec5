#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// One write(2) per call keeps a line whole: writes to a pipe of up to PIPE_BUF bytes are
// atomic, and for longer texts the loop finishes the same call before returning.
void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report to; the server goes on.
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void WriteLine(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  WriteAll(buffer);
}

void WriteText(std::string_view text) { WriteAll(text); }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace platform
