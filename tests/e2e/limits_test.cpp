// The programs at the edges of what they can hold: sources at and past the format's
// 2 GiB range, a folder of 100,000 files, names at the system's length limit and names
// that are not UTF-8, and entries that claim 2 GiB in a tiny archive. Each case checks
// its defined outcome and bounds the program's peak resident size, which it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "target.h"
#include "transcript.h"

namespace {

using namespace testing_support;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr long kMiB = 1024;  // in KiB, the unit of the peak resident size

// This test process's resident size in KiB.
long OwnResidentKib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bounds the run's peak resident size and prints it. A child's peak counts the copy of
// this process it began as, so the bound is on what the program may add to that. Under
// the sanitizers, shadow memory and the quarantine of freed blocks make every program
// several times larger; there the bound only tells megabytes from gigabytes.
void ExpectPeakBelow(const RunResult& r, long plainMiB, long sanitizedMiB,
                     const std::string& what) {
  const long own = OwnResidentKib();
  const long bound = (kSanitized ? sanitizedMiB : plainMiB) * kMiB;
  std::printf("peak resident size, %s: %.1f MiB (bound %ld MiB over the test's %.1f MiB)\n",
              what.c_str(), static_cast<double>(r.peakRssKib) / kMiB, bound / kMiB,
              static_cast<double>(own) / kMiB);
  EXPECT_GT(r.peakRssKib, 0) << what;
  EXPECT_LT(r.peakRssKib, own + bound) << what << ", in KiB";
}

// The format's limits, the system's limits on names, and the programs' own resident
// size. The few that are Linux's alone skip themselves against the Windows programs.
class Limits : public ::testing::Test {};

// Compares long transcripts without printing them whole.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
    ++at;
  return ::testing::AssertionFailure()
         << "lengths " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": \"" << actual.substr(at, 60) << "\" instead of \"" << expected.substr(at, 60)
         << "\"";
}

const std::string kPackBusy = testing_support::Banner("ZraPack") + "Busy...\r\n\r\n";
const std::string kUnpackBanner = testing_support::Banner("ZraUnpack");
using testing_support::kDone;

std::string Masked(const std::string& err) {
  return testing_support::MaskAddress(err);
}

std::string Report(const std::string& module, const std::string& message) {
  return testing_support::FailureReport(module, "EInOutError", message);
}

RunResult Pack(const TempDir& d, int processors = 0) {
  return Run(ZRAPACK_BIN, {"src", "out.zra"}, d.path(), std::nullopt, {"LC_ALL=C"}, processors);
}

RunResult Unpack(const TempDir& d, const std::vector<std::string>& args) {
  return Run(ZRAUNPACK_BIN, args, d.path(), std::nullopt, {"LC_ALL=C"});
}

void MakeSparse(const std::string& path, off_t length) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, length), 0) << path;
  close(fd);
}

