// ZraUnpack's own decisions, in-process: what its directory reading accepts and raises,
// which names it writes, and what each entry's load makes of its payload. The console
// and the run's sequencing are left to the end-to-end tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "platform/failure.h"
#include "unpacker.h"
#include "zra/work.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::RawEntry;
using testing_support::TempDir;

// A run over `archive`, written into a scratch folder, its directory read.
struct Loaded {
  TempDir dir;
  unpacker::UnpackRun run;
  explicit Loaded(const std::string& archive) {
    run.archivePath = dir / "a.zra";
    testing_support::WriteFile(run.archivePath, archive);
  }
};

// The file code of what `f` raises, 0 for a failure of another kind, -1 for none.
template <class F>
int FileCodeOf(F&& f) {
  try {
    f();
  } catch (const platform::FileFailure& failure) {
    return failure.code();
  } catch (...) {
    return 0;
  }
  return -1;
}

int FailureCode(const std::exception_ptr& failure) {
  return failure ? FileCodeOf([&] { std::rethrow_exception(failure); }) : -1;
}

TEST(UnpackerDirectory, ReadsTheEntriesAndTheStartOfTheData) {
  ArchiveBuilder b;
  b.Add("road.bmp", "road");
  b.Add("sky.dds", "sky", false, 55);
  Loaded l(b.Build());
  unpacker::ReadDirectory(l.run);
  ASSERT_EQ(l.run.directory.size(), 2u);
  EXPECT_EQ(l.run.DataStart, 24 + 2 * 256);
  EXPECT_EQ(zra::NameText(l.run.directory[1]), "sky.dds");
  EXPECT_EQ(l.run.directory[1].Kind, 55);
  EXPECT_EQ(l.run.directory[1].Offset, l.run.directory[0].PackedSize);
}

// Short files fail as their reads would, and a count too large to hold as a range
// failure, before anything is reserved for the count.
TEST(UnpackerDirectory, CountsTheFileCantHoldFail) {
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
    int code;  // -1: no failure, 0: the range failure
  } cases[] = {
      {"sound", sound, -1},
      {"shorter than the header", sound.substr(0, 23), 100},
      {"directory cut short", sound.substr(0, 24 + 255), 100},
      {"count past the entries, bytes enough", pastWithData.Build(), -1},
      {"count past the file", past.Build(), 100},
      {"directory past 2 GiB", huge.Build(), 0},
      {"largest directory, not in the file", largest.Build(), 100},
  };
  for (const Case& c : cases) {
    Loaded l(c.file);
    bool range = false;
    const int code = FileCodeOf([&] {
      try {
        unpacker::ReadDirectory(l.run);
      } catch (const platform::RangeFailure&) {
        range = true;
        throw;
      }
    });
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(range, c.code == 0) << c.what;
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

  // A name that would make the output file the archive itself is passed over.
  ArchiveBuilder b;
  b.Add("a.zra", "x");
  Loaded l(b.Build());
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(l.dir.path().c_str()), 0);
  const std::optional<std::string> archiveItself = unpacker::OutputName(l.run, "A.ZRA");
  const std::optional<std::string> other = unpacker::OutputName(l.run, "b.zra");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_FALSE(archiveItself.has_value());
  EXPECT_EQ(other, std::optional<std::string>("B.ZRA"));
}

std::string Bytes(const zra::Buffer& b) {
  return b.size() == 0 ? std::string() : std::string(reinterpret_cast<char*>(b.data()), b.size());
}

// Entry "A" with these fields.
RawEntry Entry(std::int32_t offset, std::int32_t size, std::int32_t packedSize) {
  RawEntry e;
  e.offset = offset;
  e.size = size;
  e.packedSize = packedSize;
  e.name = "A";
  return e;
}

