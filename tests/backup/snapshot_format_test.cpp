#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/pelorin_data.h"
#include "backup/snapshot_date.h"
#include "backup/snapshot_reader.h"
#include "backup/snapshot_writer.h"
#include "platform/date_time.h"
#include "snapshot_test_files.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

class SnapshotFormatTest : public ::testing::Test {
 protected:
  std::string Write(const PelorinData& data) {
    WriteSnapshotFile(data, "snapshot");
    return ReadFileBytes("snapshot");
  }
  testing_support::ScopedWorkingDirectory directory_;
};

TEST_F(SnapshotFormatTest, OneStringKeyIsTwentyFourBytes) {
  PelorinData data;
  data.AddString("k", "v");
  const std::string file = Write(data);
  ASSERT_EQ(file.size(), 24u);
  std::uint64_t date = 0;
  for (int i = 7; i >= 0; --i) date = (date << 8) | static_cast<unsigned char>(file[i]);
  EXPECT_EQ(date, EncodeSnapshotDate(data.CreatedAt));
  EXPECT_EQ(date >> 62, 2u);  // local kind, stored as UTC
  EXPECT_NEAR(static_cast<double>(date & ((std::uint64_t{1} << 62) - 1)),
              static_cast<double>(platform::UtcNowTicks()), 600.0 * platform::kTicksPerSecond);
  EXPECT_EQ(file.substr(8), Bytes({1, 0, 0, 0, 1, 'k', 1, 'v', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SnapshotFormatTest, ListAndHashEntries) {
  PelorinData data;
  data.AddList("l", {"a", "b"});
  data.AddHash("h", {{"f", "x"}});
  EXPECT_EQ(Write(data).substr(8),
            Bytes({0, 0, 0, 0,                                         // no strings
                   1, 0, 0, 0, 1, 'l', 2, 0, 0, 0, 1, 'a', 1, 'b',     // list l = [a, b]
                   1, 0, 0, 0, 1, 'h', 1, 0, 0, 0, 1, 'f', 1, 'x'}));  // hash h {f: x}
}

TEST_F(SnapshotFormatTest, LengthPrefixesUseSevenBitGroups) {
  struct Case {
    std::size_t length;
    std::string prefix;
  };
  const Case cases[] = {{0, Bytes({0x00})},          {127, Bytes({0x7F})},
                        {128, Bytes({0x80, 0x01})},  {300, Bytes({0xAC, 0x02})},
                        {5000, Bytes({0x88, 0x27})}, {16384, Bytes({0x80, 0x80, 0x01})}};
  for (const Case& c : cases) {
    PelorinData data;
    const std::string value(c.length, 'x');
    data.AddString("k", value);
    const std::string file = Write(data);
    EXPECT_EQ(file.substr(14, c.prefix.size()), c.prefix) << c.length;
    EXPECT_EQ(file.size(), 14 + c.prefix.size() + c.length + 8) << c.length;
  }
}

TEST_F(SnapshotFormatTest, ReaderReturnsWhatTheWriterWrote) {
  PelorinData data;
  data.AddString("k", "v");
  const std::string long_text(SnapshotFileReader::kBufferSize * 2 + 100, 'z');  // spans buffers
  data.AddList("Größe", {"", "ünïcödé ✓", long_text});
  data.AddHash("h", {{"", ""}});
  const std::string file = Write(data);

  SnapshotFileReader in("snapshot");
  in.ReadCreationTime();
  EXPECT_EQ(in.ReadInt32(), 1);
  EXPECT_EQ(in.ReadText(), "k");
  EXPECT_EQ(in.ReadText(), "v");
  EXPECT_EQ(in.ReadInt32(), 1);
  EXPECT_EQ(in.ReadText(), "Größe");
  EXPECT_EQ(in.ReadInt32(), 3);
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadText(), "ünïcödé ✓");
  EXPECT_EQ(in.ReadText(), long_text);
  EXPECT_EQ(in.ReadInt32(), 1);
  EXPECT_EQ(in.ReadText(), "h");
  EXPECT_EQ(in.ReadInt32(), 1);
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.Offset(), file.size());
}

TEST_F(SnapshotFormatTest, StringsAcrossManyBlocksOfTheRecordComeBackInOrder) {
  // Enough entries to fill several of the record's blocks, with texts too large for a block
  // among them, in two parts.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40000; ++i) {
    entries.emplace_back("key:" + std::to_string(i), std::string(i % 7 == 0 ? 300 : 16, 'v'));
  }
  entries.emplace_back("large", std::string(3 << 20, 'L'));
  entries.emplace_back("after", "");
  entries.emplace_back("", std::string(70000, 'm'));
  PelorinData data;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 20000) data.StringParts.emplace_back();
    data.AddString(entries[i].first, entries[i].second);
  }
  EXPECT_EQ(data.StringCount(), entries.size());
  std::vector<std::pair<std::string, std::string>> visited;
  data.ForEachString([&visited](std::string_view key, std::string_view value) {
    visited.emplace_back(key, value);
  });
  EXPECT_TRUE(visited == entries);

  Write(data);
  SnapshotFileReader in("snapshot");
  in.ReadCreationTime();
  ASSERT_EQ(in.ReadInt32(), static_cast<std::int32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    ASSERT_EQ(in.ReadText(), key);
    ASSERT_EQ(in.ReadText(), value) << key;
  }
  EXPECT_EQ(in.ReadInt32(), 0);
  EXPECT_EQ(in.ReadInt32(), 0);
}

