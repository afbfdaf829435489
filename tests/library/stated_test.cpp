// Reading entries as their fields state them: what each payload gives, which failures
// damage one entry and which end the reading, the 32-bit positions and the opening for
// update, the in-order extraction over them, and the folder its files are created in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "target.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/reader.h"
#include "zra/work.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::RawEntry;

zra::Reader OpenAsStated(zra::Env& env, const std::string& archive,
                         zra::Positions positions = zra::Positions::Wrapped32) {
  testing_support::PutMemoryFile(env, "a.zra",
                                 std::vector<std::uint8_t>(archive.begin(), archive.end()));
  zra::OpenOptions options;
  options.validation = zra::Validation::DirectoryOnly;
  options.positions = positions;
  return zra::Reader::Open(env, "a.zra", options);
}

std::string Text(const zra::Buffer& b) {
  return b.size() == 0 ? std::string() : std::string(reinterpret_cast<char*>(b.data()), b.size());
}

RawEntry Entry(std::int32_t offset, std::int32_t size, std::int32_t packedSize) {
  RawEntry e;
  e.offset = offset;
  e.size = size;
  e.packedSize = packedSize;
  e.name = "A";
  return e;
}

// What made the read `f` raises fail, an empty code for none, kOther for a failure that
// is not the library's.
const std::error_code kOther(-1, std::generic_category());
template <class F>
std::error_code FileErrorOf(F&& f) {
  try {
    f();
  } catch (const zra::Error& e) {
    EXPECT_EQ(zra::SeverityOf(e), zra::Severity::ArchiveUnusable) << e.what();
    EXPECT_EQ(e.code(), zra::Errc::File) << e.what();
    return e.fileError();
  } catch (...) {
    return kOther;
  }
  return {};
}

TEST(StatedRead, EachPayloadGivesItsContentItsDamageOrItsFailure) {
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
    std::string content;
    std::string damage;     // "" for none
    std::error_code error;  // empty for none
  } cases[] = {
      {"stream", Entry(0, n, length), stream, content, "", {}},
      {"stored", Entry(0, n, n), content, content, "", {}},
      {"Size wrong but not negative", Entry(0, 7, length), stream, content, "", {}},
      {"bytes after the stream", Entry(0, n, length + 3), stream + "xyz", content, "", {}},
      {"negative Size", Entry(0, -1, length), stream, "", "stream error", {}},
      {"damaged stream", Entry(0, n, length), damaged, "", "data error", {}},
      {"stream cut short",
       Entry(0, n, length - 10),
       stream.substr(0, stream.size() - 10),
       "",
       "buffer error",
       {}},
      {"nothing, Size 0", Entry(0, 0, 0), "", "", "", {}},
      {"nothing, Size 5", Entry(0, 5, 0), "", "", "buffer error", {}},
      // Stored, yet one whole stream of exactly its own length: inflated.
      {"stored stream of its own length",
       Entry(0, evenLength, evenLength),
       evenStream,
       even,
       "",
       {}},
      {"payload past the end", Entry(0, n, length + 1), stream, "", "", zra::FileErrc::EndOfFile},
      {"negative offset", Entry(-1000, n, length), stream, "", "", zra::FileErrc::NegativePosition},
      {"negative packed size", Entry(0, n, -5), stream, "", "", zra::FileErrc::NegativeLength},
      // The data area starts at 280: the 32-bit sum is negative.
      {"position past 2 GiB", Entry(0x7FFFFFF0, 4, 4), "abcd", "", "",
       zra::FileErrc::NegativePosition},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b;
    b.AddRaw(c.entry, c.payload, true);
    auto env = zra::NewMemoryEnv();
    const zra::Reader reader = OpenAsStated(*env, b.Build());
    zra::StatedContent read;
    EXPECT_EQ(FileErrorOf([&] { read = reader.ReadAsStated(0); }), c.error) << c.what;
    EXPECT_FALSE(read.noMemoryForPayload) << c.what;
    EXPECT_EQ(read.damage ? std::string(read.damage->what()) : "", c.damage) << c.what;
    if (read.damage) {
      EXPECT_EQ(zra::SeverityOf(*read.damage), zra::Severity::EntryDamaged) << c.what;
    }
    EXPECT_TRUE(Text(read.content) == c.content) << c.what;
  }
}

