// End-to-end tests of ZraPack: run the real program on scratch folders and check the
// console transcript byte for byte, the exit status and the archive left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "target.h"
#include "transcript.h"

namespace {

using testing_support::Deflate;
using testing_support::Inflate;
using testing_support::IsWindowsTarget;
using testing_support::MaskAddress;
using testing_support::MatchesTranscript;
using testing_support::NativePath;
using testing_support::ParseArchive;
using testing_support::ParsedArchive;
using testing_support::ParsedEntry;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kBusy = testing_support::Banner("ZraPack") + "Busy...\r\n\r\n";
using testing_support::kDone;
const std::string kMagic("TAVRINMAS10\0\0\0\0\0", 16);
// zlib's level-9 stream of no input: header, one empty final block, Adler-32 of nothing.
const std::string kEmptyStream("\x78\xDA\x03\x00\x00\x00\x00\x01", 8);

std::string FileFailureReport(const std::string& message) {
  return testing_support::FailureReport("ZraPack", "EInOutError", message + ".");
}

// The row of progress marks for `count` files: '#' for every tenth.
std::string Marks(size_t count) {
  std::string marks;
  for (size_t i = 1; i <= count; ++i)
    marks += i % 10 == 0 ? '#' : '*';
  return marks;
}

uint32_t DataStart(size_t count) {
  return 24 + 256 * static_cast<uint32_t>(count);
}

// Bytes zlib can't shrink, so the stream comes out longer than its source.
std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(length, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry under `root`, as relative paths, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(e.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// One expected directory entry: the stored name (Windows-1252), the kind, and the
// source's bytes that its payload must inflate to.
struct Want {
  std::string name;
  int32_t kind;
  std::string content;
};

// Checks the directory against `want` in order, and that the payloads are level-9 zlib
// streams of their sources lying back to back from the start of the data area.
void ExpectEntries(const ParsedArchive& a, const std::vector<Want>& want) {
  EXPECT_EQ(a.magic, kMagic);
  ASSERT_EQ(a.count, want.size());
  int64_t next = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + " " + want[i].name);
    const ParsedEntry& e = a.entries[i];
    std::string field = want[i].name;
    field.resize(240, '\0');
    EXPECT_EQ(e.nameField, field);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.offset, next);
    EXPECT_EQ(e.size, static_cast<int32_t>(want[i].content.size()));
    next = int64_t{e.offset} + e.packedSize;
    std::string payload = a.Payload(i);
    if (e.packedSize == e.size) {
      // Equal sizes mean stored: only a source whose stream is as long as itself is.
      EXPECT_EQ(Deflate(want[i].content).size(), want[i].content.size());
      EXPECT_TRUE(payload == want[i].content) << "stored payload is not its source";
      continue;
    }
    EXPECT_EQ(payload.substr(0, 2), "\x78\xDA");
    EXPECT_TRUE(Inflate(payload) == want[i].content) << "payload does not inflate to its source";
  }
}

// As ExpectEntries, for an archive created afresh: the data area is exactly the payloads.
void ExpectComplete(const ParsedArchive& a, const std::vector<Want>& want) {
  ExpectEntries(a, want);
  int64_t sum = 0;
  for (const ParsedEntry& e : a.entries)
    sum += e.packedSize;
  EXPECT_EQ(a.dataSize, sum);
  EXPECT_EQ(static_cast<int64_t>(a.file.size()), int64_t{DataStart(a.count)} + a.dataSize);
}

class PackerTest : public ::testing::Test {
 protected:
  PackerTest() { testing_support::MakeDir(src_); }
  // An inherited LC_ALL would win over the one Pack passes.
  void SetUp() override { unsetenv("LC_ALL"); }

  // Runs ZraPack from the scratch root unless told otherwise. The C locale pins the
  // collation, so the order of names does not depend on the machine.
  RunResult Pack(const std::vector<std::string>& args) const { return PackIn(root_.path(), args); }
  RunResult PackIn(const std::string& cwd, const std::vector<std::string>& args) const {
    return testing_support::Run(ZRAPACK_BIN, args, cwd, std::nullopt, {"LC_ALL=C"});
  }

