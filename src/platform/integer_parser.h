// The one integer parser of the system, for option values, command arguments and the test
// client's options.
//
// Accepts a signed 32-bit decimal integer: optional white space (space, tab, line feed,
// vertical tab, form feed, carriage return) before and after, an optional leading "+" or "-",
// then ASCII digits only. No group separators, decimal point or hexadecimal; a value outside
// the 32-bit range does not parse. Pure function, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

std::optional<std::int32_t> ParseInt32(std::string_view text);

}  // namespace platform
