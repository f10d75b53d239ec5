// Small file-system helpers shared by the snapshot writer, loader and rotation.
//
// Thread-safety: stateless; may be called from any thread.
#pragma once

#include <string>

namespace platform {

// Whether `path` names a directory (symbolic links followed).
bool DirectoryExists(const std::string& path);

// Throws std::system_error for the errno value `error`, with `what` (which names the
// operation and the path) before the system's message.
[[noreturn]] void ThrowFileError(int error, const std::string& what);

}  // namespace platform