TEST_F(SnapshotFormatTest, ReaderRefusesMalformedTexts) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no prefix", ""},
      {"prefix cut off", Bytes({0x80})},
      {"text shorter than its length", Bytes({0x05, 'a', 'b'})},
      {"fifth prefix byte above 15", Bytes({0x80, 0x80, 0x80, 0x80, 0x10})},
      {"negative length", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"huge length, tiny file", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'})},
  };
  for (const Case& c : cases) {
    WriteFileBytes("text", c.bytes);
    SnapshotFileReader in("text");
    EXPECT_THROW(in.ReadText(), SnapshotFormatError) << c.name;
  }
}

TEST_F(SnapshotFormatTest, ReaderAcceptsTheLongestPrefixAndRepairsInvalidUtf8) {
  WriteFileBytes("text", Bytes({0x80, 0x80, 0x80, 0x80, 0x00,  // five-byte form of 0
                                0x04, 'a', 0xFF, 0xC3, 'b'}));
  SnapshotFileReader in("text");
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadText(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST_F(SnapshotFormatTest, ReaderTakesALengthPrefixCutByTheEndOfItsBuffer) {
  struct Case {
    std::string prefix;  // of the text that follows a filler
    std::string text;
  };
  const Case cases[] = {{Bytes({0x80, 0x80, 0x80, 0x80, 0x00}), ""},  // the longest form of 0
                        {Bytes({0xC8, 0x01}), std::string(200, 'y')}};
  for (const Case& c : cases) {
    // The buffer's end falls after `cut` bytes of the prefix.
    for (std::size_t cut = 1; cut < c.prefix.size(); ++cut) {
      const std::string filler(SnapshotFileReader::kBufferSize - cut - 3, 'x');  // 3-byte prefix
      WriteFileBytes("cut", testing_support::SnapshotBytes().Text(filler).str() + c.prefix +
                                c.text + Bytes({0x01, 'z'}));
      SnapshotFileReader in("cut");
      EXPECT_EQ(in.ReadText(), filler) << cut;
      EXPECT_EQ(in.ReadText(), c.text) << cut;
      EXPECT_EQ(in.ReadText(), "z") << cut;
    }
  }
}

TEST_F(SnapshotFormatTest, ReaderReportsTheEndOfTheFileAndMissingFiles) {
  WriteFileBytes("short", Bytes({1, 0, 0}));
  SnapshotFileReader in("short");
  try {
    in.ReadInt32();
    FAIL() << "read past the end";
  } catch (const SnapshotFormatError& error) {
    EXPECT_STREQ(error.what(), "Unexpected end of file at offset 3");
  }
  EXPECT_THROW(SnapshotFileReader("missing"), std::system_error);
}

TEST_F(SnapshotFormatTest, WriterReportsAnUncreatableFile) {
  PelorinData data;
  data.AddString("k", "v");
  EXPECT_THROW(WriteSnapshotFile(data, "no/such/dir/file"), std::system_error);
}

}  // namespace
}  // namespace Pelorin
