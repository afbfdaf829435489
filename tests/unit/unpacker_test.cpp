// ZraUnpack's own decisions, in-process: how it opens an archive and what the failure
// report says of what the opening raises, and which names it writes. The console, the
// run's sequencing and the payloads are left to the end-to-end tests and to the
// library's.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "fault_walk.h"
#include "files.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "transcript.h"
#include "unpacker.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::TempDir;

// The run over `archive`, written into a scratch folder.
struct Loaded {
  TempDir dir;
  unpacker::UnpackRun run;
  explicit Loaded(const std::string& archive) {
    run.env = &zra::Env::Default();
    run.archivePath = dir / "a.zra";
    testing_support::WriteFile(run.archivePath, archive);
  }
};

TEST(UnpackerDirectory, ReadsTheEntriesAndTheStartOfTheData) {
  ArchiveBuilder b;
  b.Add("road.bmp", "road");
  b.Add("sky.dds", "sky", false, 55);
  b.entries()[1].offset = 0x7FFFFFF0;  // its position is negative in 32 bits
  Loaded l(b.Build());
  const zra::Reader reader = unpacker::OpenArchive(l.run);
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.dataStart(), 24 + 2 * 256);
  EXPECT_EQ(reader.entry(1).storedName, "sky.dds");
  EXPECT_EQ(reader.entry(1).kind, 55);
  EXPECT_LT(reader.entry(1).position, 0);
}

// Short files fail as their reads would, and a count too large to hold as a range
// failure, before anything is reserved for the count; a read-only archive can't be
// opened for writing.
TEST(UnpackerDirectory, ArchivesThatCantBeReadEndWithTheirReport) {
  ArchiveBuilder one;
  one.Add("a.bmp", "a");
  const std::string sound = one.Build();
  ArchiveBuilder past;
  past.Add("a.bmp", "a");
  past.SetCount(2);
  ArchiveBuilder pastWithData = past;
  pastWithData.AppendData(std::string(256, 'x'));  // bytes a second entry is read from
  ArchiveBuilder huge;
  huge.SetCount(0x00800000);  // 2 GiB of directory: one entry past the range
  ArchiveBuilder largest;
  largest.SetCount(0x007FFFFF);  // within the range, but not in this file
  struct Case {
    const char* what;
    std::string file;
    bool readOnly;
    std::string report;  // kind and message; "" for none
  } cases[] = {
      {"sound", sound, false, ""},
      {"shorter than the header", sound.substr(0, 23), false,
       "EInOutError Read beyond end of file"},
      {"directory cut short", sound.substr(0, 24 + 255), false,
       "EInOutError Read beyond end of file"},
      {"count past the entries, bytes enough", pastWithData.Build(), false, ""},
      {"count past the file", past.Build(), false, "EInOutError Read beyond end of file"},
      {"directory past 2 GiB", huge.Build(), false, "ERangeError Range check error"},
      {"largest directory, not in the file", largest.Build(), false,
       "EInOutError Read beyond end of file"},
      {"read-only", sound, true, "EInOutError File access denied"},
  };
  for (const Case& c : cases) {
    Loaded l(c.file);
    if (c.readOnly) testing_support::MakeReadOnly(l.run.archivePath);
    std::string report;
    try {
      unpacker::OpenArchive(l.run);
    } catch (const zra::Error& e) {
      std::string kind, message;
      platform::ReportKindAndMessage(e, kind, message);
      report = kind + " " + message;
    }
    EXPECT_EQ(report, c.report) << c.what;
  }
}

TEST(UnpackerNames, OnlyPlainNamesInTheOutputFolderAreWritten) {
  struct Case {
    std::string stored;
    bool written;
  } cases[] = {
      {"ROAD.BMP", true}, {"", false},         {".", false},       {"..", false},
      {"...", true},      {"A/B.BMP", false},  {"A\\B", false},    {"C:X.BMP", false},
      {".HIDDEN", true},  {"\xE9T\xE9", true}, {"SKY.DDS ", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unpacker::MayBeWritten(c.stored), c.written) << c.stored;
}

testing_support::CaughtRun RunCaught(const std::vector<std::string>& args, zra::Env& env,
                                     const TempDir& dir) {
  return testing_support::RunCaught(
      dir,
      [&] {
        unpacker::RunZraUnpack(args, env);
        return false;
      },
      platform::FlushConsole);
}

// Every file operation of an extraction fails in turn through the Env. A run ends with
// the failure it met, unchanged (or, when the output folder could not be made, with
// the failure to enter it), or finishes; it writes nothing but the entries' files,
// and a run that prints nothing but its marks has written every file whole.
TEST(UnpackerFaults, EveryEnvOperationThatFailsEndsTheRunOrIsTold) {
  const std::map<std::string, std::string> files = {
      {"ROAD.BMP", testing_support::SampleBytes(3000, 1)},
      {"EMPTY.TGA", ""},
      {"SKY.DDS", testing_support::SampleBytes(20000, 3)},
  };
  ArchiveBuilder archive;
  for (const auto& [name, bytes] : files)
    archive.Add(name, bytes, name != "EMPTY.TGA");
  const std::string marks = "\r\n" + std::string(files.size(), '*') + "\r\n";
  const std::string done =
      testing_support::Banner("ZraUnpack") + "Busy...\r\n" + marks + testing_support::kDone;
  const std::size_t operations = testing_support::WalkFaults([&](std::size_t, zra::Env& env) {
    TempDir dir;
    testing_support::WriteFile(dir / "a.zra", archive.Build());
    const testing_support::CaughtRun r = RunCaught({dir / "a.zra", dir / "out", "/F"}, env, dir);
    EXPECT_EQ(testing_support::ReadFile(dir / "a.zra"), archive.Build());
    if (testing_support::Exists(dir / "out")) {
      for (const std::string& name : testing_support::ListDir(dir / "out"))
        EXPECT_EQ(files.count(name), 1u) << name;
    }
    if (r.failure) {
      // A folder that could not be made fails only when it is entered.
      const bool folderNotMade =
          r.failure->path() == dir / "out" && !testing_support::Exists(dir / "out");
      EXPECT_EQ(platform::LegacyFileCode(r.failure->fileError(), r.failure->path()),
                folderNotMade ? 2 : 112)
          << r.failure->what();
      EXPECT_NE(r.out, done);
      return;
    }
    EXPECT_TRUE(r.out.ends_with(testing_support::kDone)) << r.out;
    if (r.out != done) return;
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(testing_support::ReadFile(dir / ("out/" + name)) == bytes) << name;
  });
  EXPECT_GT(operations, 2 * files.size());
}

}  // namespace
