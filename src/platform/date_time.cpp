/*
 * Turns clock readings into 100-nanosecond tick counts, and tick counts into calendar fields and
 * text. Each formatter passes its ticks through ToCivil and appends zero-padded digits, so the
 * text shows the count as given, with no zone offset applied. The C library supplies only the
 * current time and the local offset; the calendar itself is integer arithmetic.
 */
#include "platform/date_time.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace platform {
namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = kUnixEpochTicks / kTicksPerDay;

// Indexed by day_of_week, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Floor division for a positive divisor.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  // C++ division truncates toward zero, so a negative remainder means the quotient is one too
  // high: -1 / 7 gives 0, lowered here to -1.
  if (value % divisor < 0) --quotient;
  return quotient;
}

// Pads with zeros up to `width` but never cuts a longer number: 7 at width 2 gives 07, while 2024
// would stay 2024. A negative value prints as 0.
void AppendDigits(std::string& out, int value, int width) {
  char digits[12];
  int count = 0;
  unsigned magnitude = static_cast<unsigned>(value < 0 ? 0 : value);
  do {
    // Digits come out lowest first, so they are buffered and then appended in reverse.
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

std::int64_t UtcNowTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochTicks + static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond +
         now.tv_nsec / 100;
}

std::int64_t LocalOffsetTicksAt(std::int64_t utc_ticks) {
  const std::int64_t clamped = std::clamp<std::int64_t>(utc_ticks, 0, kMaxTicks);
  // Rounding down puts an instant half a second before 1970 in second -1, not 0.
  const time_t seconds = static_cast<time_t>(FloorDiv(clamped - kUnixEpochTicks, kTicksPerSecond));
  tm fields{};
  // When the C library cannot convert the instant, local time falls back to UTC.
  if (::localtime_r(&seconds, &fields) == nullptr) return 0;
  return static_cast<std::int64_t>(fields.tm_gmtoff) * kTicksPerSecond;
}

CivilDateTime ToCivil(std::int64_t ticks) {
  const std::int64_t days = FloorDiv(ticks, kTicksPerDay);
  const std::int64_t seconds_of_day = (ticks - days * kTicksPerDay) / kTicksPerSecond;

  // Civil date from a day count (Gregorian 400-year eras, March-based years).
  const std::int64_t z = days - kUnixEpochDays + 719468;
  // Day 0 of z is 0000-03-01, which puts the leap day last in each counted year. For 2024-01-31, z
  // is 739221, giving era 5 and day_of_era 8736.
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t day_of_era = z - era * 146097;
  // Leap days are taken out before dividing by 365: (8736 - 5) / 365 is 23.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March span 153 days. Here day_of_year 336 gives shifted_month 10, then day 31
  // and month 1; January and February belong to the preceding March-based year, so the year
  // becomes 2023 + 1.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  CivilDateTime civil{};
  civil.year = static_cast<int>(year);
  civil.month = static_cast<int>(month);
  civil.day = static_cast<int>(day);
  civil.hour = static_cast<int>(seconds_of_day / 3600);
  civil.minute = static_cast<int>(seconds_of_day / 60 % 60);
  civil.second = static_cast<int>(seconds_of_day % 60);
  // 0001-01-01 was a Monday.
  civil.day_of_week = static_cast<int>((days % 7 + 7 + 1) % 7);
  return civil;
}

std::string FormatCompactStamp(std::int64_t ticks) {
  const CivilDateTime c = ToCivil(ticks);
  std::string out;
  out.reserve(15);
  AppendDigits(out, c.year, 4);
  AppendDigits(out, c.month, 2);
  AppendDigits(out, c.day, 2);
  out.push_back('_');
  AppendDigits(out, c.hour, 2);
  AppendDigits(out, c.minute, 2);
  AppendDigits(out, c.second, 2);
  return out;
}

std::string FormatNumericDateTime(std::int64_t ticks) {
  const CivilDateTime c = ToCivil(ticks);
  std::string out;
  out.reserve(19);
  AppendDigits(out, c.month, 2);
  out.push_back('/');
  AppendDigits(out, c.day, 2);
  out.push_back('/');
  AppendDigits(out, c.year, 4);
  out.push_back(' ');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  return out;
}

std::string FormatLongDateTime(std::int64_t ticks) {
  const CivilDateTime c = ToCivil(ticks);
  std::string out;
  out.append(kDayNames[static_cast<std::size_t>(c.day_of_week)]);
  out.append(", ");
  AppendDigits(out, c.day, 2);
  out.push_back(' ');
  // Months count from 1, the name table from 0.
  out.append(kMonthNames[static_cast<std::size_t>(c.month - 1)]);
  out.push_back(' ');
  AppendDigits(out, c.year, 4);
  out.push_back(' ');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  return out;
}

}  // namespace platform
