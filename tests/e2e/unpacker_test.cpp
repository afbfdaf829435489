// End-to-end tests of ZraUnpack: run the real program on hand-built archives and compare
// standard output and standard error as exact bytes, the exit status and the files left.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "target.h"
#include "transcript.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::Deflate;
using testing_support::Exists;
using testing_support::IsRegularFile;
using testing_support::ListDir;
using testing_support::MakeDir;
using testing_support::MakeReadOnly;
using testing_support::MaskAddress;
using testing_support::MatchesTranscript;
using testing_support::RawEntry;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;
using Names = std::vector<std::string>;

const std::string kBanner = testing_support::Banner("ZraUnpack");
const std::string kBusy = "Busy...\r\n";
// An empty line comes first; the answer is typed on the prompt's own line.
const std::string kPrompt = "\r\nDirectory already exists. Do you want to continue anyway? (y/n) ";
const std::string kCancelled = "\r\nCancelled...\r\n";

// The whole standard output of an extraction that went through: `marks` is the row of
// progress marks with any messages among them, without its final line break.
std::string Extracted(const std::string& marks, bool prompted = false) {
  return kBanner + kBusy + (prompted ? kPrompt : "") + "\r\n" + marks + "\r\n" + "\r\nDone.\r\n";
}

// The failure report as it must appear on standard error, its address masked.
// `message` already carries its final full stop.
std::string Report(const std::string& kind, const std::string& message) {
  return testing_support::FailureReport("ZraUnpack", kind, message);
}

// For failures whose file error code the platform picks: the kind, the module and a
// message ending in a full stop, nothing more.
void ExpectInOutReport(const RunResult& r) {
  const std::string head = "Exception EInOutError in module " +
                           testing_support::ModuleName("ZraUnpack") + " at XXXXXXXX.\r\n";
  std::string err = MaskAddress(r.err);
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_GT(err.size(), head.size() + 5) << err;
  EXPECT_TRUE(err.ends_with(".\r\n\r\n")) << err;
  EXPECT_EQ(r.status, 1);
}

std::string Spaces(size_t n) {
  return std::string(n, ' ');
}

// Names parameterised cases after their label field.
struct ByLabel {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
    return tested.param.label;
  }
};

RawEntry Entry(const std::string& name, int32_t kind, int32_t offset, int32_t size,
               int32_t packedSize) {
  RawEntry e;
  e.kind = kind;
  e.offset = offset;
  e.size = size;
  e.packedSize = packedSize;
  e.name = name;
  return e;
}

class UnpackerTest : public ::testing::Test {
 protected:
  // Writes the archive `name` into the scratch folder.
  void Put(const std::string& name, const ArchiveBuilder& archive) const {
    WriteFile(dir / name, archive.Build());
  }
  RunResult Unpack(const std::vector<std::string>& args,
                   const std::optional<std::string>& input = std::nullopt,
                   const std::vector<std::string>& env = {}) const {
    return testing_support::Run(ZRAUNPACK_BIN, args, dir.path(), input, env);
  }

  TempDir dir;
};

// ---------------------------------------------------------------------------------------
// Usage

struct UsageCase {
  std::string label;
  std::vector<std::string> args;
};

class UsageTest : public UnpackerTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsUsageAndTouchesNothing) {
  ArchiveBuilder archive;
  archive.Add("ROAD.BMP", "road");
  Put("cars.zra", archive);
  MakeDir(dir / "folder.zra");
  const Names before = ListDir(dir.path());

  RunResult r = Unpack(GetParam().args);

  EXPECT_TRUE(MatchesTranscript(r.out, "ZraUnpack", "usage.txt"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDir(dir.path()), before);
  EXPECT_EQ(ListDir(dir / "folder.zra"), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"ArchiveOnly", {"cars.zra"}},
                      UsageCase{"EmptyArchive", {"", "/L"}},
                      UsageCase{"EmptySecond", {"cars.zra", ""}},
                      UsageCase{"MissingArchiveList", {"missing.zra", "/L"}},
                      UsageCase{"MissingArchiveExtract", {"missing.zra", "out"}},
                      UsageCase{"FolderAsArchiveList", {"folder.zra", "/L"}},
                      UsageCase{"FolderAsArchiveExtract", {"folder.zra", "/E"}}),
    ByLabel());

// ---------------------------------------------------------------------------------------
// Listing

// Two entries: ROAD.BMP, 900 bytes packed to 300, then SKY.DDS right after its payload.
ArchiveBuilder ExampleArchive() {
  ArchiveBuilder archive;
  archive.AddRaw(Entry("ROAD.BMP", 18, 0, 900, 300), std::string(300, 'r'));
  archive.AddRaw(Entry("SKY.DDS", 55, 0, 1200, 400), std::string(400, 's'));
  return archive;
}

class ListingArgsTest : public UnpackerTest,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ListingArgsTest, ListsTheExample) {
  Put("cars.zra", ExampleArchive());