  // Writes each (file name, bytes) pair into the source folder.
  void PutSources(const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [name, bytes] : files)
      WriteFile(Src(name), bytes);
  }
  std::string Src(const std::string& name) const { return src_ + "/" + name; }
  std::string At(const std::string& name) const { return root_ / name; }

  TempDir root_;
  const std::string src_ = root_ / "src";
};

TEST_F(PackerTest, MissingOrEmptyArgumentsPrintUsage) {
  WriteFile(Src("a.bmp"), "x");
  const std::vector<std::vector<std::string>> rows = {
      {}, {"src"}, {"missing"}, {"", "out.zra"}, {"src", ""}, {"", ""}, {"", "/E"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Pack(args);
    EXPECT_TRUE(MatchesTranscript(r.out, "ZraPack", "usage.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Tree(root_.path()), (std::vector<std::string>{"src", "src/a.bmp"}));
  }
}

TEST_F(PackerTest, SourceFolderThatCannotBeEnteredTouchesNoArchive) {
  WriteFile(At("plain.bmp"), "not a folder");
  WriteFile(At("out.zra"), "old archive");
  const std::vector<std::vector<std::string>> rows = {
      {"missing", "out.zra"},
      {"plain.bmp", "out.zra"},
      {"missing", "/E"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Pack(args);
    EXPECT_EQ(r.out, kBusy + "\r\nDirectory does not exist.\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(At("out.zra")), "old archive");
    EXPECT_EQ(Tree(root_.path()), (std::vector<std::string>{"out.zra", "plain.bmp", "src"}));
  }
}

TEST_F(PackerTest, NothingToPackWritesAndDeletesNoArchive) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    bool decoys;      // fill the folder with entries that must not count
    bool oldArchive;  // an archive already stands at the archive path
  };
  const std::vector<Row> rows = {
      {"empty folder", {"src", "out.zra"}, false, false},
      {"empty folder, /E", {"src", "/E"}, false, false},
      {"only non-matching entries", {"src", "out.zra"}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir root;
    std::string src = root / "src";
    testing_support::MakeDir(src);
    if (row.decoys) {
      for (const char* name : {"x.bmp.bak", "xbmp", "x.jpeg", "readme.txt", "y.zra"}) {
        WriteFile(src + "/" + name, "decoy");
      }
      // Its alias X~1.BMP matches where short names do.
      if (!testing_support::ShortNamesMatchPatterns()) WriteFile(src + "/x.bmpx", "decoy");
      testing_support::MakeDir(src + "/folder.bmp");
      std::filesystem::create_symlink("nowhere", src + "/dangling.dds");
    }
    if (row.oldArchive) WriteFile(root / "out.zra", "old archive");
    std::vector<std::string> before = Tree(root.path());

    RunResult r = PackIn(root.path(), row.args);
    EXPECT_EQ(r.out, kBusy);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Tree(root.path()), before);
    if (row.oldArchive) {
      EXPECT_EQ(ReadFile(root / "out.zra"), "old archive");
    }
  }
}

TEST_F(PackerTest, GroupsStandInFixedOrderWithTheirKinds) {
  // Names run against the group order, so a plain sort of all names would show.
  std::vector<Want> want = {
      {"E.BMP", 18, SampleBytes(700, 1)},  {"D.ZMD", 17, SampleBytes(800, 2)},
      {"C.TGA", 20, SampleBytes(900, 3)},  {"A.MAG", 31, SampleBytes(1000, 4)},
      {"B.ANM", 31, SampleBytes(1100, 5)}, {"B.JPG", 22, SampleBytes(1200, 6)},
      {"A.DDS", 55, SampleBytes(1300, 7)}, {"F.DDS", 55, SampleBytes(1400, 8)},
  };
  // "*.anm" is searched before "*.mag"; the group is sorted as one list all the same.
  PutSources({{"e.bmp", want[0].content},
              {"d.zmd", want[1].content},
              {"c.tga", want[2].content},
              {"A.mag", want[3].content},
              {"B.anm", want[4].content},
              {"b.JPG", want[5].content},
              {"a.dds", want[6].content},
              {"F.DDS", want[7].content}});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "********\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ExpectComplete(ParseArchive(ReadFile(At("out.zra"))), want);
}

TEST_F(PackerTest, GroupIsSortedIgnoringCase) {
  // In the C locale names compare as their lower-case bytes: digits, then '_', then
  // letters, and a shorter stem before a longer one ('.' sorts before '0'). Windows'
  // CompareString in any locale puts punctuation such as '_' before the digits.
  PutSources({{"_z.bmp", "1"},
              {"B.bmp", "2"},
              {"a.bmp", "3"},
              {"C.bmp", "4"},
              {"a0.bmp", "5"},
              {"10.bmp", "6"},
              {"9.bmp", "7"}});
  std::vector<Want> want = {{"10.BMP", 18, "6"}, {"9.BMP", 18, "7"},  {"_Z.BMP", 18, "1"},
                            {"A.BMP", 18, "3"},  {"A0.BMP", 18, "5"}, {"B.BMP", 18, "2"},
                            {"C.BMP", 18, "4"}};
  if (IsWindowsTarget()) std::rotate(want.begin(), want.begin() + 2, want.begin() + 3);

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.status, 0);
  ExpectComplete(ParseArchive(ReadFile(At("out.zra"))), want);
}

TEST_F(PackerTest, NamesDifferingOnlyInCaseAreBothPacked) {
  // Both are stored as X.TGA; each source must still be read by its own name, and the
  // tie is broken by the names' bytes ('X' before 'x').
  PutSources({{"x.tga", "lower-case source"}, {"X.tga", "upper-case source"}});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "**\r\n" + kDone);
  EXPECT_EQ(r.status, 0);
  ExpectComplete(ParseArchive(ReadFile(At("out.zra"))),
                 {{"X.TGA", 20, "upper-case source"}, {"X.TGA", 20, "lower-case source"}});
}

TEST_F(PackerTest, OnlyRegularFilesAndLinksToThemCount) {
  WriteFile(At("outside.dat"), "reached through a link");
  PutSources({{".y.bmp", "hidden"}, {".bmp", "no stem"}});
  for (const char* name : {"x.bmpx", "x.bmp.bak", "xbmp", "x.jpeg"})
    WriteFile(Src(name), "decoy");
  testing_support::MakeDir(Src("x.bmp"));
  WriteFile(Src("x.bmp/inner.bmp"), "inside a subfolder");
  std::filesystem::create_symlink("../outside.dat", Src("link.bmp"));
  std::filesystem::create_symlink("nowhere", Src("gone.bmp"));
  std::filesystem::create_symlink("x.bmp", Src("folderlink.bmp"));
  if (testing_support::SeesPosixOnlyEntries()) {
    ASSERT_EQ(mkfifo(Src("pipe.bmp").c_str(), 0644), 0);
  }
  std::vector<Want> want = {{".BMP", 18, "no stem"},
                            {".Y.BMP", 18, "hidden"},
                            {"LINK.BMP", 18, "reached through a link"}};
  // Found through its alias X~1.BMP, and stored under its long name.
  if (testing_support::ShortNamesMatchPatterns()) want.push_back({"X.BMPX", 18, "decoy"});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + Marks(want.size()) + "\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ExpectComplete(ParseArchive(ReadFile(At("out.zra"))), want);
}

TEST_F(PackerTest, HeaderAndDataAreaAddUp) {
  // Three bitmaps and two DDS files: 5 entries, data area at 24 + 5 * 256 = 1304.
  std::vector<Want> want = {
      {"A.BMP", 18, ""},
      {"B.BMP", 18, "Z"},
      {"C.BMP", 18, SampleBytes(5000, 11)},
      {"D.DDS", 55, RandomBytes(70000, 12)},
      {"E.DDS", 55, SampleBytes(300000, 13)},
  };
  PutSources({{"a.bmp", want[0].content},
              {"b.bmp", want[1].content},
              {"c.bmp", want[2].content},
              {"d.dds", want[3].content},
              {"e.dds", want[4].content}});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "*****\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  ExpectComplete(a, want);
  EXPECT_EQ(a.count, 5u);
  EXPECT_EQ(a.file.size(), 1304u + static_cast<uint32_t>(a.dataSize));
  ASSERT_EQ(a.entries.size(), 5u);
  EXPECT_EQ(a.entries[0].size, 0);
  EXPECT_EQ(a.entries[0].packedSize, 8);
  EXPECT_EQ(a.Payload(0), kEmptyStream);
  EXPECT_GT(a.entries[3].packedSize, a.entries[3].size) << "random bytes must not shrink";
}

TEST_F(PackerTest, NamesAreStoredInWindows1252UpperCasingOnlyAToZ) {
  const std::string e9 = "\xC3\xA9";  // é in UTF-8
  std::string longUtf8;
  for (int i = 0; i < 120; ++i)
    longUtf8 += e9;
  struct Name {
    std::string onDisk;  // UTF-8
    std::string stored;  // Windows-1252
  };
  const std::vector<Name> names = {
      {"road.bmp", "ROAD.BMP"},
      {"Mixed_Case-1.Bmp", "MIXED_CASE-1.BMP"},
      {"caf" + e9 + ".bmp", "CAF\xE9.BMP"},  // é is kept, not made É
      {"\xC3\xA4"
       "rger.bmp",
       "\xE4"
       "RGER.BMP"},  // ä
      {"\xE2\x82\xAC"
       "uro.bmp",
       "\x80"
       "URO.BMP"},  // € has its own byte
      {"\xC5\x93"
       "uvre.bmp",
       "\x9C"
       "UVRE.BMP"},  // œ, beyond Latin-1
      {"\xCE\xA9"
       "mega.bmp",
       "?MEGA.BMP"},                  // Ω is not in Windows-1252
      {"\xE6\x97\xA5.bmp", "?.BMP"},  // a three-byte character
      {"\xF0\x9F\x98\x80"
       "x.bmp",
       "?X.BMP"},  // a four-byte character
      {"\xFF"
       "bad.bmp",
       "\xFF"
       "BAD.BMP"},                                                       // not UTF-8: kept as it is
      {std::string(232, 'm') + ".bmp", std::string(232, 'M') + ".BMP"},  // 236: no cut
      // 244 bytes on disk but 124 once converted, so the cut comes after conversion.
      {longUtf8 + ".bmp", std::string(120, '\xE9') + ".BMP"},
  };
  std::map<std::string, Want> byStored;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].onDisk[0] == '\xFF' && !testing_support::SeesPosixOnlyEntries()) continue;
    std::string content = "source " + std::to_string(i);
    WriteFile(Src(names[i].onDisk), content);
    byStored[names[i].stored] = {names[i].stored, 18, content};
  }

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + Marks(byStored.size()) + "\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Non-ASCII names have no defined order in the C locale; check the order the archive
  // has, after making sure it holds exactly the expected names.
  ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  std::vector<std::string> stored, expected;
  for (const ParsedEntry& e : a.entries)
    stored.push_back(e.Name());
  for (const auto& [name, w] : byStored)
    expected.push_back(name);
  std::vector<std::string> sortedStored = stored;
  std::sort(sortedStored.begin(), sortedStored.end());
  ASSERT_EQ(sortedStored, expected);
  std::vector<Want> want;
  for (const std::string& name : stored)
    want.push_back(byStored[name]);
  ExpectComplete(a, want);
}

