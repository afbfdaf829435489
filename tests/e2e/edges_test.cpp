// End-to-end tests of the programs at the edges of their world: entries that are not
// plain files where a run writes, closed standard streams, and a standard output whose
// reader has gone. Whatever stands there, no byte goes anywhere an ordinary run would
// not put it, and no run hangs or dies of a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "target.h"
#include "transcript.h"

namespace {

using testing_support::MakeDir;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

// Long enough for a sanitized build; a run that hangs is killed at this limit and fails.
constexpr int kTimeoutSeconds = 60;

using testing_support::Banner;
using testing_support::kDone;
using testing_support::MaskAddress;

// The failure report, with its address masked. `message` without its full stop.
std::string Report(const std::string& program, const std::string& message) {
  return testing_support::FailureReport(program, "EInOutError", message + ".");
}

// What stands at each path under a folder, looked at without following links: the
// kind, a link's target, a file's bytes and permission bits. Equal snapshots mean that
// nothing in the folder changed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what = "mode " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "link to " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += "file " + ReadFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    } else if (S_ISFIFO(st.st_mode)) {
      what += "fifo";
    } else {
      what += "other";
    }
    seen[fs::relative(e.path(), root).string()] = what;
  }
  return seen;
}

RunOptions Options(std::vector<int> closedStreams = {}, bool outputReaderGone = false) {
  RunOptions options;
  options.extraEnv = {"LC_ALL=C"};  // pins the order of names
  options.closedStreams = std::move(closedStreams);
  options.outputReaderGone = outputReaderGone;
  options.timeoutSeconds = kTimeoutSeconds;
  return options;
}

// Puts something other than a plain file at `at`, inside scratch folder `dir`. Its
// targets outside lie in `dir` too, beside the folder the run writes into.
struct PlantCase {
  std::string label;
  std::function<void(const TempDir& dir, const std::string& at)> plant;
};

void PlantFolder(const TempDir&, const std::string& at) {
  MakeDir(at);
}
void PlantFifo(const TempDir&, const std::string& at) {
  ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
}
void PlantLinkToFile(const TempDir& dir, const std::string& at) {
  WriteFile(dir / "outside.txt", "outside bytes");
  fs::create_symlink(dir / "outside.txt", at);
}
void PlantLinkToReadOnlyFile(const TempDir& dir, const std::string& at) {
  PlantLinkToFile(dir, at);
  testing_support::MakeReadOnly(dir / "outside.txt");
}
void PlantDanglingLink(const TempDir& dir, const std::string& at) {
  fs::create_symlink(dir / "created.txt", at);
}
void PlantLinkToFifo(const TempDir& dir, const std::string& at) {
  ASSERT_EQ(mkfifo((dir / "outside.fifo").c_str(), 0644), 0);
  fs::create_symlink(dir / "outside.fifo", at);
}
void PlantLinkToDevice(const TempDir&, const std::string& at) {
  fs::create_symlink("/dev/null", at);
}
void PlantLinkToFolder(const TempDir& dir, const std::string& at) {
  MakeDir(dir / "elsewhere");
  WriteFile(dir / "elsewhere/kept.txt", "kept");
  fs::create_symlink(dir / "elsewhere", at);
}

struct ByLabel {
  std::string operator()(const ::testing::TestParamInfo<PlantCase>& tested) const {
    return tested.param.label;
  }
};

