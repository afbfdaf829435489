// Both programs run their data phase on every processor they may use. What they print
// and write must not depend on that: each case runs once pinned to one processor and
// once on all of them, and the two runs must agree byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "zra/env.h"
#include "zra/folder.h"
#include "zra/writer.h"

namespace {

using namespace testing_support;

// Everything a run leaves behind that a user could see.
struct Outcome {
  RunResult result;
  std::map<std::string, std::string> files;  // the scratch folder's files and their bytes
};

void Collect(const std::string& root, const std::string& prefix,
             std::map<std::string, std::string>& files) {
  for (const std::string& name : ListDir(root + "/" + prefix)) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::string full = root + "/" + rel;
    if (IsRegularFile(full)) {
      // Sparse giants are compared by size only.
      files[rel] =
          FileSize(full) > (64 << 20) ? "size " + std::to_string(FileSize(full)) : ReadFile(full);
    } else {
      files[rel + "/"] = "";
      Collect(root, rel, files);
    }
  }
}

// Builds a fresh scratch folder with `setUp`, runs `program` in it and collects the result.
Outcome RunIn(const std::function<void(const TempDir&)>& setUp, const std::string& program,
              const std::vector<std::string>& args, int processors) {
  TempDir dir;
  setUp(dir);
  Outcome o;
  o.result = Run(program, args, dir.path(), std::nullopt, {"LC_ALL=C"}, processors);
  Collect(dir.path(), "", o.files);
  return o;
}

void ExpectSameOnOneAndAll(const std::function<void(const TempDir&)>& setUp,
                           const std::string& program, const std::vector<std::string>& args,
                           int expectedStatus) {
  if (AvailableProcessors() < 2) GTEST_SKIP() << "only one processor here";
  Outcome one = RunIn(setUp, program, args, 1);
  Outcome all = RunIn(setUp, program, args, 0);
  EXPECT_EQ(one.result.status, expectedStatus) << one.result.out << one.result.err;
  EXPECT_EQ(all.result.status, one.result.status);
  EXPECT_EQ(all.result.out, one.result.out);
  EXPECT_EQ(all.result.err, one.result.err);
  ASSERT_EQ(all.files.size(), one.files.size());
  for (const auto& [name, bytes] : one.files) {
    auto it = all.files.find(name);
    ASSERT_NE(it, all.files.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
}

// A folder of 60 sources of all kinds and sizes, a few large ones last in directory
// order, so that work really runs ahead of the writer.
void MakeSources(const std::string& folder) {
  MakeDir(folder);
  const char* exts[] = {"bmp", "zmd", "tga", "anm", "mag", "jpg", "dds"};
  for (unsigned i = 0; i < 60; ++i) {
    size_t length = i % 11 == 0 ? 0 : (i * 7919u) % 40000u;
    if (i >= 56) length = 1500000 + i * 1000;  // the .dds tail is the heavy part
    std::string name = "f" + std::to_string(100 + i) + "." + (i >= 56 ? "dds" : exts[i % 7]);
    WriteFile(folder + "/" + name, SampleBytes(length, i));
  }
}

void MakeSparse(const std::string& path, off_t length) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, length), 0);
  close(fd);
}

TEST(ParallelPacking, WritesTheSameArchive) {
  ExpectSameOnOneAndAll([](const TempDir& d) { MakeSources(d / "src"); }, ZRAPACK_BIN,
                        {"src", "out.zra"}, 0);
}

