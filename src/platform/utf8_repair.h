// Lossy UTF-8 decoding of bytes from outside: every byte that starts no valid UTF-8 sequence
// becomes U+FFFD, the same rule as platform::DecodeUtf8.
//
// Pure functions, thread-safe.
#pragma once

#include <string>

namespace platform {

// Replaces, in place, each invalid byte of `text` by U+FFFD. Valid text (the usual case) is
// checked without being copied.
void RepairUtf8(std::string& text);

}  // namespace platform
