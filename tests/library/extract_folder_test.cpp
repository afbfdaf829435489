// Extraction into a folder: what becomes of each entry and of what already has its
// name, the same on one thread and on many; a run stopped midway; the conversion hook.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/reader.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::RawEntry;
using testing_support::TempDir;
using zra::ExtractOutcome;
using zra::ExtractRefusal;

// The fixture's archive holds a payload that isn't zlib data and two entries sharing one payload.
// Asking for validation of the directory only lets such an archive open, so that the extraction is
// what judges those entries.
zra::Reader OpenLoose(const std::string& path) {
  zra::OpenOptions options;
  options.validation = zra::Validation::DirectoryOnly;
  return zra::Reader::Open(zra::Env::Default(), path, options);
}

// Indices 0 to n-1 in directory order. The tests also use this as the order in which progress must
// be reported.
std::vector<std::size_t> All(const zra::Reader& reader) {
  std::vector<std::size_t> all(reader.entries().size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i;
  return all;
}

// Uses lstat, so a dangling link still counts as a link; with stat it would look like a missing
// file.
bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every name in `folder` is one of `names`: nothing half-written is left behind.
void ExpectOnly(const std::string& folder, const std::set<std::string>& names) {
  // One-way check: a name in the set but missing from the folder passes, so callers test
  // separately for the files that must be there.
  for (const std::string& name : testing_support::ListDir(folder))
    EXPECT_TRUE(names.count(name) != 0) << "left in the folder: " << name;
}

// The refusal defaults to None, so a row that gives just an outcome also asserts that no refusal
// is reported with it.
struct Expected {
  ExtractOutcome outcome;
  ExtractRefusal refusal = ExtractRefusal::None;
};

// An archive of every kind of entry, and a folder with something at some of their
// names: a file, a folder, a FIFO, a dangling link and a link to the archive.
class Fixture {
 public:
  // Writes the archive but not the output folder. The order of the Add calls is the contract here:
  // the expectation tables in the test are indexed by it, from 0 for A.BMP to 11 for FIFO.BMP, so
  // a new entry in the middle shifts every later row.
  explicit Fixture(const TempDir& dir) : archive(dir / "a.zra"), out(dir / "out") {
    ArchiveBuilder b;
    b.Add("A.BMP", "alpha");
    b.Add("TWIN.TGA", "first");
    b.Add("twin.tga", "second");  // the same name to a case-blind system
    b.Add("..", "dots");
    RawEntry damaged;
    damaged.name = "BAD.BMP";
    damaged.size = 5;
    // Matches the 8 bytes of "not zlib", so the recorded length is right and what fails is the
    // payload itself.
    damaged.packedSize = 8;
    b.AddRaw(damaged, "not zlib");
    b.Add("V.BMP", "shared");
    RawEntry copy = b.entries().back();  // one payload behind two entries
    copy.name = "C.BMP";
    // No payload bytes are added for the copy. Both sharers, entries 5 and 6, are expected to be
    // refused, not just the later one.
    b.AddRaw(copy, "", true);
    b.Add("LINK.BMP", "link");
    b.Add("DIR.BMP", "dir");
    b.Add("OLD.BMP", "new");
    b.Add("DANGLE.BMP", "dangle");
    b.Add("FIFO.BMP", "fifo");
    bytes = b.Build();
    testing_support::WriteFile(archive, bytes);
  }

  void Prepare() const {
    testing_support::MakeDir(out);
    // The target is relative to the link's own folder, so it names the archive being read. Writing
    // through this link would destroy the source during the run.
    EXPECT_EQ(symlink("../a.zra", (out + "/LINK.BMP").c_str()), 0);
    testing_support::MakeDir(out + "/DIR.BMP");
    testing_support::WriteFile(out + "/OLD.BMP", "old");
    // Followed, this link would create out/nowhere, which the test looks for afterwards.
    EXPECT_EQ(symlink("nowhere", (out + "/DANGLE.BMP").c_str()), 0);
    // Nothing reads from this FIFO, so an extraction that simply opened it for writing would hang.
    EXPECT_EQ(mkfifo((out + "/FIFO.BMP").c_str(), 0600), 0);
  }

  std::string archive;
  std::string out;
  std::string bytes;
};

TEST(ExtractToFolder, SettlesEveryEntryTheSameOnAnyNumberOfThreads) {
  const std::vector<Expected> kept = {
      {ExtractOutcome::Written},
      {ExtractOutcome::Written},
      {ExtractOutcome::Exists},  // the first of the name wins
      {ExtractOutcome::Refused, ExtractRefusal::Name},
      {ExtractOutcome::Damaged},
      {ExtractOutcome::Refused, ExtractRefusal::Overlap},
      {ExtractOutcome::Refused, ExtractRefusal::Overlap},
      {ExtractOutcome::Refused, ExtractRefusal::Archive},
      {ExtractOutcome::Exists},
      {ExtractOutcome::Exists},
      {ExtractOutcome::Exists},
      {ExtractOutcome::Exists},
  };
  // Rows not changed below hold in both modes: overwriting doesn't lift a refusal for the name, an
  // overlap or the archive itself, nor does it mend damaged data.
  std::vector<Expected> replaced = kept;
  // Row 1 stays Written too: the first twin is written in its turn and then replaced by the
  // second, so both report success for one file.
  replaced[2] = {ExtractOutcome::Written};  // the last of the name wins
  // A folder is never replaced by a file. Without overwrite the same entry merely reports Exists.
  replaced[8] = {ExtractOutcome::Refused, ExtractRefusal::Folder};
  replaced[9] = replaced[10] = replaced[11] = {ExtractOutcome::Written};

  for (const bool overwrite : {false, true}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(overwrite ? "overwrite" : "keep") + ", threads " +
                   std::to_string(threads));
      // Each combination gets a fresh folder, since a run changes what stands at the names.
      TempDir dir;
      const Fixture fixture(dir);
      fixture.Prepare();
      const zra::Reader reader = OpenLoose(fixture.archive);
      zra::FolderExtractOptions options;
      options.overwrite = overwrite;
      options.threads = threads;
      std::vector<std::size_t> reported;
      // The vector is filled without a lock, so the test depends on progress calls not
      // overlapping, even with four threads.
      options.progress = [&](const zra::ExtractedEntry& e) {
        reported.push_back(e.index);
        return true;
      };
      const zra::FolderExtraction result =
          zra::ExtractToFolder(zra::Env::Default(), reader, fixture.out, All(reader), options);
      EXPECT_FALSE(result.stopped);
      // Reports must come in the order the entries were chosen, whichever thread ends first.
      EXPECT_EQ(reported, All(reader));
      const std::vector<Expected>& expected = overwrite ? replaced : kept;
      ASSERT_EQ(result.entries.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const zra::ExtractedEntry& e = result.entries[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " " + e.name + ": " + e.reason);
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(e.outcome, expected[i].outcome);
        EXPECT_EQ(e.refusal, expected[i].refusal);
      }
      EXPECT_TRUE(result.entries[4].error.has_value());
      const auto file = [&](const std::string& name) {
        return testing_support::ReadFile(fixture.out + "/" + name);
      };
      EXPECT_EQ(file("A.BMP"), "alpha");
      // Both twins settle on this one file; a separate twin.tga would fail the folder check below.
      EXPECT_EQ(file("TWIN.TGA"), overwrite ? "second" : "first");
      // LINK.BMP leads to the archive, so unchanged bytes show that nothing was written through
      // it.
      EXPECT_EQ(testing_support::ReadFile(fixture.archive), fixture.bytes);
      EXPECT_TRUE(IsLink(fixture.out + "/LINK.BMP"));
      EXPECT_EQ(file("OLD.BMP"), overwrite ? "new" : "old");
      // A link at the name is replaced itself, never followed.
      EXPECT_EQ(IsLink(fixture.out + "/DANGLE.BMP"), !overwrite);
      EXPECT_FALSE(testing_support::Exists(fixture.out + "/nowhere"));
      EXPECT_EQ(testing_support::IsRegularFile(fixture.out + "/FIFO.BMP"), overwrite);
      // Read only after it has been replaced: in keep mode the name is still a FIFO, and opening
      // it with no writer would block the test.
      if (overwrite) {
        EXPECT_EQ(file("FIFO.BMP"), "fifo");
      }
      // BAD.BMP, V.BMP and C.BMP are absent from the set, so neither a damaged nor an overlapping
      // entry may leave a file, even an empty one.
      ExpectOnly(fixture.out,
                 {"A.BMP", "TWIN.TGA", "LINK.BMP", "DIR.BMP", "OLD.BMP", "DANGLE.BMP", "FIFO.BMP"});
    }
  }
}