// The library's writer, given the folder as the library scans it, writes exactly the
// archive ZraPack writes, whatever order the work ran in.
TEST(ParallelPacking, TheLibraryWritesTheSameArchive) {
  TempDir dir;
  MakeSources(dir / "src");
  RunResult r = testing_support::Run(ZRAPACK_BIN, {"src", "out.zra"}, dir.path(), std::nullopt,
                                     {"LC_ALL=C"}, 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  zra::Env& env = zra::Env::Default();
  std::vector<zra::NewEntry> entries;
  for (const zra::FolderFile& f : zra::ScanFolder(env, dir / "src")) {
    entries.push_back(zra::NewEntry::FromFile(f.storedName, f.kind, f.path));
  }
  zra::WriteArchive(env, dir / "library.zra", entries);
  EXPECT_TRUE(ReadFile(dir / "library.zra") == ReadFile(dir / "out.zra"));
}

// An archive written into the folder it packs, under a packed pattern, is one of its own
// sources once it exists when the folder is scanned. It is read only when everything
// before it is written, as a single thread would read it, wherever it falls in order.
TEST(ParallelPacking, ArchiveAmongItsSourcesIsReadAsFarAsWritten) {
  for (std::string name : {"a.bmp", "f150.tga", "zz.dds"}) {
    SCOPED_TRACE(name);
    const std::string path = "src/" + name;
    auto setUp = [&](const TempDir& d) {
      MakeSources(d / "src");
      WriteFile(d / path, "an archive of an earlier run");
    };
    ExpectSameOnOneAndAll(setUp, ZRAPACK_BIN, {"src", path}, 0);

    TempDir dir;
    setUp(dir);
    ASSERT_EQ(testing_support::Run(ZRAPACK_BIN, {"src", path}, dir.path()).status, 0);
    const ParsedArchive archive = ParseArchive(ReadFile(dir / path));
    for (char& c : name)
      c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    std::size_t self = 0;
    while (self < archive.entries.size() && archive.entries[self].Name() != name)
      ++self;
    ASSERT_LT(self, archive.entries.size());
    // Its content is the archive up to its own payload: the header and directory as
    // first written, then every payload before it.
    const ParsedEntry& entry = archive.entries[self];
    const std::string content = Inflate(archive.Payload(self));
    const std::size_t dataStart = 24 + 256 * archive.entries.size();
    ASSERT_EQ(content.size(), dataStart + static_cast<std::size_t>(entry.offset));
    EXPECT_TRUE(content.substr(dataStart) == archive.file.substr(dataStart, entry.offset));
  }
}

struct PackFailure {
  const char* name;
  std::function<void(const std::string& folder)> damage;
  int status;
};

class ParallelPackingFailure : public ::testing::TestWithParam<PackFailure> {};

TEST_P(ParallelPackingFailure, EndsAtTheSameEntryWithTheSameTranscript) {
  const PackFailure& c = GetParam();
  ExpectSameOnOneAndAll(
      [&](const TempDir& d) {
        MakeSources(d / "src");
        c.damage(d / "src");
      },
      ZRAPACK_BIN, {"src", "out.zra"}, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelPackingFailure,
    ::testing::Values(
        PackFailure{"ReadOnlySource", [](const std::string& f) { MakeReadOnly(f + "/f130.tga"); },
                    1},
        // 2 GiB is past what an entry can hold: reported as too large to load, and the
        // incomplete archive ends the run with status 1.
        PackFailure{"SourceTooLarge",
                    [](const std::string& f) { MakeSparse(f + "/f131.bmp", off_t{1} << 31); }, 1},
        PackFailure{"NameCut",
                    [](const std::string& f) {
                      WriteFile(f + "/f132" + std::string(240, 'x') + ".jpg", "cut");
                    },
                    1}),
    [](const auto& p) { return std::string(p.param.name); });

// An archive of the fixture folder, as the packer writes it.
std::string PackedFixture() {
  TempDir d;
  MakeSources(d / "src");
  RunResult r = Run(ZRAPACK_BIN, {"src", "a.zra"}, d.path(), std::nullopt, {"LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return ReadFile(d / "a.zra");
}

struct UnpackCase {
  const char* name;
  std::function<std::string()> archive;
  int status;
};

class ParallelExtraction : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(ParallelExtraction, LeavesTheSameFilesAndTranscript) {
  const UnpackCase& c = GetParam();
  std::string bytes = c.archive();
  ExpectSameOnOneAndAll([&](const TempDir& d) { WriteFile(d / "a.zra", bytes); }, ZRAUNPACK_BIN,
                        {"a.zra", "out"}, c.status);
}

// Entries 0..39 of assorted content, with entry 20 replaced by `special`.
std::string ArchiveWith(const std::function<void(ArchiveBuilder&)>& special) {
  ArchiveBuilder b;
  for (unsigned i = 0; i < 40; ++i) {
    if (i == 20) {
      special(b);
      continue;
    }
    b.Add("E" + std::to_string(i) + ".BMP", SampleBytes(i * 5000u, i), i % 5 != 0);
  }
  return b.Build();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelExtraction,
    ::testing::Values(
        UnpackCase{"PackedByZraPack", PackedFixture, 0},
        UnpackCase{"DamagedStream",
                   [] {
                     return ArchiveWith([](ArchiveBuilder& b) {
                       std::string s = Deflate(SampleBytes(9000, 1));
                       s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x5A);
                       b.AddRaw({18, 0, 9000, static_cast<int32_t>(s.size()), "BAD.BMP"}, s);
                     });
                   },
                   0},
        // Output far beyond the size the entry claims takes the path that retries alone.
        UnpackCase{"SizeUnderstated",
                   [] {
                     return ArchiveWith([](ArchiveBuilder& b) {
                       std::string s = Deflate(std::string(30 << 20, 'z'));
                       b.AddRaw({18, 0, 10, static_cast<int32_t>(s.size()), "BIG.BMP"}, s);
                     });
                   },
                   0},
        // Every entry's output outgrows what it claims, by factors from 2 to 4000, with
        // failures met past the claim: they grow on every processor, in order.
        UnpackCase{"EverySizeUnderstated",
                   [] {
                     ArchiveBuilder b;
                     for (unsigned i = 0; i < 60; ++i) {
                       const std::string content = SampleBytes(20000u + i * 4000u, i);
                       std::string s = Deflate(content);
                       if (i % 17 == 5) s.resize(s.size() * 3 / 4);  // cut short
                       if (i % 19 == 7) s[s.size() / 2] ^= 0x5A;     // damaged
                       const auto size = static_cast<int32_t>(content.size() >> (1 + i % 12));
                       b.AddRaw({18, 0, i % 13 == 3 ? 0 : size, static_cast<int32_t>(s.size()),
                                 "U" + std::to_string(i) + ".BMP"},
                                s);
                     }
                     return b.Build();
                   },
                   0},
        UnpackCase{"StoredStreamAsLongAsItsContent",
                   [] {
                     return ArchiveWith([](ArchiveBuilder& b) {
                       std::string s = Deflate(ContentWithStreamLonger(0, 200000, 4));
                       const auto n = static_cast<int32_t>(s.size());
                       b.AddRaw({18, 0, n, n, "SAME.BMP"}, s);
                     });
                   },
                   0},
        UnpackCase{"PayloadPastTheEnd",
                   [] {
                     return ArchiveWith([](ArchiveBuilder& b) {
                       b.AddRaw({18, 0x40000000, 100, 50, "FAR.BMP"}, "", true);
                     });
                   },
                   1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
