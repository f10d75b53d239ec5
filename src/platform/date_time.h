// Dates and times as tick counts, with the local zone's offset and culture-independent
// formatting.
//
// A tick is 100 nanoseconds. Tick counts run from 0001-01-01 00:00:00 of the proleptic
// Gregorian calendar; 0 to kMaxTicks covers the years 1 to 9999. A "UTC tick count" names an
// instant; a "local tick count" is the same instant as the local wall clock shows it (UTC plus
// the zone's offset at that instant).
//
// Thread-safe: pure functions, except that the local offset follows the process's time-zone
// rules (read by the C library once; a test that changes TZ calls tzset()). Names of days and
// months are always English and digits always ASCII, whatever the locale.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// The Unix epoch, 1970-01-01 00:00:00, as a tick count.
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
// The last tick of 9999-12-31.
inline constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999;

// The current instant as a UTC tick count (wall clock, full tick resolution).
std::int64_t UtcNowTicks();

// The local zone's offset from UTC, in ticks, at the instant `utc_ticks`. Instants before
// 0001-01-01 use the offset of that day's first instant, instants after 9999-12-31 the offset
// of its last one.
std::int64_t LocalOffsetTicksAt(std::int64_t utc_ticks);

// `utc_ticks` as a local tick count.
inline std::int64_t ToLocalTicks(std::int64_t utc_ticks) {
  return utc_ticks + LocalOffsetTicksAt(utc_ticks);
}

// Calendar fields of a tick count in 0 to kMaxTicks.
struct CivilDateTime {
  int year;
  int month;        // 1 to 12
  int day;          // 1 to 31
  int hour;         // 0 to 23
  int minute;       // 0 to 59
  int second;       // 0 to 59
  int day_of_week;  // 0 = Sunday
};
CivilDateTime ToCivil(std::int64_t ticks);

// Formats of a tick count in 0 to kMaxTicks (the fields are the count's own; pass a local
// tick count for local time):
//   "yyyyMMdd_HHmmss"            20240131_235959
std::string FormatCompactStamp(std::int64_t ticks);
//   "MM/dd/yyyy HH:mm:ss"        01/31/2024 23:59:59
std::string FormatNumericDateTime(std::int64_t ticks);
//   "dddd, dd MMMM yyyy HH:mm"   Wednesday, 31 January 2024 23:59
std::string FormatLongDateTime(std::int64_t ticks);

}  // namespace platform