// A payload past 2 GiB is where a 32-bit sum puts it, before the file's start, or
// where it is, past the file's end.
TEST(StatedRead, PositionsAreSummedAsTheOptionSays) {
  ArchiveBuilder b;
  b.AddRaw(Entry(0x7FFFFFF0, 4, 4), "abcd", true);
  auto env = zra::NewMemoryEnv();
  const std::int64_t exactPosition = 24 + 256 + std::int64_t{0x7FFFFFF0};
  const zra::Reader wrapped = OpenAsStated(*env, b.Build(), zra::Positions::Wrapped32);
  EXPECT_EQ(wrapped.entry(0).position, exactPosition - (std::int64_t{1} << 32));
  EXPECT_FALSE(wrapped.entry(0).inside);
  EXPECT_EQ(FileErrorOf([&] { wrapped.ReadAsStated(0); }), zra::FileErrc::NegativePosition);
  const zra::Reader exact = OpenAsStated(*env, b.Build(), zra::Positions::Exact);
  EXPECT_EQ(exact.entry(0).position, exactPosition);
  EXPECT_FALSE(exact.entry(0).inside);
  EXPECT_EQ(FileErrorOf([&] { exact.ReadAsStated(0); }), zra::FileErrc::EndOfFile);
}

// Output beyond the stated Size asks for room first: granted, it grows; refused, the
// reading gives up by letting the refusal pass; too little room damages the entry.
TEST(StatedRead, GrowthPastTheStatedSizeAsksForRoom) {
  const std::string content(1 << 20, 'z');
  ArchiveBuilder b;
  RawEntry& e = b.Add("a.bmp", content);
  e.size = 100;  // understated
  auto env = zra::NewMemoryEnv();
  const zra::Reader reader = OpenAsStated(*env, b.Build());

  std::vector<std::size_t> asked;
  const zra::StatedContent granted =
      reader.ReadAsStated(0, [&](std::size_t smallest, std::size_t larger) {
        asked.push_back(smallest);
        return larger;
      });
  EXPECT_TRUE(Text(granted.content) == content);
  EXPECT_FALSE(asked.empty());

  EXPECT_THROW(reader.ReadAsStated(
                   0, [](std::size_t, std::size_t) -> std::size_t { throw zra::MemoryRefused{}; }),
               zra::MemoryRefused);

  const zra::StatedContent shortOfRoom =
      reader.ReadAsStated(0, [](std::size_t smallest, std::size_t) { return smallest - 1; });
  ASSERT_TRUE(shortOfRoom.damage.has_value());
  EXPECT_EQ(shortOfRoom.damage->code(), zra::Errc::OutOfMemory);
  EXPECT_EQ(std::string(shortOfRoom.damage->what()), "Out of memory");
  EXPECT_EQ(shortOfRoom.content.size(), 0u);
}

// An archive that can't be written can't be opened for update, even by root; for
// reading it opens.
TEST(StatedRead, OpeningForUpdateRefusesAReadOnlyArchive) {
  ArchiveBuilder b;
  b.Add("a.bmp", "a");
  testing_support::TempDir dir;
  const std::string path = dir / "a.zra";
  testing_support::WriteFile(path, b.Build());
  testing_support::MakeReadOnly(path);
  zra::OpenOptions options;
  options.forUpdate = true;
  try {
    zra::Reader::Open(zra::Env::Default(), path, options);
    ADD_FAILURE() << "opened";
  } catch (const zra::Error& e) {
    EXPECT_EQ(e.fileError(), std::errc::permission_denied);
    EXPECT_EQ(e.path(), path);
  }
  options.forUpdate = false;
  EXPECT_EQ(zra::Reader::Open(zra::Env::Default(), path, options).entries().size(), 1u);
}

// What the consumer saw of one entry.
std::string Seen(std::size_t i, const zra::StatedEntry& e) {
  std::string seen = std::to_string(i) + ":";
  if (e.failure) {
    try {
      std::rethrow_exception(e.failure);
    } catch (const zra::Error& error) {
      seen += "failed " + std::string(error.what());
    }
  } else if (e.read.damage) {
    seen += e.read.damage->what();
  } else {
    seen += Text(e.read.content);
  }
  return seen;
}

