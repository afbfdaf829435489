/*
 * Checks the archive's binary layout entirely in memory, with no file opened. Headers and entries
 * are encoded and compared byte by byte before being decoded again, because a round trip alone
 * would miss a mistake made the same way in both directions. The name field, the arithmetic for
 * where data starts and the limits on directory size are then tried at their edges. Last, a
 * directory encoded here is fed back through callbacks to check how it is split into reads. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zra/format.h"

namespace {

using zra::DirEntry;

TEST(ArchiveFormat, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  zra::ArchiveHeader h = zra::MakeHeader(0x01020304);
  h.DataSize = -2;
  zra::HeaderBytes b = zra::EncodeHeader(h);
  // The explicit length of 16 keeps the five padding zeros in the comparison; a plain C string
  // would end at the first.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("TAVRINMAS10\0\0\0\0\0", 16));
  EXPECT_EQ(b[16], 0x04);  // EntryCount, least significant byte first
  EXPECT_EQ(b[19], 0x01);
  EXPECT_EQ(b[20], 0xFE);  // DataSize -2
  EXPECT_EQ(b[23], 0xFF);
  zra::ArchiveHeader back = zra::DecodeHeader(b.data());
  EXPECT_EQ(back.EntryCount, 0x01020304u);
  EXPECT_EQ(back.DataSize, -2);
  EXPECT_EQ(back.Magic, h.Magic);
}

// Four 4-byte fields at 0, 4, 8 and 12, then 240 bytes of name from 16, make 256. Each field gets
// a different value, so two swapped fields would show.
TEST(ArchiveFormat, EntryEncodesToExactly256BytesAndBack) {
  DirEntry e;
  e.Kind = 55;
  e.Offset = -1;
  e.Size = 0x7FFFFFFF;
  e.PackedSize = 8;
  e.Name = zra::MakeNameField("SKY.DDS");
  zra::EntryBytes b = zra::EncodeEntry(e);
  EXPECT_EQ(b[0], 55);
  EXPECT_EQ(b[4], 0xFF);
  EXPECT_EQ(b[7], 0xFF);
  EXPECT_EQ(b[11], 0x7F);
  EXPECT_EQ(b[12], 8);
  EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 23), "SKY.DDS");
  EXPECT_EQ(b[23], 0);
  EXPECT_EQ(b[255], 0);  // the whole name field is written, padding included
  DirEntry back = zra::DecodeEntry(b.data());
  EXPECT_EQ(back.Kind, 55);
  EXPECT_EQ(back.Offset, -1);
  EXPECT_EQ(back.Size, 0x7FFFFFFF);
  EXPECT_EQ(back.PackedSize, 8);
  EXPECT_EQ(back.Name, e.Name);
}

TEST(ArchiveFormat, NameFieldUpperCasesOnlyAsciiLettersAndCutsAt236) {
  EXPECT_EQ(zra::NameText(DirEntry{0, 0, 0, 0, zra::MakeNameField("road_1.bmp")}), "ROAD_1.BMP");
  // 0xE9 (e acute) and other bytes stay as they are.
  EXPECT_EQ(zra::UpperCaseAscii("caf\xE9-z{}"), "CAF\xE9-Z{}");

  // 300 letters are cut to 236, leaving the last 4 of the 240 bytes zero, so a name made this way
  // always has a terminator.
  std::string longName(300, 'a');
  auto field = zra::MakeNameField(longName);
  EXPECT_EQ(std::string(field.begin(), field.begin() + 236), std::string(236, 'A'));
  for (size_t i = 236; i < 240; ++i)
    EXPECT_EQ(field[i], 0) << i;
}

TEST(ArchiveFormat, NameTextEndsAtTheFirstZeroOrTakesAll240Bytes) {
  DirEntry e;
  e.Name.fill('X');
  EXPECT_EQ(zra::NameText(e), std::string(240, 'X'));
  // The X bytes after the zero stay in place and must be ignored.
  e.Name[3] = 0;
  EXPECT_EQ(zra::NameText(e), "XXX");
  e.Name[0] = 0;
  EXPECT_EQ(zra::NameText(e), "");
}

TEST(ArchiveFormat, DataStartFollowsTheDirectory) {
  EXPECT_EQ(zra::DataStart(0), 24);
  // 24 bytes of header plus 5 entries of 256: 24 + 1280 = 1304.
  EXPECT_EQ(zra::DataStart(5), 1304);
  EXPECT_EQ(zra::DataStart(0xFFFFFFFF), 24 + 256 * 4294967295LL);  // no 32-bit wrap
}

TEST(ArchiveFormat, TheDirectoryFitsTheRangeAndTheFile) {
  EXPECT_TRUE(zra::DirectoryFits(0));
  // 8388607 entries take 2147483392 bytes; one more makes exactly 2^31, which a signed 32-bit
  // value can't hold.
  EXPECT_TRUE(zra::DirectoryFits(INT32_MAX / 256));       // 2 GiB - 256 bytes of entries
  EXPECT_FALSE(zra::DirectoryFits(INT32_MAX / 256 + 1));  // past the signed 32-bit range
  EXPECT_FALSE(zra::DirectoryFits(0xFFFFFFFF));
  EXPECT_TRUE(zra::FileHoldsDirectory(0, 24));
  // Even an empty directory needs the whole 24-byte header.
  EXPECT_FALSE(zra::FileHoldsDirectory(0, 23));
  EXPECT_TRUE(zra::FileHoldsDirectory(2, 24 + 512));
  EXPECT_FALSE(zra::FileHoldsDirectory(2, 24 + 511));
}

// Entries come in order, read in blocks of at most kEntriesPerRead, the last one short.
TEST(ArchiveFormat, TheDirectoryIsReadInBoundedBlocks) {
  // Two full blocks and a remainder of 3, so both the full and the short read are exercised.
  const std::uint32_t count = 2 * zra::kEntriesPerRead + 3;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    DirEntry e;
    // The offset serves only as a serial number, to show later that entries arrive in order.
    e.Offset = static_cast<std::int32_t>(i);
    e.Name = zra::MakeNameField("E" + std::to_string(i));
    const zra::EntryBytes b = zra::EncodeEntry(e);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  std::size_t position = 0;
  std::vector<std::size_t> reads;
  std::vector<DirEntry> entries;
  zra::ReadDirectoryBlocks(
      count,
      [&](std::uint8_t* buffer, std::size_t length) {
        // Keeps the copy inside the source bytes should more be requested than the directory
        // holds.
        ASSERT_LE(position + length, bytes.size());
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), length, buffer);
        position += length;
        reads.push_back(length);
      },
      [&](const DirEntry& e) { entries.push_back(e); });
  const std::size_t block = zra::kEntriesPerRead * zra::kEntrySize;
  EXPECT_EQ(reads, (std::vector<std::size_t>{block, block, 3 * zra::kEntrySize}));
  ASSERT_EQ(entries.size(), count);
  for (std::uint32_t i = 0; i < count; i += 1000) {
    EXPECT_EQ(entries[i].Offset, static_cast<std::int32_t>(i));
    EXPECT_EQ(zra::NameText(entries[i]), "E" + std::to_string(i));
  }
  // With a count of zero neither callback may run, not even for a read of length zero.
  zra::ReadDirectoryBlocks(
      0, [&](std::uint8_t*, std::size_t) { ADD_FAILURE() << "nothing to read"; },
      [&](const DirEntry&) { ADD_FAILURE() << "no entry"; });
}

}  // namespace