class Edges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::IsWindowsTarget()) {
      GTEST_SKIP() << "links, FIFOs and descriptors as POSIX has them";
    }
    MakeDir(dir / "src");
    WriteFile(dir / "src/road.bmp", SampleBytes(5000, 1));
    WriteFile(dir / "src/sky.dds", SampleBytes(3000, 2));
  }

  RunResult Pack(const std::vector<std::string>& args, const RunOptions& options = Options()) {
    return testing_support::Run(ZRAPACK_BIN, args, dir.path(), options);
  }
  RunResult Unpack(const std::vector<std::string>& args, const RunOptions& options = Options()) {
    return testing_support::Run(ZRAUNPACK_BIN, args, dir.path(), options);
  }
  // The archive of src/ as an ordinary run writes it.
  std::string Reference() {
    TempDir other;
    MakeDir(other / "src");
    for (const char* name : {"road.bmp", "sky.dds"}) {
      WriteFile(other / ("src/" + std::string(name)), ReadFile(dir / ("src/" + std::string(name))));
    }
    RunResult r = testing_support::Run(ZRAPACK_BIN, {"src", "ref.zra"}, other.path(), Options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ReadFile(other / "ref.zra");
  }

  TempDir dir;
};

// ---------------------------------------------------------------------------------------
// Something other than a plain file under an entry's name

class UnderEntryName : public Edges, public ::testing::WithParamInterface<PlantCase> {};

// Whatever stands under the name is met as a folder there is: the file can't be
// created, and the run ends with the report. The middle entry is larger than a pipe's
// buffer, so writing into a FIFO would wait for a reader for ever.
TEST_P(UnderEntryName, IsRefusedAsAFolderIsAndNothingElseChanges) {
  MakeDir(dir / "three");
  WriteFile(dir / "three/a.bmp", "first");
  WriteFile(dir / "three/b.bmp", SampleBytes(300000, 3));
  WriteFile(dir / "three/c.bmp", "last");
  ASSERT_EQ(Pack({"three", "a.zra"}).status, 0);
  MakeDir(dir / "out");
  GetParam().plant(dir, dir / "out/B.BMP");
  const auto before = Snapshot(dir.path());

  RunResult r = Unpack({"a.zra", "out", "/F"});

  EXPECT_EQ(r.out, Banner("ZraUnpack") + "Busy...\r\n\r\n*");
  EXPECT_EQ(MaskAddress(r.err), Report("ZraUnpack", "File access denied"));
  EXPECT_EQ(r.status, 1);
  auto after = Snapshot(dir.path());
  EXPECT_EQ(after.erase("out/A.BMP"), 1u);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UnderEntryName,
    ::testing::Values(PlantCase{"Folder", PlantFolder}, PlantCase{"Fifo", PlantFifo},
                      PlantCase{"LinkToFileOutside", PlantLinkToFile},
                      PlantCase{"LinkToReadOnlyFileOutside", PlantLinkToReadOnlyFile},
                      PlantCase{"DanglingLink", PlantDanglingLink},
                      PlantCase{"LinkToFifoOutside", PlantLinkToFifo},
                      PlantCase{"LinkToDevice", PlantLinkToDevice}),
    ByLabel());

// ---------------------------------------------------------------------------------------
// A link where ZraPack /E puts the archive, inside the source folder

class LinkAtArchivePath : public Edges, public ::testing::WithParamInterface<PlantCase> {};