// Every entry reaches the consumer in directory order, as one thread reading and
// consuming in turn would hand it over, however many read ahead; what the consumer
// raises ends the reading there.
TEST(StatedExtraction, HandsEveryEntryOverInOrderOnAnyNumberOfThreads) {
  ArchiveBuilder b;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string content =
        testing_support::SampleBytes(200 + 37 * i, static_cast<unsigned>(i));
    if (i % 7 == 3) {
      std::string stream = testing_support::Deflate(content);
      stream[stream.size() / 2] = static_cast<char>(stream[stream.size() / 2] ^ 0x55);
      RawEntry e = Entry(0, static_cast<std::int32_t>(content.size()),
                         static_cast<std::int32_t>(stream.size()));
      b.AddRaw(e, stream);
    } else if (i % 11 == 5) {
      b.AddRaw(Entry(1 << 20, 10, 10), "", true);  // past the end
    } else {
      b.Add("E" + std::to_string(i), content, i % 2 == 0);
    }
  }
  auto env = zra::NewMemoryEnv();
  const zra::Reader reader = OpenAsStated(*env, b.Build());
  auto run = [&](unsigned workers, std::size_t stopAt) {
    std::vector<std::string> seen;
    zra::StatedExtraction options;
    options.workers = workers;
    options.wanted = [](std::size_t i) { return i % 13 != 12; };
    try {
      zra::ExtractAsStated(reader, options, [&](std::size_t i, zra::StatedEntry&& e) {
        if (i == stopAt) throw std::runtime_error("stop");
        seen.push_back(Seen(i, e));
      });
    } catch (const std::runtime_error&) {
      seen.push_back("stopped");
    }
    return seen;
  };
  const std::vector<std::string> alone = run(1, SIZE_MAX);
  ASSERT_EQ(alone.size(), 60u);
  EXPECT_EQ(alone[3].substr(2), "data error");
  EXPECT_EQ(alone[5], "5:failed Read beyond end of file");
  EXPECT_EQ(alone[12], "12:");  // not wanted: handed over empty
  EXPECT_EQ(alone[0], "0:" + testing_support::SampleBytes(200, 0));
  EXPECT_EQ(run(8, SIZE_MAX), alone);
  std::vector<std::string> cut(alone.begin(), alone.begin() + 20);
  cut.push_back("stopped");
  EXPECT_EQ(run(8, 20), cut);
}

}  // namespace

namespace {

// A folder's files are created in the folder opened, whatever its path leads to by then,
// never through a link, and never over a read-only file.
TEST(FolderCreate, WritesInTheFolderOpenedNeverThroughALinkNorOverAReadOnlyFile) {
  if (testing_support::IsWindowsTarget()) GTEST_SKIP() << "links and renamed folders: POSIX";
  testing_support::TempDir dir;
  testing_support::MakeDir(dir / "out");
  testing_support::MakeDir(dir / "elsewhere");
  testing_support::WriteFile(dir / "elsewhere/kept", "kept");
  const std::unique_ptr<zra::Folder> folder = zra::Env::Default().OpenFolder(dir / "out");
  ASSERT_EQ(std::rename((dir / "out").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (dir / "out").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere/kept", (dir / "moved/LINK").c_str()), 0);

  std::unique_ptr<zra::WritableFile> file = folder->Create("A.BMP");
  file->Append("abc", 3);
  file->Close();
  EXPECT_EQ(testing_support::ReadFile(dir / "moved/A.BMP"), "abc");
  EXPECT_FALSE(testing_support::Exists(dir / "elsewhere/A.BMP"));
  try {
    folder->Create("LINK");
    ADD_FAILURE() << "created through a link";
  } catch (const zra::Error& e) {
    EXPECT_EQ(e.fileError(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(testing_support::ReadFile(dir / "elsewhere/kept"), "kept");
  testing_support::WriteFile(dir / "moved/LOCKED", "locked");
  testing_support::MakeReadOnly(dir / "moved/LOCKED");
  try {
    folder->Create("LOCKED");
    ADD_FAILURE() << "truncated a read-only file";
  } catch (const zra::Error& e) {
    EXPECT_EQ(e.fileError(), std::errc::permission_denied);
  }
  EXPECT_EQ(testing_support::ReadFile(dir / "moved/LOCKED"), "locked");
}

}  // namespace
