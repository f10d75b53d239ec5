#include "backup/snapshot_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/date_time.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using testing_support::ScopedTimeZone;

constexpr std::int64_t kHour = 3600 * platform::kTicksPerSecond;
constexpr std::uint64_t kLocalKind = std::uint64_t{1} << 63;
constexpr std::uint64_t kUtcKind = std::uint64_t{1} << 62;
constexpr std::int64_t kTwoPow62 = std::int64_t{1} << 62;

// 2024-01-31 23:59:59 UTC.
constexpr std::int64_t kLastSecondOfJanuary2024 =
    platform::kUnixEpochTicks + 1'706'745'599LL * platform::kTicksPerSecond;

TEST(SnapshotDateTest, EncodesTheUtcInstantWithTheLocalKindBit) {
  const std::uint64_t value = EncodeSnapshotDate(kLastSecondOfJanuary2024);
  // Little-endian: 80 69 36 BB B8 22 DC 88.
  EXPECT_EQ(value, 0x88DC22B8BB366980ULL);
  EXPECT_EQ(EncodeSnapshotDate(-1), kLocalKind | static_cast<std::uint64_t>(kTwoPow62 - 1));
}

TEST(SnapshotDateTest, DecodesEachKindWithItsRangeChecks) {
  ScopedTimeZone zone("UTC+2:00");  // POSIX sign: two hours west of UTC
  const std::int64_t west = -2 * kHour;
  struct Case {
    const char* name;
    std::uint64_t value;
    std::optional<std::int64_t> local;
  };
  const Case cases[] = {
      {"local kind moves to this zone", kLocalKind | kLastSecondOfJanuary2024,
       kLastSecondOfJanuary2024 + west},
      {"unspecified kind is taken as it is", std::uint64_t{kLastSecondOfJanuary2024},
       kLastSecondOfJanuary2024},
      {"utc kind is taken as it is", kUtcKind | kLastSecondOfJanuary2024, kLastSecondOfJanuary2024},
      {"unspecified kind at the last tick", std::uint64_t{platform::kMaxTicks},
       platform::kMaxTicks},
      {"unspecified kind past the last tick", std::uint64_t{platform::kMaxTicks} + 1, std::nullopt},
      {"local kind past the last tick that the offset brings back",
       kLocalKind | static_cast<std::uint64_t>(platform::kMaxTicks + kHour),
       platform::kMaxTicks + kHour + west},
      {"local kind just before the year 1 gets a day added",
       kLocalKind | static_cast<std::uint64_t>(kTwoPow62 - 1), -1 + west + platform::kTicksPerDay},
      {"local kind far past the year 9999", kLocalKind | (kUtcKind - platform::kTicksPerDay * 2),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeSnapshotDate(c.value), c.local) << c.name;
  }
}

TEST(SnapshotDateTest, EastOfUtcPastTheLastTickIsBad) {
  ScopedTimeZone zone("UTC-3:00");  // three hours east
  EXPECT_EQ(DecodeSnapshotDate(kLocalKind | static_cast<std::uint64_t>(platform::kMaxTicks)),
            std::nullopt);
  EXPECT_EQ(DecodeSnapshotDate(kLocalKind | static_cast<std::uint64_t>(kTwoPow62 - 1)),
            std::optional<std::int64_t>(3 * kHour - 1));
}

TEST(SnapshotDateTest, UsesTheOffsetInForceAtTheInstant) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::int64_t july = kLastSecondOfJanuary2024 + 170LL * platform::kTicksPerDay;
  EXPECT_EQ(DecodeSnapshotDate(EncodeSnapshotDate(kLastSecondOfJanuary2024)),
            kLastSecondOfJanuary2024 + kHour);
  EXPECT_EQ(DecodeSnapshotDate(EncodeSnapshotDate(july)), july + 2 * kHour);
}

TEST(DateTimeTest, FormatsWithEnglishNamesAndAsciiDigits) {
  EXPECT_EQ(platform::FormatCompactStamp(kLastSecondOfJanuary2024), "20240131_235959");
  EXPECT_EQ(platform::FormatNumericDateTime(kLastSecondOfJanuary2024), "01/31/2024 23:59:59");
  EXPECT_EQ(platform::FormatLongDateTime(kLastSecondOfJanuary2024),
            "Wednesday, 31 January 2024 23:59");
  EXPECT_EQ(platform::FormatLongDateTime(0), "Monday, 01 January 0001 00:00");
  EXPECT_EQ(platform::FormatLongDateTime(platform::kMaxTicks), "Friday, 31 December 9999 23:59");
  EXPECT_EQ(platform::FormatNumericDateTime(platform::kUnixEpochTicks + 951782400LL * 10'000'000),
            "02/29/2000 00:00:00");
}

}  // namespace
}  // namespace Pelorin
