#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "backup/pelorin_data.h"
#include "backup/snapshot_date.h"
#include "backup/snapshot_reader.h"
#include "backup/snapshot_writer.h"
#include "platform/date_time.h"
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
  const std::string long_text(10000, 'z');  // spans several read buffers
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
