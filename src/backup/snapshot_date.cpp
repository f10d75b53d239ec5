#include "backup/snapshot_date.h"

#include "platform/date_time.h"

namespace Pelorin {
namespace {

constexpr std::uint64_t kLocalKindBit = std::uint64_t{1} << 63;
constexpr std::int64_t kTwoPow62 = std::int64_t{1} << 62;
constexpr std::uint64_t kTicksMask = (std::uint64_t{1} << 62) - 1;

}  // namespace

std::uint64_t EncodeSnapshotDate(std::int64_t utc_ticks) {
  const std::int64_t stored = utc_ticks < 0 ? utc_ticks + kTwoPow62 : utc_ticks;
  return (static_cast<std::uint64_t>(stored) & kTicksMask) | kLocalKindBit;
}

std::optional<std::int64_t> DecodeSnapshotDate(std::uint64_t value) {
  std::int64_t ticks = static_cast<std::int64_t>(value & kTicksMask);
  if ((value & kLocalKindBit) == 0) {
    if (ticks > platform::kMaxTicks) return std::nullopt;
    return ticks;
  }
  // Counts within a day below 2^62 stand for instants just before 0001-01-01 UTC, which a
  // zone east of UTC still shows as a date of the year 1.
  if (ticks > kTwoPow62 - platform::kTicksPerDay) ticks -= kTwoPow62;
  std::int64_t local = ticks + platform::LocalOffsetTicksAt(ticks);
  if (local < 0) local += platform::kTicksPerDay;
  // A local time still before the year 1 has no calendar date either.
  if (local < 0 || local > platform::kMaxTicks) return std::nullopt;
  return local;
}

}  // namespace Pelorin