// Twin names throughout, so that every file waits under a temporary name for its turn.
std::string TwinArchive(std::size_t pairs) {
  ArchiveBuilder b;
  for (std::size_t k = 0; k < pairs; ++k) {
    // Pair k takes entries 2k and 2k+1. The first twin has 3000 bytes and the second 6, so a
    // file's size tells which of them it came from.
    b.Add("F" + std::to_string(k) + ".BMP", testing_support::SampleBytes(3000, unsigned(k)));
    b.Add("f" + std::to_string(k) + ".bmp", "second");
  }
  return b.Build();
}

TEST(ExtractToFolder, StoppedRunStartsNothingMoreAndLeavesNoTemporaries) {
  constexpr std::size_t kPairs = 200;
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "the callback raises" : "the callback says stop");
    TempDir dir;
    testing_support::WriteFile(dir / "a.zra", TwinArchive(kPairs));
    testing_support::MakeDir(dir / "out");
    const zra::Reader reader = OpenLoose(dir / "a.zra");
    zra::FolderExtractOptions options;
    options.threads = 4;
    std::size_t calls = 0;
    options.progress = [&](const zra::ExtractedEntry&) {
      // The first two calls let the run go on and the third ends it, one way or the other.
      if (++calls < 3) return true;
      if (raise) throw std::runtime_error("enough");
      return false;
    };
    // Declared outside the branches; when the callback raises, nothing is assigned to it and only
    // the folder can be checked.
    zra::FolderExtraction result;
    if (raise) {
      EXPECT_THROW(result = zra::ExtractToFolder(zra::Env::Default(), reader, dir / "out",
                                                 All(reader), options),
                   std::runtime_error);
    } else {
      result = zra::ExtractToFolder(zra::Env::Default(), reader, dir / "out", All(reader), options);
      EXPECT_TRUE(result.stopped);
      // More than three is allowed, as entries already under way may still be settled after the
      // stop, but they must form an unbroken run from index 0.
      EXPECT_GE(result.entries.size(), 3u);
      EXPECT_LT(result.entries.size(), 2 * kPairs);
      for (std::size_t k = 0; k < result.entries.size(); ++k)
        EXPECT_EQ(result.entries[k].index, k);
    }
    // Once it has stopped the run or raised, the callback isn't called again, even if further
    // entries are settled.
    EXPECT_EQ(calls, 3u);
    std::set<std::string> names;
    for (std::size_t k = 0; k < kPairs; ++k)
      names.insert("F" + std::to_string(k) + ".BMP");
    ExpectOnly(dir / "out", names);
    const std::vector<std::string> left = testing_support::ListDir(dir / "out");
    EXPECT_LT(left.size(), kPairs);
    // 3000 bytes means the first twin, and whole: a cut file or the 6-byte second twin would show
    // here.
    for (const std::string& name : left)
      EXPECT_EQ(testing_support::FileSize(dir / "out/" + name), 3000) << name;
  }
}