  RunResult r = Unpack(GetParam());

  EXPECT_TRUE(MatchesTranscript(r.out, "ZraUnpack", "listing-example.txt"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDir(dir.path()), Names{"cars.zra"});
}

// The switch ignores case, and whatever follows it plays no part.
INSTANTIATE_TEST_SUITE_P(Switches, ListingArgsTest,
                         ::testing::Values(std::vector<std::string>{"cars.zra", "/L"},
                                           std::vector<std::string>{"cars.zra", "/l"},
                                           std::vector<std::string>{"cars.zra", "/L", "extra"},
                                           std::vector<std::string>{"cars.zra", "/L", "/F"}));

TEST_F(UnpackerTest, ListingNeverLooksAtTheMagic) {
  std::string file = ExampleArchive().Build();
  file.replace(0, 16, "NOT AN ARCHIVE!!");
  WriteFile(dir / "junk.bin", file);

  RunResult r = Unpack({"junk.bin", "/L"});

  EXPECT_TRUE(MatchesTranscript(r.out, "ZraUnpack", "listing-example.txt"));
  EXPECT_EQ(r.status, 0);
}

TEST_F(UnpackerTest, EmptyDirectoryListsAndExtractsNothing) {
  ArchiveBuilder archive;
  archive.AppendData("leftover bytes that no entry points at");
  Put("empty.zra", archive);

  RunResult listed = Unpack({"empty.zra", "/L"});
  EXPECT_EQ(listed.out, kBanner);
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);

  RunResult extracted = Unpack({"empty.zra", "out"});
  EXPECT_EQ(extracted.out, kBanner);
  EXPECT_EQ(extracted.err, "");
  EXPECT_EQ(extracted.status, 0);
  EXPECT_FALSE(Exists(dir / "out"));
}

// Names and numbers wider than their columns, negative values, a one-digit kind that is
// padded on the right, and names cut at their first zero byte.
TEST_F(UnpackerTest, ListingPrintsValuesWhole) {
  std::string longName;
  for (int i = 0; i < 240; ++i)
    longName += static_cast<char>('A' + i % 26);
  const std::string name33 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
  ArchiveBuilder archive;
  // A full name field with no zero: the next entry's Kind (18) follows it in the file.
  archive.AddRaw(Entry(longName, 18, 0, 0, 0), "", true);
  // Position summed in 64 bits, past the signed 32-bit range.
  archive.AddRaw(Entry("WIDE.TGA", 7, 0x7FFFFFF0, 123456789, -5), "", true);
  archive.AddRaw(Entry("NEG.JPG", -3, -2000, -1, 0), "", true);
  archive.AddRaw(Entry(name33, 123, 12, 5, 5), "", true);
  archive.AddRaw(Entry(std::string("SHORT.BMP\0JUNK", 14), 55, 0, 0, 0), "", true);
  Put("odd.zra", archive);

  RunResult r = Unpack({"odd.zra", "/L"});

  EXPECT_TRUE(MatchesTranscript(r.out, "ZraUnpack", "listing-wide-values.txt"));
  EXPECT_EQ(r.status, 0);
}

// Stored names are Windows-1252. Redirected, Linux writes them as UTF-8, whatever the
// locale says, and pads them to 32 characters, not bytes; Windows writes the stored
// bytes, the ANSI code page's, padded to 32 bytes, which is the same number of spaces.
TEST_F(UnpackerTest, RedirectedListingShowsNamesInThePlatformsEncoding) {
  ArchiveBuilder archive;
  archive.AddRaw(Entry("CAF\xE9.BMP", 18, 0, 0, 0), "", true);
  // Euro sign, a code point Windows-1252 leaves undefined, and Y with diaeresis.
  archive.AddRaw(Entry("\x80\x81\x9F.DDS", 55, 0, 0, 0), "", true);
  archive.AddRaw(Entry("\xFF", 55, 0, 0, 0), "", true);
  Put("names.zra", archive);

  RunResult r = Unpack({"names.zra", "/L"}, std::nullopt, {"LC_ALL=C"});

  // Windows writes the stored bytes, Linux their UTF-8.
  EXPECT_TRUE(MatchesTranscript(r.out, "ZraUnpack",
                                testing_support::IsWindowsTarget()
                                    ? "listing-windows-1252-stored.txt"
                                    : "listing-windows-1252.txt"));
  EXPECT_EQ(r.status, 0);
}

// A name holding control bytes: an escape sequence that would turn the terminal red,
// a line feed and a carriage return that would forge a row, DEL and a tab.
ArchiveBuilder ControlBytesArchive() {
  ArchiveBuilder archive;
  archive.AddRaw(Entry("CAF\xE9.BMP", 18, 0, 0, 0), "", true);
  archive.AddRaw(Entry("X\x1B[31mRED\nFAKE\r\x7F\t.DDS", 55, 0, 0, 0), "", true);
  archive.AddRaw(Entry("\x01", 17, 0, 0, 0), "", true);
  return archive;
}