// Inflates `stream` a block at a time. Returns the length of its content, or -1 when
// the stream is unsound or holds any byte other than zero.
long long ZeroContentLength(const std::string& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -1;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<unsigned char> block(1 << 20);
  long long total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = block.data();
    z.avail_out = static_cast<uInt>(block.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = block.size() - z.avail_out;
    for (size_t i = 0; i < produced; ++i) {
      if (block[i] != 0) rc = Z_DATA_ERROR;
    }
    total += static_cast<long long>(produced);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? total : -1;
}

// ---------------------------------------------------------------------------------------
// Sources at the format's range

// The largest source an entry can describe is read whole and packed. (About 15 s on one
// processor, nearly all of it zlib at level 9 over 2 GiB; the source is a hole and takes
// no disk.)
TEST_F(Limits, SourceOf2GiBMinusOneIsPacked) {
  TempDir d;
  MakeDir(d / "src");
  MakeSparse(d / "src/huge.dds", off_t{INT32_MAX});

  RunResult r = Pack(d);

  EXPECT_EQ(r.out, kPackBusy + "*\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ParsedArchive a = ParseArchive(ReadFile(d / "out.zra"));
  ASSERT_EQ(a.count, 1u);
  EXPECT_EQ(a.entries[0].Name(), "HUGE.DDS");
  EXPECT_EQ(a.entries[0].size, INT32_MAX);
  EXPECT_EQ(a.dataSize, a.entries[0].packedSize);
  EXPECT_EQ(ZeroContentLength(a.Payload(0)), INT32_MAX);
  // The source is held whole, as designed, and nothing else of its size.
  ExpectPeakBelow(r, 2048 + 256, 2048 + 768, "packing a 2 GiB - 1 source");
}

// One byte more is past the format: refused as too large to load, after the marks before
// it, without reading it.
TEST_F(Limits, SourceOf2GiBIsRefusedUnread) {
  TempDir d;
  MakeDir(d / "src");
  const std::string first = SampleBytes(5000, 1);
  WriteFile(d / "src/a.bmp", first);
  MakeSparse(d / "src/z.dds", off_t{1} << 31);

  RunResult r = Pack(d);

  EXPECT_EQ(r.out, kPackBusy + "*" +
                       "Failed to allocate the needed memory for this operation. \r\n"
                       "Attempt at loading the image has been cancelled\r\n" +
                       kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);  // the archive is incomplete
  ParsedArchive a = ParseArchive(ReadFile(d / "out.zra"));
  ASSERT_EQ(a.count, 2u);
  EXPECT_EQ(a.entries[0].size, 5000);
  EXPECT_EQ(Inflate(a.Payload(0)), first);
  EXPECT_EQ(a.entries[1].Name(), "Z.DDS");
  EXPECT_EQ(a.entries[1].offset, 0);
  EXPECT_EQ(a.entries[1].size, 0);
  EXPECT_EQ(a.entries[1].packedSize, 0);
  ExpectPeakBelow(r, 256, 1536, "refusing a 2 GiB source");
}

// ---------------------------------------------------------------------------------------
// Many files

const char* const kKinds[] = {"bmp", "zmd", "tga", "anm", "mag", "jpg", "dds"};

std::string ManyName(unsigned i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%06u.%s", i, kKinds[i % 7]);
  return name;
}

std::string ManyContent(unsigned i) {
  return std::string(i % 13, static_cast<char>('a' + i % 26));
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// 100,000 files of up to 12 bytes: packed, listed and extracted back in bounded memory.
// (About 10 s in all on two processors, most of it making and removing the files.)
TEST_F(Limits, HundredThousandFilesPackListAndExtract) {
  // Wine spends milliseconds on each file the programs open, minutes for all of these.
  if (IsWindowsTarget()) GTEST_SKIP() << "too slow under Wine";
  constexpr unsigned kCount = 100000;
  TempDir d;
  MakeDir(d / "src");
  for (unsigned i = 0; i < kCount; ++i) {
    const std::string path = d / ("src/" + ManyName(i));
    const std::string content = ManyContent(i);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  std::string marks;
  for (unsigned i = 1; i <= kCount; ++i)
    marks += i % 10 == 0 ? '#' : '*';

  RunResult pack = Pack(d);
  EXPECT_TRUE(SameText(pack.out, kPackBusy + marks + "\r\n" + kDone));
  EXPECT_EQ(pack.err, "");
  ASSERT_EQ(pack.status, 0);
  ExpectPeakBelow(pack, 256, 2048, "packing 100,000 files");
  // Only the header is read here, so that this process stays small for the next runs;
  // the names are checked by the extraction.
  std::string header(24, '\0');
  FILE* f = std::fopen((d / "out.zra").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(header.data(), 1, header.size(), f), header.size());
  std::fclose(f);
  EXPECT_EQ(U32At(header, 16), kCount);
  EXPECT_EQ(static_cast<long long>(I32At(header, 20)) + 24 + 256LL * kCount,
            FileSize(d / "out.zra"));

  RunResult list = Unpack(d, {"out.zra", "/L"});
  const std::string start = "Start = " + std::to_string(24 + 256 * kCount) + "\r\n\r\n";
  EXPECT_EQ(list.out.substr(0, kUnpackBanner.size() + start.size()), kUnpackBanner + start);
  size_t lines = 0;
  for (char c : list.out)
    lines += c == '\n';
  EXPECT_EQ(lines, 3 + 2 + kCount);
  EXPECT_EQ(list.status, 0);
  ExpectPeakBelow(list, 128, 1024, "listing 100,000 entries");

  RunResult extract = Unpack(d, {"out.zra", "out", "/F"});
  EXPECT_TRUE(SameText(extract.out, kUnpackBanner + "Busy...\r\n\r\n" + marks + "\r\n" + kDone));
  EXPECT_EQ(extract.err, "");
  EXPECT_EQ(extract.status, 0);
  ExpectPeakBelow(extract, 256, 2048, "extracting 100,000 entries");
  std::vector<std::string> written = ListDir(d / "out");
  ASSERT_EQ(written.size(), kCount);
  // Every file comes back, those of 11 equal bytes too, whose stream is as long.
  for (unsigned i = 0; i < kCount; ++i) {
    const std::string path = d / ("out/" + Upper(ManyName(i)));
    ASSERT_EQ(FileSize(path), static_cast<long long>(i % 13)) << path;
    if (i % 101 == 0 || i % 13 == 11) {
      ASSERT_EQ(ReadFile(path), ManyContent(i)) << path;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Names

// 255 bytes is the longest name Linux allows; the archive keeps 236 of them, and that
// name finds no file. A name of 236 bytes goes through whole.
TEST_F(Limits, LongestNamesOnDiskArePackedAsFarAsTheyFit) {
  {
    TempDir d;
    MakeDir(d / "src");
    const std::string name = std::string(232, 'n') + ".bmp";
    WriteFile(d / ("src/" + name), "fits");
    RunResult pack = Pack(d);
    EXPECT_EQ(pack.out, kPackBusy + "*\r\n" + kDone);
    EXPECT_EQ(pack.status, 0);
    RunResult extract = Unpack(d, {"out.zra", "out", "/F"});
    EXPECT_EQ(extract.status, 0) << extract.out << extract.err;
    EXPECT_EQ(ReadFile(d / ("out/" + Upper(name))), "fits");
    ExpectPeakBelow(extract, 64, 512, "extracting a 236-byte name");
  }
  {
    TempDir d;
    MakeDir(d / "src");
    WriteFile(d / "src/a.bmp", "first");
    WriteFile(d / ("src/" + std::string(251, 'n') + ".bmp"), "cut");
    RunResult pack = Pack(d);
    EXPECT_EQ(pack.out, kPackBusy + "*");
    EXPECT_EQ(Masked(pack.err), Report("ZraPack", "File not found."));
    EXPECT_EQ(pack.status, 1);
    ParsedArchive a = ParseArchive(ReadFile(d / "out.zra"));
    ASSERT_EQ(a.count, 2u);
    EXPECT_EQ(a.entries[1].nameField, std::string(236, 'N') + std::string(4, '\0'));
    ExpectPeakBelow(pack, 64, 512, "packing a 255-byte name");
  }
}

// Stored names of the full 240 bytes: plain ones are written as they are; 240 bytes
// that each become two in UTF-8 pass the system's 255-byte limit and fail as a file
// that cannot be created, after the listing showed them whole.
TEST_F(Limits, FullLengthStoredNamesAreWrittenOrFailOnTheSystemLimit) {
  // Windows counts a name's UTF-16 units, where 240 of them always fit.
  if (IsWindowsTarget()) GTEST_SKIP() << "Linux's limit of 255 bytes in UTF-8";
  TempDir d;
  const std::string plain(240, 'P');
  std::string wide, wideUtf8;
  for (int i = 0; i < 240; ++i) {
    wide += '\xE9';
    wideUtf8 += "\xC3\xA9";
  }
  ArchiveBuilder archive;
  archive.Add(plain, "plain");
  archive.Add(wide, "wide");
  WriteFile(d / "a.zra", archive.Build());

  RunResult list = Unpack(d, {"a.zra", "/L"});
  EXPECT_NE(list.out.find("\r\n" + wideUtf8 + " "), std::string::npos);
  EXPECT_EQ(list.status, 0);

  RunResult r = Unpack(d, {"a.zra", "out", "/F"});
  EXPECT_EQ(r.out, kUnpackBanner + "Busy...\r\n\r\n*");
  EXPECT_EQ(Masked(r.err), Report("ZraUnpack", "I/O error 206."));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ListDir(d / "out"), std::vector<std::string>{plain});
  EXPECT_EQ(ReadFile(d / ("out/" + plain)), "plain");
  ExpectPeakBelow(r, 64, 512, "extracting 240-byte names");
}

// Bytes that are not UTF-8 are stored as they are, and come back as the Windows-1252
// characters they are in the archive, written in UTF-8.
TEST_F(Limits, NamesThatAreNotUtf8AreKeptAsBytesAndComeBackAsWindows1252) {
  if (!testing_support::SeesPosixOnlyEntries()) GTEST_SKIP() << "no such names on Windows";
  struct Name {
    std::string onDisk, stored, extracted;
  };
  const std::vector<Name> names = {
      {"caf\xE9.bmp", "CAF\xE9.BMP", "CAF\xC3\xA9.BMP"},         // Latin-1 é, a lone byte
      {"\x81\xFF.tga", "\x81\xFF.TGA", "\xC2\x81\xC3\xBF.TGA"},  // 0x81 is undefined: U+0081
      {"\xC3(.jpg", "\xC3(.JPG", "\xC3\x83(.JPG"},               // a sequence cut short
      {"gr\xC3\xBC\xC3\x9F.dds", "GR\xFC\xDF.DDS", "GR\xC3\xBC\xC3\x9F.DDS"},  // valid: ü ß
  };
  TempDir d;
  MakeDir(d / "src");
  for (size_t i = 0; i < names.size(); ++i)
    WriteFile(d / ("src/" + names[i].onDisk), "content " + std::to_string(i));

  RunResult pack = Pack(d);
  EXPECT_EQ(pack.out, kPackBusy + "****\r\n" + kDone);
  EXPECT_EQ(pack.status, 0);
  ParsedArchive a = ParseArchive(ReadFile(d / "out.zra"));
  std::set<std::string> stored, expectedStored;
  for (const ParsedEntry& e : a.entries)
    stored.insert(e.Name());
  for (const Name& n : names)
    expectedStored.insert(n.stored);
  EXPECT_EQ(stored, expectedStored);

  RunResult r = Unpack(d, {"out.zra", "out", "/F"});
  EXPECT_EQ(r.out, kUnpackBanner + "Busy...\r\n\r\n****\r\n" + kDone);
  EXPECT_EQ(r.status, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = d / ("out/" + names[i].extracted);
    ASSERT_TRUE(IsRegularFile(path)) << names[i].extracted;
    EXPECT_EQ(ReadFile(path), "content " + std::to_string(i));
  }
  EXPECT_EQ(ListDir(d / "out").size(), names.size());
  ExpectPeakBelow(r, 64, 512, "extracting names that are not UTF-8");
}

// ---------------------------------------------------------------------------------------
// Entries that claim 2 GiB

struct ClaimCase {
  const char* label;
  int32_t offset, size, packedSize;
  std::string payload;
  std::string marksAndMessages;  // the extraction's row, up to its end
  std::string report;            // empty: the run goes through
  std::string file;              // what the entry's file holds afterwards
};

void PrintTo(const ClaimCase& c, std::ostream* os) {
  *os << c.label;
}

class ClaimsTest : public Limits, public ::testing::WithParamInterface<ClaimCase> {};

// Sizes are only claims: a tiny archive may state 2 GiB, and the programs must answer
// from what the file holds, with memory to match it rather than the claim.
TEST_P(ClaimsTest, ListsTheClaimAndExtractsWithoutReservingIt) {
  const ClaimCase& c = GetParam();
  TempDir d;
  ArchiveBuilder archive;
  archive.AddRaw({18, c.offset, c.size, c.packedSize, "BIG.BMP"}, c.payload, true);
  WriteFile(d / "a.zra", archive.Build());

  RunResult list = Unpack(d, {"a.zra", "/L"});
  char line[128];
  std::snprintf(line, sizeof line, "BIG.BMP%25s %8" PRId64 " %8d %8d 18\r\n", "",
                int64_t{280} + c.offset, c.size, c.packedSize);
  EXPECT_EQ(list.out, kUnpackBanner + "Start = 280\r\n\r\n" + line);
  EXPECT_EQ(list.status, 0);

  RunResult r = Unpack(d, {"a.zra", "out", "/F"});
  const std::string row = kUnpackBanner + "Busy...\r\n\r\n" + c.marksAndMessages;
  if (c.report.empty()) {
    EXPECT_EQ(r.out, row + "\r\n" + kDone);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.out, row);
    EXPECT_EQ(Masked(r.err), Report("ZraUnpack", c.report));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(ReadFile(d / "out/BIG.BMP"), c.file);
  ExpectPeakBelow(r, 256, 1536, std::string("extracting an entry, ") + c.label);
}

const std::string kHello = "hello, world";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimsTest,
    ::testing::Values(
        // Equal sizes mean stored: 2 GiB are asked for and the file runs out.
        ClaimCase{"StoredClaims2GiB", 0, INT32_MAX, INT32_MAX, "tiny", "",
                  "Read beyond end of file.", ""},
        // A sound stream whose size is overstated is written at its true length.
        ClaimCase{"StreamClaims2GiB", 0, INT32_MAX, static_cast<int32_t>(Deflate(kHello).size()),
                  Deflate(kHello), "*", "", kHello},
        ClaimCase{"PayloadClaims2GiB", 0, 100, INT32_MAX, Deflate(kHello), "",
                  "Read beyond end of file.", ""},
        // 280 + Offset passes 2^31 in 32 bits: a negative position.
        ClaimCase{"OffsetPast2GiB", INT32_MAX - 100, 12, 20, "", "", "I/O error 131.", ""}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
