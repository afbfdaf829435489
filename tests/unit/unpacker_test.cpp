// ZraUnpack's own decisions, in-process: how it opens an archive and what the failure
// report says of what the opening raises, and which names it writes. The console, the
// run's sequencing and the payloads are left to the end-to-end tests and to the
// library's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "platform/failure.h"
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

}  // namespace