TEST(ExtractToFolder, ConversionNamesAndFillsTheFile) {
  TempDir dir;
  ArchiveBuilder b;
  b.Add("PIC.BMP", "picture");
  b.Add("PIC.BMP.PNG", "a file of the converted name");
  b.Add("ODD.BMP", "undecodable");
  b.Add("TEXT.TXT", "text");
  testing_support::WriteFile(dir / "a.zra", b.Build());
  testing_support::MakeDir(dir / "out");
  const zra::Reader reader = OpenLoose(dir / "a.zra");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TempDir out;
    zra::FolderExtractOptions options;
    options.threads = threads;
    options.lowercase = true;  // so that the converted name is the other entry's
    // Added to the whole name, not put in place of the extension: PIC.BMP becomes pic.bmp.png.
    options.conversion.suffix = ".png";
    options.conversion.convert = [](std::size_t index) {
      zra::ConvertedEntry c;
      if (index == 0) {
        c.converted = true;
        c.content = {'P', 'N', 'G'};
      } else if (index == 2) {
        // The converted flag stays false, so the entry's own bytes are written under its plain
        // name, and the note travels with the result. Entries 1 and 3 go the same way without a
        // note.
        c.note = "cannot decode";
      }
      return c;
    };
    const zra::FolderExtraction result =
        zra::ExtractToFolder(zra::Env::Default(), reader, out.path(), All(reader), options);
    ASSERT_EQ(result.entries.size(), 4u);
    // The result carries the name of the file as written, not the name in the archive.
    EXPECT_EQ(result.entries[0].name, "pic.bmp.png");
    EXPECT_TRUE(result.entries[0].converted);
    EXPECT_EQ(result.entries[0].outcome, ExtractOutcome::Written);
    // The same file name: the first entry of it wins.
    EXPECT_EQ(result.entries[1].outcome, ExtractOutcome::Exists);
    EXPECT_EQ(result.entries[2].note, "cannot decode");
    EXPECT_FALSE(result.entries[2].converted);
    EXPECT_EQ(testing_support::ReadFile(out / "pic.bmp.png"), "PNG");
    EXPECT_EQ(testing_support::ReadFile(out / "odd.bmp"), "undecodable");
    EXPECT_EQ(testing_support::ReadFile(out / "text.txt"), "text");
    ExpectOnly(out.path(), {"pic.bmp.png", "odd.bmp", "text.txt"});
  }
}