// What loading the only entry of an archive gives: the output, or the failure kept for
// the writer.
TEST(UnpackerLoad, EachPayloadGivesItsOutputOrItsFailure) {
  const std::string content = testing_support::SampleBytes(5000, 4);
  const std::string stream = testing_support::Deflate(content);
  std::string damaged = stream;
  damaged[stream.size() / 2] = static_cast<char>(damaged[stream.size() / 2] ^ 0x55);
  const auto length = static_cast<std::int32_t>(stream.size());
  const auto n = static_cast<std::int32_t>(content.size());
  // Content whose stream is exactly as long as itself.
  const std::string even = testing_support::ContentWithStreamLonger(0, 3000, 1);
  const std::string evenStream = testing_support::Deflate(even);
  const auto evenLength = static_cast<std::int32_t>(evenStream.size());
  struct Case {
    const char* what;
    RawEntry entry;
    std::string payload;
    std::string output;
    std::string failureText;  // "" for none
    int readCode;             // -1 for none
  } cases[] = {
      {"stream", Entry(0, n, length), stream, content, "", -1},
      {"stored", Entry(0, n, n), content, content, "", -1},
      {"Size wrong but not negative", Entry(0, 7, length), stream, content, "", -1},
      {"negative Size", Entry(0, -1, length), stream, "", "stream error", -1},
      {"damaged stream", Entry(0, n, length), damaged, "", "data error", -1},
      {"stream cut short", Entry(0, n, length - 10), stream.substr(0, stream.size() - 10), "",
       "buffer error", -1},
      {"nothing, Size 0", Entry(0, 0, 0), "", "", "", -1},
      {"nothing, Size 5", Entry(0, 5, 0), "", "", "buffer error", -1},
      // Stored, yet one whole stream of exactly its own length: inflated.
      {"stored stream of its own length", Entry(0, evenLength, evenLength), evenStream, even, "",
       -1},
      {"payload past the end", Entry(0, n, length + 1), stream, "", "", 100},
      {"negative offset", Entry(-1000, n, length), stream, "", "", 131},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b;
    b.AddRaw(c.entry, c.payload, true);
    Loaded l(b.Build());
    unpacker::ReadDirectory(l.run);
    unpacker::LoadedEntry loaded = unpacker::LoadEntry(l.run, 0);
    EXPECT_FALSE(loaded.allocationFailed) << c.what;
    EXPECT_FALSE(loaded.openFailure) << c.what;
    EXPECT_EQ(FailureCode(loaded.readFailure), c.readCode) << c.what;
    EXPECT_EQ(loaded.failureText.value_or(""), c.failureText) << c.what;
    EXPECT_FALSE(loaded.memoryShort) << c.what;
    EXPECT_TRUE(Bytes(loaded.output) == c.output) << c.what;
  }
}

// Output beyond the stated Size asks for memory first: granted, it grows; refused, the
// load gives up by letting the refusal pass; a shortage is kept as the entry's failure.
TEST(UnpackerLoad, GrowthPastTheStatedSizeAsksForMemory) {
  const std::string content(1 << 20, 'z');
  const std::string stream = testing_support::Deflate(content);
  ArchiveBuilder b;
  RawEntry& e = b.Add("a.bmp", content);
  e.size = 100;  // understated
  Loaded l(b.Build());
  unpacker::ReadDirectory(l.run);

  std::vector<std::int64_t> asked;
  unpacker::LoadedEntry granted =
      unpacker::LoadEntry(l.run, 0, [&](std::int64_t atLeast, std::int64_t wanted) {
        asked.push_back(atLeast);
        return wanted;
      });
  EXPECT_TRUE(Bytes(granted.output) == content);
  EXPECT_FALSE(asked.empty());

  EXPECT_THROW(
      unpacker::LoadEntry(
          l.run, 0, [](std::int64_t, std::int64_t) -> std::int64_t { throw zra::MemoryRefused{}; }),
      zra::MemoryRefused);

  // A grant below what the growth needs: memory can't be had.
  unpacker::LoadedEntry shortOfMemory =
      unpacker::LoadEntry(l.run, 0, [](std::int64_t atLeast, std::int64_t) { return atLeast - 1; });
  EXPECT_EQ(shortOfMemory.failureText.value_or(""), "Out of memory");
  EXPECT_TRUE(shortOfMemory.memoryShort);
  EXPECT_EQ(shortOfMemory.output.size(), 0u);
}

}  // namespace
