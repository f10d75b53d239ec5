// The 64-bit date form at the start of every snapshot file.
//
// The low 62 bits hold a tick count (see platform/date_time.h); the top two bits give its kind:
// bit 63 set is a local time stored as its UTC instant, both clear a time of unspecified kind,
// bit 62 alone a UTC time. Writers always use the first kind.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace Pelorin {

// The form of the instant `utc_ticks`: bit 63 set, the tick count in the low 62 bits (a
// negative count stored plus 2^62).
std::uint64_t EncodeSnapshotDate(std::int64_t utc_ticks);

// The local tick count that the reader shows for `value`, or nothing when `value` names no
// date in the years 1 to 9999. A value of the first kind is moved to the reader's own zone by
// the offset in force at its instant; the other kinds are taken unchanged.
std::optional<std::int64_t> DecodeSnapshotDate(std::uint64_t value);

}  // namespace Pelorin
