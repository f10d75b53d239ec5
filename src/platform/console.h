// The process's console: every report of the system is a plain line on standard output.
//
// Thread-safe: each line is written whole with one write and flushed at once, so lines of
// different threads never mix and a terminal or a pipe sees each line as soon as it is made.
#pragma once

#include <string_view>

namespace platform {

// Writes `line` followed by "\n".
void WriteLine(std::string_view line);

// Writes `text` as it is (no line break added), in one write. For multi-line blocks such as
// the banner, which must not be interleaved with other threads' lines.
void WriteText(std::string_view text);

// True when standard output is a terminal (colour escapes are written only then).
bool StandardOutputIsTerminal();

}  // namespace platform
