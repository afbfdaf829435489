/*
 * Pins the archive's byte layout: a 24-byte header, then directory entries of 256 bytes each, then
 * the data. Headers and entries are encoded from known values, checked at single byte offsets and
 * decoded again, so a mistake made alike in both directions still shows. The remaining tests cover
 * the name field's limits, the data's start and the progress marks.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/format.h"
#include "archive/progress.h"

namespace {

using archive::DirEntry;

TEST(ArchiveFormat, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  archive::ArchiveHeader h = archive::MakeHeader(0x01020304);
  // In two's complement -2 is FE FF FF FF, lowest byte first, which shows that the sign survives.
  h.DataSize = -2;
  archive::HeaderBytes b = archive::EncodeHeader(h);
  // The length is given because the magic is 11 characters and five zeros; without it the string
  // would end at the first zero.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("TAVRINMAS10\0\0\0\0\0", 16));
  EXPECT_EQ(b[16], 0x04);  // EntryCount, least significant byte first
  EXPECT_EQ(b[19], 0x01);
  EXPECT_EQ(b[20], 0xFE);  // DataSize -2
  EXPECT_EQ(b[23], 0xFF);
  archive::ArchiveHeader back = archive::DecodeHeader(b.data());
  EXPECT_EQ(back.EntryCount, 0x01020304u);
  EXPECT_EQ(back.DataSize, -2);
  EXPECT_EQ(back.Magic, h.Magic);
}

TEST(ArchiveFormat, EntryEncodesToExactly256BytesAndBack) {
  DirEntry e;
  e.Kind = 55;
  e.Offset = -1;
  e.Size = 0x7FFFFFFF;
  e.PackedSize = 8;
  e.Name = archive::MakeNameField("SKY.DDS");
  archive::EntryBytes b;
  // Filled with a value other than zero, so that a padding byte the encoder skips is seen.
  b.fill(0xAA);
  archive::EncodeEntry(e, b.data());
  EXPECT_EQ(b[0], 55);
  EXPECT_EQ(b[4], 0xFF);
  EXPECT_EQ(b[7], 0xFF);
  EXPECT_EQ(b[11], 0x7F);
  EXPECT_EQ(b[12], 8);
  EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 23), "SKY.DDS");
  EXPECT_EQ(b[23], 0);
  EXPECT_EQ(b[255], 0);  // the whole name field is written, padding included
  DirEntry back = archive::DecodeEntry(b.data());
  EXPECT_EQ(back.Kind, 55);
  EXPECT_EQ(back.Offset, -1);
  EXPECT_EQ(back.Size, 0x7FFFFFFF);
  EXPECT_EQ(back.PackedSize, 8);
  EXPECT_EQ(back.Name, e.Name);
}

TEST(ArchiveFormat, NameFieldUpperCasesOnlyAsciiLettersAndCutsAt236) {
  EXPECT_EQ(archive::NameText(DirEntry{0, 0, 0, 0, archive::MakeNameField("road_1.bmp")}),
            "ROAD_1.BMP");
  // 0xE9 (e acute) and other bytes stay as they are.
  EXPECT_EQ(archive::UpperCaseAscii("caf\xE9-z{}"), "CAF\xE9-Z{}");

  // Of the field's 240 bytes a name takes at most 236, so the last four stay zero.
  std::string longName(300, 'a');
  auto field = archive::MakeNameField(longName);
  EXPECT_EQ(std::string(field.begin(), field.begin() + 236), std::string(236, 'A'));
  for (size_t i = 236; i < 240; ++i)
    EXPECT_EQ(field[i], 0) << i;
}

TEST(ArchiveFormat, NameTextEndsAtTheFirstZeroOrTakesAll240Bytes) {
  DirEntry e;
  // A field with no zero in it must be read to its end and no further.
  e.Name.fill('X');
  EXPECT_EQ(archive::NameText(e), std::string(240, 'X'));
  e.Name[3] = 0;
  EXPECT_EQ(archive::NameText(e), "XXX");
  e.Name[0] = 0;
  EXPECT_EQ(archive::NameText(e), "");
}

TEST(ArchiveFormat, DataStartFollowsTheDirectory) {
  EXPECT_EQ(archive::DataStart(0), 24);
  // 24 + 5 * 256 = 1304.
  EXPECT_EQ(archive::DataStart(5), 1304);
  EXPECT_EQ(archive::DataStart(0xFFFFFFFF), 24 + 256 * 4294967295LL);  // no 32-bit wrap
}

TEST(ArchiveFormat, EveryTenthMarkIsAHash) {
  std::string row;
  // The index counts from 0, so the hashes fall at 9 and 19.
  for (size_t i = 0; i < 25; ++i)
    row += archive::ProgressMark(i);
  EXPECT_EQ(row, "*********#*********#*****");
}

}  // namespace