// Equal sizes mean "stored" to every reader, so a source whose stream is exactly as long
// as itself is stored as its own bytes; its neighbours, a byte either way, stay streams.
TEST_F(PackerTest, SourceWhoseStreamIsAsLongAsItselfIsStoredAndComesBack) {
  const std::string same = testing_support::ContentWithStreamLonger(0, 134000, 1);
  const std::string shorter = testing_support::ContentWithStreamLonger(-1, 134000, 2);
  const std::string longer = testing_support::ContentWithStreamLonger(1, 5000, 3);
  PutSources({{"a.jpg", shorter}, {"b.jpg", same}, {"c.jpg", longer}});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "***\r\n" + kDone);
  EXPECT_EQ(r.status, 0);
  const ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  ExpectComplete(a, {{"A.JPG", 22, shorter}, {"B.JPG", 22, same}, {"C.JPG", 22, longer}});
  const int32_t length = static_cast<int32_t>(same.size());
  EXPECT_EQ(a.entries[1].size, length);
  EXPECT_EQ(a.entries[1].packedSize, length);
  EXPECT_NE(a.entries[0].packedSize, a.entries[0].size);
  EXPECT_NE(a.entries[2].packedSize, a.entries[2].size);

  RunResult list = testing_support::Run(ZRAUNPACK_BIN, {"out.zra", "/L"}, root_.path());
  char line[128];
  std::snprintf(line, sizeof line, "\r\n%-32s %8d %8d %8d %-2d\r\n", "B.JPG",
                static_cast<int>(DataStart(3)) + a.entries[1].offset, length, length, 22);
  EXPECT_NE(list.out.find(line), std::string::npos) << list.out;

  RunResult extract = testing_support::Run(ZRAUNPACK_BIN, {"out.zra", "out"}, root_.path());
  EXPECT_EQ(extract.status, 0) << extract.out << extract.err;
  EXPECT_TRUE(ReadFile(At("out/A.JPG")) == shorter);
  EXPECT_TRUE(ReadFile(At("out/B.JPG")) == same);
  EXPECT_TRUE(ReadFile(At("out/C.JPG")) == longer);
}