TEST(ExtractToFolder, RaisesForNoFolderAndForAnEntryNotThere) {
  TempDir dir;
  ArchiveBuilder b;
  b.Add("A.BMP", "alpha");
  testing_support::WriteFile(dir / "a.zra", b.Build());
  const zra::Reader reader = OpenLoose(dir / "a.zra");
  zra::Env& env = zra::Env::Default();
  // Returns the code of the error raised. If none is, the failure is recorded and Cancelled is
  // returned, which no check below expects.
  const auto codeOf = [&](const std::string& folder, const std::vector<std::size_t>& chosen) {
    try {
      zra::ExtractToFolder(env, reader, folder, chosen, {});
    } catch (const zra::Error& e) {
      return e.code();
    }
    ADD_FAILURE() << "nothing raised";
    return zra::Errc::Cancelled;
  };
  EXPECT_EQ(codeOf(dir / "missing", {0}), zra::Errc::File);
  // The path exists but is a regular file, which fails with the same code as a missing folder.
  EXPECT_EQ(codeOf(dir / "a.zra", {0}), zra::Errc::File);
  // The archive has one entry, so index 1 is just past the end; the folder is good, leaving the
  // index as the only cause.
  EXPECT_EQ(codeOf(dir.path(), {1}), zra::Errc::Argument);
  // Nothing chosen: the folder is not even opened.
  EXPECT_TRUE(zra::ExtractToFolder(env, reader, dir / "missing", {}, {}).entries.empty());
}

}  // namespace