// The listing as standard output shows it, `name` standing for the second entry's name
// of 21 characters.
std::string ControlBytesListing(const std::string& cafe, const std::string& name,
                                const std::string& one) {
  const std::string numbers =
      " " + Spaces(5) + "792" + " " + Spaces(7) + "0" + " " + Spaces(7) + "0" + " ";
  return kBanner + "Start = 792\r\n\r\n" +                  //
         cafe + ".BMP" + Spaces(24) + numbers + "18\r\n" +  //
         name + Spaces(11) + numbers + "55\r\n" +           //
         one + Spaces(31) + numbers + "17\r\n";
}

// On a terminal, which a person reads, the listing shows control bytes as '?'; on a
// Windows console too, where the names reach the console as characters, which Wine's
// console passes on in the locale's UTF-8. (No line ends in a space: Wine's console
// would write it as a code that clears the rest of the line.)
TEST_F(UnpackerTest, TerminalListingShowsControlBytesAsQuestionMarks) {
  Put("names.zra", ControlBytesArchive());
  testing_support::RunOptions options;
  options.extraEnv = {"LC_ALL=C"};
  options.outputIsTerminal = true;
  options.timeoutSeconds = 60;

  RunResult r = testing_support::Run(ZRAUNPACK_BIN, {"names.zra", "/L"}, dir.path(), options);

  EXPECT_EQ(r.out, ControlBytesListing("CAF\xC3\xA9", "X?[31mRED?FAKE???.DDS", "?"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Redirected, the same names keep their bytes: scripts read them as stored.
TEST_F(UnpackerTest, RedirectedListingKeepsControlBytes) {
  Put("names.zra", ControlBytesArchive());

  RunResult r = Unpack({"names.zra", "/L"}, std::nullopt, {"LC_ALL=C"});

  const std::string cafe = testing_support::IsWindowsTarget() ? "CAF\xE9" : "CAF\xC3\xA9";
  EXPECT_EQ(r.out, ControlBytesListing(cafe, "X\x1B[31mRED\nFAKE\r\x7F\t.DDS", "\x01"));
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------------------
// Reading the directory: failures that end the run before anything else is printed

struct DirectoryFailureCase {
  std::string label;
  std::string file;
  bool readOnly;
  std::vector<std::string> args;
  std::string report;
};

class DirectoryFailureTest : public UnpackerTest,
                             public ::testing::WithParamInterface<DirectoryFailureCase> {};

TEST_P(DirectoryFailureTest, EndsWithFailureReport) {
  const DirectoryFailureCase& c = GetParam();
  WriteFile(dir / "cars.zra", c.file);
  if (c.readOnly) MakeReadOnly(dir / "cars.zra");

  RunResult r = Unpack(c.args);

  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(MaskAddress(r.err), c.report);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ListDir(dir.path()), Names{"cars.zra"});
  EXPECT_EQ(ReadFile(dir / "cars.zra"), c.file);
}

std::vector<DirectoryFailureCase> DirectoryFailureCases() {
  ArchiveBuilder sound;
  sound.Add("ROAD.BMP", "road");
  ArchiveBuilder shortDirectory = sound;
  shortDirectory.SetCount(2);
  const std::string shortFile = shortDirectory.Build();
  const std::string beyond = Report("EInOutError", "Read beyond end of file.");
  const std::string denied = Report("EInOutError", "File access denied.");
  return {
      {"ShorterThanDirectory", shortFile, false, {"cars.zra", "/L"}, beyond},
      {"ShorterThanHeader",
       std::string("TAVRINMAS10\0\0\0\0\0\1", 17),
       false,
       {"cars.zra", "/L"},
       beyond},
      {"ShorterThanDirectoryExtract", shortFile, false, {"cars.zra", "out"}, beyond},
      // Read-only must fail before the system is asked, so that this holds as root too.
      {"ReadOnly", sound.Build(), true, {"cars.zra", "/L"}, denied},
      {"ReadOnlyExtract", sound.Build(), true, {"cars.zra", "out", "/F"}, denied},
      {"ReadOnlyExtractBeside", sound.Build(), true, {"cars.zra", "/E"}, denied},
  };
}

INSTANTIATE_TEST_SUITE_P(Archives, DirectoryFailureTest,
                         ::testing::ValuesIn(DirectoryFailureCases()), ByLabel());

struct HugeCountCase {
  std::string label;
  uint32_t count;
  std::string report;
};

class HugeCountTest : public UnpackerTest, public ::testing::WithParamInterface<HugeCountCase> {};

// A count from a damaged header must neither wrap around in 32 bits nor make the program
// fill gigabytes before it finds the file is short.
TEST_P(HugeCountTest, FailsWithoutFillingMemory) {
  ArchiveBuilder archive;
  archive.Add("ROAD.BMP", "road");
  archive.SetCount(GetParam().count);
  Put("huge.zra", archive);

  RunResult r = Unpack({"huge.zra", "/L"});

  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(MaskAddress(r.err), GetParam().report);
  EXPECT_EQ(r.status, 1);
  // The largest resident size of any child this test process has reaped; the other
  // children here are all small.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "kilobytes";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HugeCountTest,
    ::testing::Values(
        HugeCountCase{"Needs2GiB", 0x00800000u, Report("ERangeError", "Range check error.")},
        HugeCountCase{"Wraps32Bits", 0x01000000u, Report("ERangeError", "Range check error.")},
        HugeCountCase{"Largest", 0xFFFFFFFFu, Report("ERangeError", "Range check error.")},
        HugeCountCase{"JustFitsButFileIsTiny", 0x007FFFFFu,
                      Report("EInOutError", "Read beyond end of file.")}),
    ByLabel());

// ---------------------------------------------------------------------------------------
// Extraction: output folder and prompt

TEST_F(UnpackerTest, ExtractsIntoNewFolderUnderUpperCaseNames) {
  const std::string road = SampleBytes(5000, 1);
  ArchiveBuilder archive;
  archive.Add("road.bmp", road);
  archive.Add("SKY.DDS", "sky bytes kept as they are", false, 55);
  archive.Add(std::string("A.zmd\0JUNK", 10), "a", true, 17);
  archive.Add("caf\xE9.tga", "cafe", true, 20);
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  EXPECT_EQ(r.out, Extracted("****"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Only a-z change case; the stored Windows-1252 name becomes UTF-8 on disk.
  EXPECT_EQ(ListDir(dir / "out"), (Names{"A.ZMD", "CAF\xC3\xA9.TGA", "ROAD.BMP", "SKY.DDS"}));
  EXPECT_EQ(ReadFile(dir / "out/ROAD.BMP"), road);
  EXPECT_EQ(ReadFile(dir / "out/SKY.DDS"), "sky bytes kept as they are");
  EXPECT_EQ(ReadFile(dir / "out/A.ZMD"), "a");
  EXPECT_EQ(ReadFile(dir / "out/CAF\xC3\xA9.TGA"), "cafe");
  EXPECT_EQ(ListDir(dir.path()), (Names{"cars.zra", "out"}));
}

struct ExistingFolderCase {
  std::string label;
  std::optional<std::string> third;  // third argument
  std::optional<std::string> input;  // standard input, none = at its end
  bool prompts;
  bool goesOn;
};

class ExistingFolderTest : public UnpackerTest,
                           public ::testing::WithParamInterface<ExistingFolderCase> {};

TEST_P(ExistingFolderTest, AsksUnlessForced) {
  const ExistingFolderCase& c = GetParam();
  ArchiveBuilder archive;
  archive.Add("A.BMP", "new");
  Put("cars.zra", archive);
  MakeDir(dir / "out");
  // Longer than the new content, so a file that is not truncated shows.
  WriteFile(dir / "out/A.BMP", "old and longer");
  std::vector<std::string> args{"cars.zra", "out"};
  if (c.third) args.push_back(*c.third);

  RunResult r = Unpack(args, c.input);

  if (c.goesOn) {
    EXPECT_EQ(r.out, Extracted("*", c.prompts));
    EXPECT_EQ(ReadFile(dir / "out/A.BMP"), "new");
  } else {
    EXPECT_EQ(r.out, kBanner + kBusy + kPrompt + kCancelled);
    EXPECT_EQ(ReadFile(dir / "out/A.BMP"), "old and longer");
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDir(dir / "out"), Names{"A.BMP"});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExistingFolderTest,
    ::testing::Values(ExistingFolderCase{"Yes", std::nullopt, "y\n", true, true},
                      ExistingFolderCase{"YesUpper", std::nullopt, "Y\n", true, true},
                      ExistingFolderCase{"YesWord", std::nullopt, "yes\n", true, true},
                      ExistingFolderCase{"YesWithoutLineEnd", std::nullopt, "y", true, true},
                      ExistingFolderCase{"No", std::nullopt, "n\n", true, false},
                      ExistingFolderCase{"NoUpper", std::nullopt, "N\n", true, false},
                      ExistingFolderCase{"Other", std::nullopt, "x\n", true, false},
                      ExistingFolderCase{"EmptyLine", std::nullopt, "\n", true, false},
                      ExistingFolderCase{"NoInput", std::nullopt, std::nullopt, true, false},
                      // Only the first character counts; a yes on a later line is too late.
                      ExistingFolderCase{"LeadingSpace", std::nullopt, " y\n", true, false},
                      ExistingFolderCase{"YesOnSecondLine", std::nullopt, "n\ny\n", true, false},
                      ExistingFolderCase{"ForceSwitch", "/F", std::nullopt, false, true},
                      ExistingFolderCase{"ForceSwitchLower", "/f", std::nullopt, false, true},
                      ExistingFolderCase{"OtherSwitchStillAsks", "/x", std::nullopt, true, false},
                      ExistingFolderCase{"OtherSwitchThenYes", "/x", "y\n", true, true}),
    ByLabel());

struct BesideCase {
  std::string label;
  std::string archive;  // where the archive is written, relative to the scratch folder
  std::string cwd;      // where the program runs, relative to the scratch folder
  std::string arg;      // the archive argument as typed
  std::string sw;       // the switch
  std::string folder;   // expected output folder, relative to the scratch folder
  bool folderExists;    // the output folder is there before the run
};

class BesideTest : public UnpackerTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(BesideTest, ExtractsNextToTheArchiveWithoutAsking) {
  const BesideCase& c = GetParam();
  MakeDir(dir / "sub");
  MakeDir(dir / "elsewhere");
  if (c.folderExists) MakeDir(dir / c.folder);
  ArchiveBuilder archive;
  archive.Add("ROAD.BMP", "road");
  Put(c.archive, archive);

  RunResult r = testing_support::Run(ZRAUNPACK_BIN, {c.arg, c.sw}, dir / c.cwd);

  EXPECT_EQ(r.out, Extracted("*"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string folder = c.folder.empty() ? dir.path() : dir / c.folder;
  EXPECT_EQ(ReadFile(folder + "/ROAD.BMP"), "road");
  EXPECT_FALSE(Exists(dir / "elsewhere/ROAD.BMP"));
}

INSTANTIATE_TEST_SUITE_P(
    OutputFolders, BesideTest,
    ::testing::Values(BesideCase{"Zra", "a.zra", "", "a.zra", "/E", "a", false},
                      BesideCase{"ZraInsideName", "a.zra.bak", "", "a.zra.bak", "/E", "a", false},
                      BesideCase{"ZraAnyCase", "Road.ZrA", "", "Road.ZrA", "/E", "Road", false},
                      BesideCase{"FirstZra", "b.ZRA.zra", "", "b.ZRA.zra", "/E", "b", false},
                      BesideCase{"NoZraUsesArchiveFolder", "cars.pak", "", "cars.pak", "/E", "",
                                 false},
                      BesideCase{"LowerSwitch", "a.zra", "", "a.zra", "/e", "a", false},
                      BesideCase{"ExistingFolder", "a.zra", "", "a.zra", "/E", "a", true},
                      BesideCase{"RelativeFromElsewhere", "sub/cars.zra", "elsewhere",
                                 "../sub/cars.zra", "/E", "sub/cars", false}),
    ByLabel());

struct UnusableFolderCase {
  std::string label;
  std::vector<std::string> args;
  std::optional<std::string> input;
  bool prompts;
};

class UnusableFolderTest : public UnpackerTest,
                           public ::testing::WithParamInterface<UnusableFolderCase> {};

// A folder that can't be created is taken to exist; entering it then fails.
TEST_P(UnusableFolderTest, FailsWhenEnteringIt) {
  const UnusableFolderCase& c = GetParam();
  ArchiveBuilder archive;
  archive.Add("ROAD.BMP", "road");
  Put("cars.zra", archive);
  WriteFile(dir / "plain", "a file, not a folder");

  RunResult r = Unpack(c.args, c.input);

  EXPECT_EQ(r.out, kBanner + kBusy + (c.prompts ? kPrompt : "") + "\r\n");
  const std::string message =
      c.args[1] == "plain" ? testing_support::NotAFolderMessage() : std::string("Invalid filename");
  EXPECT_EQ(MaskAddress(r.err), Report("EInOutError", message + "."));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ListDir(dir.path()), (Names{"cars.zra", "plain"}));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnusableFolderTest,
    ::testing::Values(
        UnusableFolderCase{"MissingParentForced", {"cars.zra", "missing/out", "/F"}, {}, false},
        UnusableFolderCase{"MissingParentAnsweredYes", {"cars.zra", "missing/out"}, "y\n", true},
        UnusableFolderCase{"FileInItsPlace", {"cars.zra", "plain", "/F"}, {}, false}),
    ByLabel());

// ---------------------------------------------------------------------------------------
// Extraction: payloads

struct PayloadCase {
  std::string label;
  int32_t size;  // the entry's Size; PackedSize is the payload's length
  std::string payload;
  std::string content;  // expected file content
  std::string message;  // printed before the entry's mark, "" for none
};

class PayloadTest : public UnpackerTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadTest, WritesFileAndGoesOn) {
  const PayloadCase& c = GetParam();
  ArchiveBuilder archive;
  archive.AddRaw(Entry("ENTRY.BMP", 18, 0, c.size, static_cast<int32_t>(c.payload.size())),
                 c.payload);
  archive.Add("AFTER.BMP", "after");
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  EXPECT_EQ(r.out, Extracted(c.message.empty() ? "**" : c.message + "\r\n**"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(IsRegularFile(dir / "out/ENTRY.BMP"));
  EXPECT_EQ(ReadFile(dir / "out/ENTRY.BMP"), c.content);
  EXPECT_EQ(ReadFile(dir / "out/AFTER.BMP"), "after");
}

std::vector<PayloadCase> PayloadCases() {
  const std::string text = SampleBytes(5000, 7);
  const std::string stream = Deflate(text);
  const std::string big = SampleBytes(300000, 8);
  std::string damaged = stream;
  damaged[2] = '\xFF';  // first block header: final block of the reserved type 3
  const int32_t textSize = static_cast<int32_t>(text.size());
  const int32_t streamSize = static_cast<int32_t>(stream.size());
  // Header that asks for a preset dictionary (FDICT set, check bits valid), its id, data.
  const std::string dictionary("\x78\xBB\x00\x00\x00\x01\x03\x00", 8);
  const std::string emptyStream("\x78\xDA\x03\x00\x00\x00\x00\x01", 8);
  // Stored payloads that are, or nearly are, the stream of a file exactly as long.
  const std::string exact = testing_support::ContentWithStreamLonger(0, 4000, 9);
  const std::string exactStream = Deflate(exact);
  std::string badCheck = exactStream;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
  const std::string oneShort = Deflate(testing_support::ContentWithStreamLonger(1, 4000, 10));
  const std::string oneLong = Deflate(testing_support::ContentWithStreamLonger(-1, 4000, 11));
  auto stored = [](const std::string& label, const std::string& payload) {
    return PayloadCase{label, static_cast<int32_t>(payload.size()), payload, payload, ""};
  };
  return {
      {"StoredStreamAsLongAsItsContentIsInflated", static_cast<int32_t>(exact.size()), exactStream,
       exact, ""},
      stored("StoredStreamWithBadChecksumIsCopied", badCheck),
      stored("StoredStreamWithTrailingByteIsCopied", oneLong + "x"),
      stored("StoredStreamOfOneByteLessIsCopied", oneShort),
      stored("StoredStreamOfOneByteMoreIsCopied", oneLong),
      {"Inflated", textSize, stream, text, ""},
      {"StoredPlain", 7, "RAWDATA", "RAWDATA", ""},
      {"StoredStreamIsNotInflated", streamSize, stream, stream, ""},
      {"SizeTooSmall", 1, stream, text, ""},
      {"SizeTooLarge", textSize * 3, stream, text, ""},
      {"SizeZeroGrowsOutput", 0, Deflate(big), big, ""},
      {"BytesAfterStreamIgnored", textSize, stream + "TRAILING", text, ""},
      {"EmptyStream", 0, emptyStream, "", ""},
      {"NothingAtAll", 0, "", "", ""},
      {"NegativeSize", -1, stream, "", "stream error"},
      {"NoPayloadButSize", 10, "", "", "buffer error"},
      {"Damaged", textSize, damaged, "", "data error"},
      {"Truncated", textSize, stream.substr(0, stream.size() / 2), "", "buffer error"},
      {"PresetDictionary", 100, dictionary, "", "need dictionary"},
  };
}

INSTANTIATE_TEST_SUITE_P(Entries, PayloadTest, ::testing::ValuesIn(PayloadCases()), ByLabel());

TEST_F(UnpackerTest, StreamFailuresContinueTheRowOfMarks) {
  const std::string text = SampleBytes(3000, 3);
  std::string damaged = Deflate(text);
  damaged[damaged.size() - 1] ^= 0x55;  // Adler-32 trailer no longer matches
  const std::string cut = Deflate(text).substr(0, 40);
  const int32_t textSize = static_cast<int32_t>(text.size());
  ArchiveBuilder archive;
  archive.Add("ONE.BMP", "one");
  archive.Add("TWO.BMP", "two");
  archive.AddRaw(Entry("DAMAGED.BMP", 18, 0, textSize, static_cast<int32_t>(damaged.size())),
                 damaged);
  archive.Add("FOUR.BMP", "four");
  archive.Add("FIVE.BMP", "five");
  archive.AddRaw(Entry("CUT.BMP", 18, 0, textSize, static_cast<int32_t>(cut.size())), cut);
  archive.Add("SEVEN.BMP", text);
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  EXPECT_EQ(r.out, Extracted("**data error\r\n***buffer error\r\n**"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out/DAMAGED.BMP"), "");
  EXPECT_EQ(ReadFile(dir / "out/CUT.BMP"), "");
  EXPECT_EQ(ReadFile(dir / "out/ONE.BMP"), "one");
  EXPECT_EQ(ReadFile(dir / "out/FOUR.BMP"), "four");
  EXPECT_EQ(ReadFile(dir / "out/SEVEN.BMP"), text);
}

TEST_F(UnpackerTest, EveryTenthMarkIsAHash) {
  ArchiveBuilder archive;
  Names expected;
  for (int i = 1; i <= 12; ++i) {
    std::string name = "F" + std::to_string(100 + i) + ".BMP";
    archive.Add(name, "entry " + std::to_string(i));
    expected.push_back(name);
  }
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  EXPECT_EQ(r.out, Extracted("*********#**"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDir(dir / "out"), expected);
  EXPECT_EQ(ReadFile(dir / "out/F112.BMP"), "entry 12");
}

// ---------------------------------------------------------------------------------------
// Extraction: names that may not be written

TEST_F(UnpackerTest, RefusedNamesAreMarkedButNotWritten) {
  ArchiveBuilder archive;
  for (const char* name : {"", ".", "..", "A/B", "A\\B", "C:X", "../UP.BMP", "/ROOT.BMP"}) {
    archive.Add(name, "must not be written");
  }
  archive.Add("OK.BMP", "ok");
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  EXPECT_EQ(r.out, Extracted("*********"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDir(dir / "out"), Names{"OK.BMP"});
  EXPECT_EQ(ListDir(dir.path()), (Names{"cars.zra", "out"}));
}

// Names that pass the stored-name rules but that Windows refuses to create: only
// spaces, a wildcard, a control byte. Each is met in its own entry's turn: every entry
// before it is written and marked, on one processor as on all of them, and the run ends
// there with the system's code. Linux creates such names as they are.
struct SystemRefusedNameCase {
  std::string label;
  std::string name;
  std::size_t position;        // of the refused entry among five
  std::string windowsMessage;  // the refusal as Wine's file system gives it
};

class SystemRefusedNameTest : public UnpackerTest,
                              public ::testing::WithParamInterface<SystemRefusedNameCase> {};

TEST_P(SystemRefusedNameTest, FailsInItsOwnTurn) {
  const SystemRefusedNameCase& c = GetParam();
  constexpr std::size_t kEntries = 5;
  std::vector<std::string> names;
  ArchiveBuilder archive;
  for (std::size_t i = 0; i < kEntries; ++i) {
    names.push_back(i == c.position ? c.name : "E" + std::to_string(i) + ".BMP");
    // Compressed, so that the entries after the refused one are read ahead.
    archive.Add(names[i], SampleBytes(20000 + i, static_cast<unsigned>(i)));
  }
  Put("cars.zra", archive);
  const bool windows = testing_support::IsWindowsTarget();
  const std::size_t written = windows ? c.position : kEntries;

  for (int processors : {1, 0}) {
    SCOPED_TRACE(processors == 1 ? "on one processor" : "on every processor");
    const std::string folder = "out" + std::to_string(processors);

    RunResult r = testing_support::Run(ZRAUNPACK_BIN, {"cars.zra", folder}, dir.path(),
                                       std::nullopt, {}, processors);

    if (windows) {
      EXPECT_EQ(r.out, kBanner + kBusy + "\r\n" + std::string(c.position, '*'));
      EXPECT_EQ(MaskAddress(r.err), Report("EInOutError", c.windowsMessage));
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.out, Extracted(std::string(kEntries, '*')));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    Names expected(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(written));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir / folder), expected);
    for (std::size_t i = 0; i < written; ++i) {
      EXPECT_TRUE(ReadFile(dir / (folder + "/" + names[i])) ==
                  SampleBytes(20000 + i, static_cast<unsigned>(i)))
          << names[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SystemRefusedNameTest,
    ::testing::Values(SystemRefusedNameCase{"SpacesFirst", "   ", 0, "Invalid filename."},
                      SystemRefusedNameCase{"SpacesMiddle", "   ", 2, "Invalid filename."},
                      SystemRefusedNameCase{"SpacesLast", "   ", 4, "Invalid filename."},
                      SystemRefusedNameCase{"WildcardMiddle", "WHAT?.BMP", 2, "I/O error 123."},
                      SystemRefusedNameCase{"ControlByteLast", "TAB\t.BMP", 4, "I/O error 123."}),
    ByLabel());

// Beside an archive without ".zra" the output folder is the archive's own, and an entry
// of the archive's name, in any case, would overwrite it.
TEST_F(UnpackerTest, ArchiveNeverOverwritesItself) {
  ArchiveBuilder archive;
  archive.Add("CARS.PAK", "first copy");
  archive.Add("cars.pak", "second copy");
  archive.Add("OTHER.BMP", "other");
  Put("Cars.pak", archive);
  const std::string original = ReadFile(dir / "Cars.pak");

  RunResult beside = Unpack({"Cars.pak", "/E"});

  EXPECT_EQ(beside.out, Extracted("***"));
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(ListDir(dir.path()), (Names{"Cars.pak", "OTHER.BMP"}));
  EXPECT_EQ(ReadFile(dir / "Cars.pak"), original);

  // Elsewhere the same name is an ordinary file.
  RunResult elsewhere = Unpack({"Cars.pak", "out"});

  EXPECT_EQ(elsewhere.out, Extracted("***"));
  EXPECT_EQ(ListDir(dir / "out"), (Names{"CARS.PAK", "OTHER.BMP"}));
  EXPECT_EQ(ReadFile(dir / "out/CARS.PAK"), "second copy");
}

// ---------------------------------------------------------------------------------------
// Extraction: payloads the archive can't deliver end the run

struct BrokenPayloadCase {
  std::string label;
  RawEntry entry;     // offset as given, relative to the data area
  bool exactMessage;  // a short read has a fixed code; the others are the platform's
};

class BrokenPayloadTest : public UnpackerTest,
                          public ::testing::WithParamInterface<BrokenPayloadCase> {};

TEST_P(BrokenPayloadTest, LeavesItsFileEmptyAndStops) {
  const BrokenPayloadCase& c = GetParam();
  ArchiveBuilder archive;
  archive.Add("FIRST.BMP", "first", false);
  archive.AddRaw(c.entry, "", true);
  archive.Add("LAST.BMP", "last", false);
  Put("cars.zra", archive);

  RunResult r = Unpack({"cars.zra", "out"});

  // Everything printed so far comes out before the report.
  EXPECT_EQ(r.out, kBanner + kBusy + "\r\n" + "*");
  if (c.exactMessage) {
    EXPECT_EQ(MaskAddress(r.err), Report("EInOutError", "Read beyond end of file."));
    EXPECT_EQ(r.status, 1);
  } else {
    ExpectInOutReport(r);
  }
  EXPECT_EQ(ListDir(dir / "out"), (Names{"BAD.BMP", "FIRST.BMP"}));
  EXPECT_EQ(ReadFile(dir / "out/BAD.BMP"), "");
  EXPECT_EQ(ReadFile(dir / "out/FIRST.BMP"), "first");
}

INSTANTIATE_TEST_SUITE_P(
    Positions, BrokenPayloadTest,
    ::testing::Values(
        // Data area holds "first" and "last": 9 bytes.
        BrokenPayloadCase{"PastTheEnd", Entry("BAD.BMP", 18, 5, 1000, 1000), true},
        BrokenPayloadCase{"NegativeOffset", Entry("BAD.BMP", 18, -1000, 10, 10), false},
        // DataStart 792 plus this offset is 2^31 or more: negative as a 32-bit position.
        BrokenPayloadCase{"PositionWrapsPast2GiB", Entry("BAD.BMP", 18, 0x7FFFFFF0, 4, 4), false},
        BrokenPayloadCase{"NegativePackedSize", Entry("BAD.BMP", 18, 0, 10, -5), false}),
    ByLabel());

// ---------------------------------------------------------------------------------------
// Round trip with the packer

TEST_F(UnpackerTest, RestoresWhatThePackerPacked) {
  struct Source {
    std::string name, bytes, extracted;
  };
  const std::vector<Source> sources = {
      {"road.bmp", SampleBytes(200000, 1), "ROAD.BMP"},
      {"MiXeD.BmP", SampleBytes(777, 2), "MIXED.BMP"},
      {"empty.bmp", "", "EMPTY.BMP"},
      {"model.zmd", SampleBytes(1234, 3), "MODEL.ZMD"},
      {"decal.TGA", SampleBytes(4096, 4), "DECAL.TGA"},
      {"walk.anm", SampleBytes(300, 5), "WALK.ANM"},
      {"Spell.Mag", "x", "SPELL.MAG"},
      {"photo.jpg", SampleBytes(9000, 6), "PHOTO.JPG"},
      {"caf\xC3\xA9.jpg", SampleBytes(500, 7), "CAF\xC3\xA9.JPG"},
      {"Sky.DDS", SampleBytes(65536, 8), "SKY.DDS"},
      // Its stream is exactly as long, so it is stored as it is.
      {"same.dds", testing_support::ContentWithStreamLonger(0, 5000, 9), "SAME.DDS"},
  };
  MakeDir(dir / "src");
  for (const Source& s : sources)
    WriteFile(dir / "src/" + s.name, s.bytes);
  WriteFile(dir / "src/readme.txt", "not an asset");

  RunResult packed = testing_support::Run(ZRAPACK_BIN, {"src", "game.zra"}, dir.path());
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

  RunResult r = Unpack({"game.zra", "dest"});

  EXPECT_EQ(r.out, Extracted("*********#*"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  Names expected;
  for (const Source& s : sources) {
    expected.push_back(s.extracted);
    EXPECT_EQ(ReadFile(dir / "dest/" + s.extracted), s.bytes) << s.name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir / "dest"), expected);
}

}  // namespace