TEST_F(PackerTest, NameLongerThan236BytesIsCutAndThenNotFound) {
  // The stored name is cut to 236 bytes and names no file, so the data phase fails when
  // it reaches that entry, after the one before it got its mark.
  PutSources({{"a.bmp", "first"}, {std::string(236, 'n') + ".bmp", "second"}});

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "*");
  EXPECT_EQ(MaskAddress(r.err), FileFailureReport("File not found"));
  EXPECT_EQ(r.status, 1);
  ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  ASSERT_EQ(a.count, 2u);
  EXPECT_EQ(a.entries[0].Name(), "A.BMP");
  EXPECT_EQ(a.entries[1].nameField, std::string(236, 'N') + std::string(4, '\0'));
  EXPECT_EQ(a.entries[1].kind, 18);
}

TEST_F(PackerTest, ProgressRowMarksEveryTenthFileAcrossGroups) {
  // 9 bitmaps, 3 Targa and 13 JPEG files: the 10th and 20th files lie in later groups.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<Want> want;
  auto add = [&](const std::string& ext, const std::string& storedExt, int32_t kind, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string number = std::to_string(10 + i);
      const std::string content = "content of f" + number + ext;
      files.push_back({"f" + number + ext, content});
      want.push_back({"F" + number + storedExt, kind, content});
    }
  };
  add(".bmp", ".BMP", 18, 9);
  add(".tga", ".TGA", 20, 3);
  add(".jpg", ".JPG", 22, 13);
  PutSources(files);

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "*********#*********#*****\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ExpectComplete(ParseArchive(ReadFile(At("out.zra"))), want);
}