// The link is deleted as an old archive is, whatever it leads to, and the archive is
// written in its place; what it led to keeps its bytes and its mode.
TEST_P(LinkAtArchivePath, IsDeletedAndNeverFollowed) {
  const std::string reference = Reference();
  GetParam().plant(dir, dir / "src/src.ZRA");
  auto before = Snapshot(dir.path());

  RunResult r = Pack({"src", "/E"});

  EXPECT_EQ(r.out, Banner("ZraPack") + "Busy...\r\n\r\n**\r\n" + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(testing_support::IsRegularFile(dir / "src/src.ZRA"));
  EXPECT_TRUE(ReadFile(dir / "src/src.ZRA") == reference) << "not the ordinary archive";
  auto after = Snapshot(dir.path());
  before.erase("src/src.ZRA");
  after.erase("src/src.ZRA");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkAtArchivePath,
                         ::testing::Values(PlantCase{"ToReadOnlyFileOutside",
                                                     PlantLinkToReadOnlyFile},
                                           PlantCase{"ToFileOutside", PlantLinkToFile},
                                           PlantCase{"Dangling", PlantDanglingLink},
                                           PlantCase{"ToFifoOutside", PlantLinkToFifo},
                                           PlantCase{"ToFolderOutside", PlantLinkToFolder}),
                         ByLabel());

class OtherEntryAtArchivePath : public Edges, public ::testing::WithParamInterface<PlantCase> {};

// Not a file and not a link: kept, and met as a folder there is. The first header
// write reports the refusal, and opening for the data phase ends the run.
TEST_P(OtherEntryAtArchivePath, IsRefusedAsAFolderIs) {
  GetParam().plant(dir, dir / "src/src.ZRA");
  const auto before = Snapshot(dir.path());

  RunResult r = Pack({"src", "/E"});

  EXPECT_EQ(r.out, Banner("ZraPack") + "Busy...\r\n\r\nFile access denied\r\n");
  EXPECT_EQ(MaskAddress(r.err), Report("ZraPack", "File access denied"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Entries, OtherEntryAtArchivePath,
                         ::testing::Values(PlantCase{"Folder", PlantFolder},
                                           PlantCase{"Fifo", PlantFifo}),
                         ByLabel());

// ---------------------------------------------------------------------------------------
// Closed standard streams

struct ClosedCase {
  std::string label;
  std::vector<int> closed;
};

class ClosedStreams : public Edges, public ::testing::WithParamInterface<ClosedCase> {};

bool Has(const std::vector<int>& fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

// A file opened while a standard descriptor is closed would take its number, and
// console text would land in it: the archive ZraPack writes, or the archive and the
// files ZraUnpack reads and writes. Both runs must go exactly as ordinary ones do.
TEST_P(ClosedStreams, LeaveEveryFileAsAnOrdinaryRunDoes) {
  const std::vector<int>& closed = GetParam().closed;
  const std::string reference = Reference();

  RunResult packed = Pack({"src", "a.zra"}, Options(closed));
  EXPECT_EQ(packed.status, 0) << packed.err;
  if (!Has(closed, 1)) {
    EXPECT_EQ(packed.out, Banner("ZraPack") + "Busy...\r\n\r\n**\r\n" + kDone);
  }
  EXPECT_EQ(packed.err, "");
  ASSERT_TRUE(ReadFile(dir / "a.zra") == reference) << "archive differs from an ordinary run's";

  RunResult listed = Unpack({"a.zra", "/L"}, Options(closed));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  RunResult extracted = Unpack({"a.zra", "out"}, Options(closed));
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  if (!Has(closed, 1)) {
    EXPECT_EQ(extracted.out, Banner("ZraUnpack") + "Busy...\r\n\r\n**\r\n" + kDone);
  }
  EXPECT_EQ(extracted.err, "");
  EXPECT_TRUE(ReadFile(dir / "a.zra") == reference) << "the archive read was changed";
  EXPECT_EQ(testing_support::ListDir(dir / "out"),
            (std::vector<std::string>{"ROAD.BMP", "SKY.DDS"}));
  EXPECT_TRUE(ReadFile(dir / "out/ROAD.BMP") == ReadFile(dir / "src/road.bmp"));
  EXPECT_TRUE(ReadFile(dir / "out/SKY.DDS") == ReadFile(dir / "src/sky.dds"));
}

// The same for zra: it packs the archive ZraPack writes, and lists and extracts it,
// whichever standard streams it starts without.
TEST_P(ClosedStreams, LeaveEveryFileAsAnOrdinaryZraRunDoes) {
  const std::vector<int>& closed = GetParam().closed;
  const std::string reference = Reference();
  auto zra = [&](const std::vector<std::string>& args) {
    return testing_support::Run(ZRA_BIN, args, dir.path(), Options(closed));
  };

  RunResult packed = zra({"pack", "src", "z.zra"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  // The account of what was done goes to standard error, where there is one.
  EXPECT_EQ(packed.err,
            Has(closed, 2) ? "" : "zra: z.zra: 0 replaced, 2 added, 0 removed, 0 kept\n");
  ASSERT_TRUE(ReadFile(dir / "z.zra") == reference) << "archive differs from an ordinary run's";

  RunResult listed = zra({"list", "z.zra"});
  if (Has(closed, 1)) {
    // The names had nowhere to go: a failed write, not a success.
    EXPECT_EQ(listed.status, 1);
    if (!Has(closed, 2)) {
      EXPECT_EQ(listed.err, "zra: standard output: Bad file descriptor\n");
    }
  } else {
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "ROAD.BMP\nSKY.DDS\n");
    EXPECT_EQ(listed.err, "");
  }
  MakeDir(dir / "zout");
  RunResult extracted = zra({"extract", "z.zra", "-C", "zout"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out + extracted.err, "");
  EXPECT_TRUE(ReadFile(dir / "z.zra") == reference) << "the archive read was changed";
  EXPECT_EQ(testing_support::ListDir(dir / "zout"),
            (std::vector<std::string>{"ROAD.BMP", "SKY.DDS"}));
  EXPECT_TRUE(ReadFile(dir / "zout/ROAD.BMP") == ReadFile(dir / "src/road.bmp"));
  EXPECT_TRUE(ReadFile(dir / "zout/SKY.DDS") == ReadFile(dir / "src/sky.dds"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStreams,
    ::testing::Values(ClosedCase{"Input", {0}}, ClosedCase{"Output", {1}}, ClosedCase{"Error", {2}},
                      ClosedCase{"InputAndOutput", {0, 1}}, ClosedCase{"All", {0, 1, 2}}),
    [](const ::testing::TestParamInfo<ClosedCase>& tested) { return tested.param.label; });

// ---------------------------------------------------------------------------------------
// Standard output whose reader has gone

struct GoneReaderCase {
  std::string label;
  std::string program;
  std::vector<std::string> args;
};

class GoneReader : public Edges, public ::testing::WithParamInterface<GoneReaderCase> {};

// The write fails like any other, and the run ends with its report and status 1,
// never killed by the signal.
TEST_P(GoneReader, EndsWithTheFailureReport) {
  const GoneReaderCase& c = GetParam();
  WriteFile(dir / "a.zra", Reference());

  RunResult r = testing_support::Run(c.program == "ZraPack" ? ZRAPACK_BIN : ZRAUNPACK_BIN, c.args,
                                     dir.path(), Options({}, true));

  EXPECT_EQ(r.status, 1) << "a status above 128 is a death by signal";
  const std::regex report("Exception EInOutError in module " +
                          testing_support::ModuleName(c.program) +
                          " at XXXXXXXX\\.\r\nI/O error [0-9]+\\.\r\n\r\n");
  EXPECT_TRUE(std::regex_match(MaskAddress(r.err), report)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, GoneReader,
                         ::testing::Values(GoneReaderCase{"Pack", "ZraPack", {"src", "b.zra"}},
                                           GoneReaderCase{"List", "ZraUnpack", {"a.zra", "/L"}},
                                           GoneReaderCase{"Extract", "ZraUnpack", {"a.zra", "out"}},
                                           GoneReaderCase{"Usage", "ZraUnpack", {}}),
                         [](const ::testing::TestParamInfo<GoneReaderCase>& tested) {
                           return tested.param.label;
                         });

// zra ends the same way, with its own message.
TEST_F(Edges, ZraReportsAGoneReader) {
  WriteFile(dir / "a.zra", Reference());
  RunResult r = testing_support::Run(ZRA_BIN, {"list", "a.zra"}, dir.path(), Options({}, true));
  EXPECT_EQ(r.status, 1) << "a status above 128 is a death by signal";
  EXPECT_TRUE(r.err.starts_with("zra: standard output: ")) << r.err;
}

}  // namespace
