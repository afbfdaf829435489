// ZraUnpack's own decisions, in-process: how it opens an archive and what the failure
// report says of what the opening raises, and which names it writes. The console, the
// run's sequencing and the payloads are left to the end-to-end tests and to the
// library's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "env_wrapper.h"
#include "files.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "test_envs.h"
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

// The system's files, on one processor so that the k-th operation is the same in every
// run, with the system's own folders.
class OneProcessor : public testing_support::EnvWrapper {
 public:
  OneProcessor() : EnvWrapper(zra::Env::Default()) {}
  unsigned ProcessorCount() override { return 1; }
  std::unique_ptr<zra::Folder> OpenFolder(const std::string& path) override {
    return base().OpenFolder(path);
  }
};

// One in-process run with standard output caught: its transcript and, when a failure
// ended it, the library's error.
struct Caught {
  std::string out;
  std::optional<zra::Error> failure;
};

Caught RunCaught(const std::vector<std::string>& args, zra::Env& env, const TempDir& dir) {
  const std::string outPath = dir / "stdout";
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(saved >= 0 && fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0);
  close(fd);
  Caught caught;
  try {
    unpacker::RunZraUnpack(args, env);
  } catch (const zra::Error& e) {
    caught.failure = e;
  }
  platform::FlushConsole();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  caught.out = testing_support::ReadFile(outPath);
  return caught;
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
  OneProcessor system;
  std::size_t operations = 0;
  for (std::size_t k = 0; k == 0 || k <= operations; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    TempDir dir;
    testing_support::WriteFile(dir / "a.zra", archive.Build());
    testing_support::FaultyEnv faulty(system, k, testing_support::NoSpace());
    const Caught r = RunCaught({dir / "a.zra", dir / "out", "/F"}, faulty, dir);
    if (k == 0) operations = faulty.operationCount();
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
      continue;
    }
    EXPECT_TRUE(r.out.ends_with(testing_support::kDone)) << r.out;
    if (r.out != done) continue;
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(testing_support::ReadFile(dir / ("out/" + name)) == bytes) << name;
  }
  EXPECT_GT(operations, 2 * files.size());
}

}  // namespace