TEST_F(PackerTest, PackingTwiceGivesIdenticalBytesAndReplacesTheOldFile) {
  PutSources({{"road.bmp", SampleBytes(4000, 21)},
              {"car.zmd", SampleBytes(3000, 22)},
              {"sky.dds", SampleBytes(9000, 23)}});
  // A writable old archive is deleted first, so none of its longer content survives.
  WriteFile(At("out.zra"), SampleBytes(100000, 24));

  ASSERT_EQ(Pack({"src", "out.zra"}).status, 0);
  std::string first = ReadFile(At("out.zra"));
  ExpectComplete(ParseArchive(first), {{"ROAD.BMP", 18, SampleBytes(4000, 21)},
                                       {"CAR.ZMD", 17, SampleBytes(3000, 22)},
                                       {"SKY.DDS", 55, SampleBytes(9000, 23)}});

  ASSERT_EQ(Pack({"src", "out.zra"}).status, 0);
  EXPECT_TRUE(ReadFile(At("out.zra")) == first) << "second run over the same path differs";
  ASSERT_EQ(Pack({"src", "other.zra"}).status, 0);
  EXPECT_TRUE(ReadFile(At("other.zra")) == first) << "run to another path differs";
}

TEST_F(PackerTest, ArchivePathIsSettledAtStartOrNamedAfterTheFolder) {
  struct Row {
    std::vector<std::string> args;
    std::string archive;  // where the archive must land, relative to the scratch root
    std::string folder = "textures";
  };
  TempDir root;
  const std::string r = root.path();
  // Paths as the programs' own platform writes them: '/' or '\\', and a drive on Windows.
  const std::string d = testing_support::Delimiter();
  const std::string native = NativePath(r);
  const std::vector<Row> rows = {
      // A relative /E path is opened only after the source folder became current.
      {{"textures", "/E"}, "textures/textures.ZRA"},
      {{"textures" + d, "/e"}, "textures/textures.ZRA"},
      {{"Textures", "/E"}, "Textures/Textures.ZRA", "Textures"},
      {{native + d + "textures" + d, "/E"}, "textures.ZRA"},
      {{native + d + "textures", "/e"}, "textures.ZRA"},
      // Any other archive path is made absolute against the starting folder, lexically.
      {{"textures", "out.zra"}, "out.zra"},
      {{"textures", "textures" + d + "in.zra"}, "textures/in.zra"},
      {{"textures", "." + d + "nosuch" + d + ".." + d + "out.zra", "ignored"}, "out.zra"},
      {{"textures", native + d + "abs.zra"}, "abs.zra"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::filesystem::remove_all(r);
    testing_support::MakeDir(r);
    const std::string& folder = row.folder;
    testing_support::MakeDir(root / folder);
    WriteFile(root / (folder + "/road.bmp"), "road");

    RunResult result = PackIn(r, row.args);
    EXPECT_EQ(result.out, kBusy + "*\r\n" + kDone);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> tree = {folder, folder + "/road.bmp", row.archive};
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(Tree(r), tree);
    if (testing_support::IsRegularFile(root / row.archive)) {
      ExpectComplete(ParseArchive(ReadFile(root / row.archive)), {{"ROAD.BMP", 18, "road"}});
    }
  }
}

TEST_F(PackerTest, ReadOnlyArchiveIsReusedWithoutTruncation) {
  PutSources({{"a.bmp", SampleBytes(3000, 31)}, {"b.bmp", SampleBytes(2500, 32)}});
  // Longer than the new archive, so its tail must survive and count in DataSize.
  const std::string old = SampleBytes(100000, 33);
  WriteFile(At("out.zra"), old);
  ASSERT_EQ(chmod(At("out.zra").c_str(), 0444), 0);

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "File access denied\r\n**\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Making it writable again adds the owner write bit only.
  EXPECT_EQ(Mode(At("out.zra")), 0644u);

  ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  ExpectEntries(a, {{"A.BMP", 18, SampleBytes(3000, 31)}, {"B.BMP", 18, SampleBytes(2500, 32)}});
  ASSERT_EQ(a.file.size(), old.size());
  EXPECT_EQ(a.dataSize, static_cast<int32_t>(old.size() - DataStart(2)));
  ASSERT_EQ(a.entries.size(), 2u);
  size_t end = DataStart(2) + static_cast<size_t>(a.entries[1].offset + a.entries[1].packedSize);
  EXPECT_TRUE(a.file.substr(end) == old.substr(end)) << "old tail changed";
}

TEST_F(PackerTest, ArchiveInMissingFolderFailsBeforeAnyMark) {
  PutSources({{"a.bmp", "a"}});

  RunResult r = Pack({"src", "nodir/out.zra"});
  // The first header write reports and carries on; opening for the data phase fails.
  EXPECT_EQ(r.out, kBusy + "Invalid filename\r\n");
  EXPECT_EQ(MaskAddress(r.err), FileFailureReport("Invalid filename"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Tree(root_.path()), (std::vector<std::string>{"src", "src/a.bmp"}));
}

TEST_F(PackerTest, ReadOnlySourceEndsTheRunWithPlaceholderDirectory) {
  PutSources({{"a.bmp", SampleBytes(3000, 41)}, {"b.bmp", "read-only"}});
  testing_support::MakeReadOnly(Src("b.bmp"));

  RunResult r = Pack({"src", "out.zra"});
  EXPECT_EQ(r.out, kBusy + "*");
  EXPECT_EQ(MaskAddress(r.err), FileFailureReport("File access denied"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(Src("b.bmp")), "read-only");

  // Header and directory are still the placeholders; the first payload is in place.
  ParsedArchive a = ParseArchive(ReadFile(At("out.zra")));
  EXPECT_EQ(a.magic, kMagic);
  ASSERT_EQ(a.count, 2u);
  EXPECT_EQ(a.dataSize, 0);
  const char* names[] = {"A.BMP", "B.BMP"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(a.entries[i].Name(), names[i]);
    EXPECT_EQ(a.entries[i].kind, 18);
    EXPECT_EQ(a.entries[i].offset, 0);
    EXPECT_EQ(a.entries[i].size, 0);
    EXPECT_EQ(a.entries[i].packedSize, 0);
  }
  ASSERT_GT(a.file.size(), DataStart(2));
  EXPECT_TRUE(Inflate(a.file.substr(DataStart(2))) == SampleBytes(3000, 41));
}

}  // namespace
