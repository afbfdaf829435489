// Editing through the library alone, on a file system in memory: what a refusal raises,
// removing the names no file may have, pictures through the encoder a caller gives, a
// write the progress callback cancels, and the account of what a write did.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "zra/edit.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/reader.h"

namespace zra {
namespace {

using testing_support::ArchiveBuilder;
using testing_support::Deflate;
using testing_support::RawEntry;
using testing_support::SampleBytes;

// Each test fills a fresh in-memory Env with loose files and an archive, opens that archive as a
// shared Reader, and asks a plan function for an edit. WriteEdit then carries the plan out on the
// same path, and the test reopens the archive to see what was really stored. Where an edit is
// refused or cancelled, the archive's bytes and its folder's listing are compared instead. Nothing
// is shared between cases but the archive's path.
const std::string kArchive = "arc/game.zra";

// The iterator pair copies every byte, zeros included, so sample data and whole built archives
// pass through as unharmed as text.
void Put(Env& env, const std::string& path, const std::string& content) {
  PutMemoryFile(env, path, Bytes(content.begin(), content.end()));
}

// A missing file marks the test failed but lets it run on, since gtest's ASSERT macros can't be
// used in a function that returns a value.
std::string Text(Env& env, const std::string& path) {
  bool found = false;
  const Bytes b = MemoryFileBytes(env, path, &found);
  EXPECT_TRUE(found) << path;
  return std::string(b.begin(), b.end());
}

// Sorted, so that a comparison doesn't hang on the order ListFolder gives. The tests use it to
// show that a write left no second file beside the archive.
std::vector<std::string> Names(Env& env, const std::string& folder) {
  std::vector<std::string> names;
  for (const FolderItem& item : env.ListFolder(folder))
    names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Strict by default, so a plain reopening also checks the names. An archive with a name no file
// may have throws here unless the caller passes AnyNames.
std::shared_ptr<const Reader> Open(Env& env, const std::string& path,
                                   Validation validation = Validation::Strict) {
  return std::make_shared<const Reader>(Reader::Open(env, path, validation));
}

// An absent name fails the test and gives an empty string; returning early keeps the empty
// optional from being dereferenced.
std::string ContentOf(const Reader& archive, const std::string& name) {
  const std::optional<std::size_t> index = archive.Find(name);
  EXPECT_TRUE(index) << name;
  if (!index) return {};
  const Bytes b = archive.ReadContent(*index);
  return std::string(b.begin(), b.end());
}

// An archive of road.bmp, hero.zmd and water.dds, packed from the folder "base".
std::unique_ptr<Env> BaseArchive() {
  auto env = NewMemoryEnv();
  Put(*env, "base/road.bmp", SampleBytes(3000, 1));
  Put(*env, "base/hero.zmd", SampleBytes(2000, 2));
  Put(*env, "base/water.dds", SampleBytes(6000, 3));
  // The three files become entries 0 to 2 under upper-case stored names, such as WATER.DDS. Tests
  // that pass indices or look up names rely on both.
  WriteEdit(*env, kArchive, PlanPack(*env, "base"));
  return env;
}

// Every refusal is raised while planning, with its code, and nothing is written.
TEST(LibraryEdit, RefusalsCarryTheirCodes) {
  struct Case {
    const char* what;
    // The plan's return value is dropped, because a case passes only when planning throws.
    std::function<void(Env&, std::shared_ptr<const Reader>)> plan;
    Errc code;
  };
  const std::vector<Case> cases = {
      {"a folder of no pattern", [](Env& env, auto) { PlanPack(env, "docs"); }, Errc::NoMatch},
      {"update from a folder of no pattern", [](Env& env, auto a) { PlanUpdate(env, a, "docs"); },
       Errc::NoMatch},
      {"a folder's name too long to store", [](Env& env, auto) { PlanPack(env, "long"); },
       Errc::Name},
      {"a file name of no pattern", [](Env& env, auto a) { PlanAdd(env, a, {"new/readme.txt"}); },
       Errc::Argument},
      {"two files of one stored name",
       [](Env& env, auto a) {
         // The two paths differ only in folder and letter case, so both come down to the stored
         // name X.BMP.
         PlanAdd(env, a, {"new/x.bmp", "other/X.BMP"});
       },
       Errc::Argument},
      {"a stored name for two files",
       [](Env& env, auto a) {
         // One name given through `as` can't serve two files, though their own names would clash
         // here as well.
         AddOptions options;
         options.as = "y.bmp";
         PlanAdd(env, a, {"new/x.bmp", "other/X.BMP"}, options);
       },
       Errc::Argument},
      {"a missing file", [](Env& env, auto a) { PlanAdd(env, a, {"new/gone.bmp"}); },
       Errc::NotFound},
      {"a picture without an encoder",
       [](Env& env, auto a) { PlanAdd(env, a, {"new/water.dds.png"}); }, Errc::Argument},
      {"an index past the last entry",
       [](Env&, auto a) {
         // Index 0 is valid and 3 is one past the last of three entries, so one bad index refuses
         // the whole list.
         PlanRemove(a, {0, 3});
       },
       Errc::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets the same set of files, whichever of them it uses, and a new Env, so an
    // earlier case can't affect a later one.
    auto env = BaseArchive();
    Put(*env, "docs/readme.txt", "r");
    // With its extension the name comes to 244 characters.
    Put(*env, "long/" + std::string(240, 'n') + ".bmp", "n");
    Put(*env, "new/readme.txt", "r");
    Put(*env, "new/x.bmp", "x");
    Put(*env, "new/water.dds.png", "p");
    Put(*env, "other/X.BMP", "X");
    const std::string before = Text(*env, kArchive);
    try {
      c.plan(*env, Open(*env, kArchive));
      // Reached only when planning returns normally. The checks below still run then, and show
      // whether the archive was touched too.
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_EQ(Text(*env, kArchive), before);
    EXPECT_EQ(Names(*env, "arc"), std::vector<std::string>{"game.zra"});
  }
}

// An archive holding a name no file may have can't be written again with that entry
// kept; removing it gives an archive any reader takes whole.
TEST(LibraryEdit, RemoveMendsANameNoFileMayHave) {
  auto env = NewMemoryEnv();
  ArchiveBuilder b;
  b.Add("ROAD.BMP", SampleBytes(300, 1));
  // The C++ escape stands for a single backslash, which makes the stored name look like a path.
  // This is entry 1, the one the strict opening refuses.
  b.Add("A\\B.BMP", SampleBytes(200, 2));
  b.Add("HERO.ZMD", SampleBytes(100, 3), true, 17);
  Put(*env, kArchive, b.Build());
  EXPECT_THROW(Open(*env, kArchive), Error);
  auto archive = Open(*env, kArchive, Validation::AnyNames);
  try {
    // Removing entry 0 would keep entry 1 and its bad name, so the plan itself is refused.
    PlanRemove(archive, {0});
    ADD_FAILURE() << "kept a name no file may have";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Errc::Name) << e.what();
    // The index reported is the one in the archive as read: A\B.BMP is still 1, though it would
    // have moved to 0 once ROAD.BMP was gone.
    EXPECT_EQ(e.entry(), std::optional<std::size_t>(1));
  }
  // The repeated index counts once: three entries less one leaves two, and HERO.ZMD after it isn't
  // removed by mistake.
  WriteEdit(*env, kArchive, PlanRemove(archive, {1, 1}));
  const auto mended = Open(*env, kArchive);
  ASSERT_EQ(mended->entries().size(), 2u);
  EXPECT_EQ(ContentOf(*mended, "ROAD.BMP"), SampleBytes(300, 1));
  EXPECT_EQ(ContentOf(*mended, "HERO.ZMD"), SampleBytes(100, 3));
}

// An encoder that says what it was asked: every .dds is an image.
class FakePictures final : public Pictures {
 public:
  // Mutable because the interface's methods are const, yet each call has to be recorded for the
  // test to compare.
  mutable std::vector<std::string> calls;

  bool IsImageEntry(const Entry& entry) const override { return IsImageName(entry.storedName); }
  // The length test keeps substr's start from wrapping below zero on short names, and leaves out a
  // bare ".DDS". For WATER.DDS, 9 characters, the suffix starts at 5. Only upper case matches, as
  // stored names are.
  bool IsImageName(const std::string& storedName) const override {
    return storedName.size() > 4 && storedName.substr(storedName.size() - 4) == ".DDS";
  }
  // The call is recorded before the dry-run return, so a dry run can be seen to have asked. The
  // bytes returned carry the source path, which lets a test tell from the archive's content which
  // file was encoded.
  Bytes EncodeLike(Env&, const Reader& archive, std::size_t index, const std::string& path,
                   bool png, bool dryRun, unsigned,
                   std::vector<std::string>& notes) const override {
    const std::string call = std::string(png ? "png " : "file ") + path + " as " +
                             archive.entry(index).storedName + (dryRun ? " (dry)" : "");
    calls.push_back(call);
    notes.push_back(call);
    if (dryRun) return {};
    const std::string encoded = "encoded " + path;
    return Bytes(encoded.begin(), encoded.end());
  }
  // Records the call without adding a note, so it shows in `calls` alone.
  void NoteFormatChange(Env&, const Reader&, std::size_t, const std::string& path,
                        std::vector<std::string>&) const override {
    calls.push_back("note " + path);
  }
};

// A picture named for an image entry replaces it with what the encoder makes, in the
// entry's kind; an image file goes to the encoder only with keepFormat.
TEST(LibraryEdit, PicturesGoThroughTheEncoderGiven) {
  struct Case {
    const char* what;
    std::string file;
    bool keepFormat;
    bool dryRun;
    std::vector<std::string> calls;
    std::string water;  // WATER.DDS's content after the write
  };
  const std::string old = SampleBytes(6000, 3);
  // Water.dds.png without its .png names the entry WATER.DDS whatever its letter case, while
  // water.dds names it directly. The second is stored as it is, with only a format note, unless
  // keepFormat sends it to the encoder.
  const std::vector<Case> cases = {
      {"a picture",
       "new/Water.dds.png",
       false,
       false,
       {"png new/Water.dds.png as WATER.DDS"},
       "encoded new/Water.dds.png"},
      {"a picture, dry run",
       "new/Water.dds.png",
       false,
       true,
       {"png new/Water.dds.png as WATER.DDS (dry)"},
       old},
      {"an image file", "new/water.dds", false, false, {"note new/water.dds"}, "plain"},
      {"an image file in the entry's format",
       "new/water.dds",
       true,
       false,
       {"file new/water.dds as WATER.DDS"},
       "encoded new/water.dds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = BaseArchive();
    Put(*env, "new/Water.dds.png", "png");
    Put(*env, "new/water.dds", "plain");
    auto pictures = std::make_shared<FakePictures>();
    AddOptions options;
    options.keepFormat = c.keepFormat;
    options.dryRun = c.dryRun;
    options.pictures = pictures;
    const EditPlan plan = PlanAdd(*env, Open(*env, kArchive), {c.file}, options);
    // Checked before any write, which shows that the encoder is called while planning.
    EXPECT_EQ(pictures->calls, c.calls);
    ASSERT_EQ(plan.fates.size(), 3u);
    // There is a fate for each of the three entries, and only WATER.DDS may be replaced, in a dry
    // run too.
    EXPECT_EQ(std::count_if(plan.fates.begin(), plan.fates.end(),
                            [](const Fate& f) { return f.change == Change::Replaced; }),
              1);
    // A dry run's encoder gave no bytes, so its plan isn't written and the archive must still hold
    // the old picture.
    if (!c.dryRun) WriteEdit(*env, kArchive, plan);
    const auto written = Open(*env, kArchive);
    EXPECT_EQ(ContentOf(*written, "WATER.DDS"), c.water);
    // The kind stays that of the entry replaced, whatever file the new content came from.
    EXPECT_EQ(written->entry(*written->Find("WATER.DDS")).kind, 55);
  }
  // The same in one call, over the archive in place.
  {
    auto env = BaseArchive();
    Put(*env, "new/Water.dds.png", "png");
    AddOptions options;
    options.pictures = std::make_shared<FakePictures>();
    // Opening, planning and writing happen inside this one call, so the encoder's notes come back
    // in the outcome.
    const EditOutcome outcome = AddToArchive(*env, kArchive, {"new/Water.dds.png"}, options);
    EXPECT_EQ(outcome.tally.replaced, 1u);
    EXPECT_EQ(outcome.tally.kept, 2u);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"png new/Water.dds.png as WATER.DDS"});
    EXPECT_EQ(ContentOf(*Open(*env, kArchive), "WATER.DDS"), "encoded new/Water.dds.png");
    EXPECT_EQ(Names(*env, "arc"), std::vector<std::string>{"game.zra"});
  }
  // A picture for an entry that is no image, or for none, is refused before encoding.
  for (const char* file : {"new/hero.zmd.png", "new/sky.dds.png"}) {
    SCOPED_TRACE(file);
    auto env = BaseArchive();
    // HERO.ZMD is an entry but no image; SKY.DDS is an image name but no entry. Each fails a
    // different half of the condition.
    Put(*env, file, "png");
    auto pictures = std::make_shared<FakePictures>();
    AddOptions options;
    options.pictures = pictures;
    try {
      PlanAdd(*env, Open(*env, kArchive), {file}, options);
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Errc::Argument) << e.what();
    }
    EXPECT_TRUE(pictures->calls.empty());
  }
}

// Progress comes after each entry, summing to what the plan stands for; returning
// false at any entry cancels with the target as it was and nothing left beside it.
TEST(LibraryEdit, ProgressCanCancelTheWrite) {
  // sky.bmp is added and hero.zmd replaces an entry, so the write covers kept, replaced and added
  // entries: four in all.
  auto setUp = [] {
    auto env = BaseArchive();
    Put(*env, "new/sky.bmp", SampleBytes(4000, 9));
    Put(*env, "new/hero.zmd", SampleBytes(2500, 8));
    return env;
  };
  // Set by the full run below and then used as the bound of the cancelling loop, so the full run
  // has to come first.
  std::size_t total = 0;
  {
    auto env = setUp();
    const EditPlan plan = PlanAdd(*env, Open(*env, kArchive), {"new/sky.bmp", "new/hero.zmd"});
    // Taken before the write, so that the last progress report is held against a figure worked out
    // independently of it.
    const std::uint64_t planned = PlannedBytes(*env, plan);
    EditWriteOptions options;
    std::vector<std::size_t> order;
    EditProgress last;
    options.progress = [&](const EditProgress& p) {
      order.push_back(p.entry);
      last = p;
      return true;
    };
    WriteEdit(*env, kArchive, plan, options);
    total = order.size();
    EXPECT_EQ(total, plan.entries.size());
    EXPECT_EQ(last.entries, total);
    EXPECT_EQ(last.bytes, planned);
    // std::unique only drops equal neighbours, hence the sort. With as many reports as entries and
    // no repeats, each entry was reported once.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());
  }
  for (std::size_t stop = 1; stop <= total; ++stop) {
    SCOPED_TRACE("cancelled after entry " + std::to_string(stop));
    auto env = setUp();
    const std::string before = Text(*env, kArchive);
    const EditPlan plan = PlanAdd(*env, Open(*env, kArchive), {"new/sky.bmp", "new/hero.zmd"});
    EditWriteOptions options;
    options.threads = 2;
    // Counts finished entries instead of looking at which one it is, so the order they finish in
    // doesn't matter. With `stop` 1 the first report cancels; with `stop` equal to `total` the
    // last one does, and even then the target must stay as it was.
    options.progress = [stop](const EditProgress& p) { return p.entries < stop; };
    try {
      WriteEdit(*env, kArchive, plan, options);
      ADD_FAILURE() << "not cancelled";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Errc::Cancelled) << e.what();
    }
    EXPECT_EQ(Text(*env, kArchive), before);
    EXPECT_EQ(Names(*env, "arc"), std::vector<std::string>{"game.zra"});
  }
}

// The account of an update: which entries were kept (copied), replaced and added,
// with Compared settled by the write, and a damaged payload copied named with its damage.
TEST(LibraryEdit, AccountTellsWhatTheWriteDid) {
  auto env = NewMemoryEnv();
  ArchiveBuilder b;
  // Level 1, so that a copy shows as a copy.
  auto add = [&](const char* name, std::int32_t kind, const std::string& content,
                 std::size_t cut = 0) {
    std::string payload = Deflate(content, 1);
    // Cut before packedSize is taken below, so the entry's sizes agree with the bytes present and
    // the damage shows only when the payload is inflated.
    if (cut > 0) payload.resize(cut);
    RawEntry r;
    r.kind = kind;
    r.name = name;
    r.size = static_cast<std::int32_t>(content.size());
    r.packedSize = static_cast<std::int32_t>(payload.size());
    b.AddRaw(r, payload);
  };
  add("ROAD.BMP", 18, SampleBytes(3000, 1));
  add("SKY.BMP", 18, SampleBytes(3000, 2), 100);  // cut: damaged
  add("HERO.ZMD", 17, SampleBytes(2000, 3));
  add("WATER.DDS", 55, SampleBytes(1000, 4));
  Put(*env, kArchive, b.Build());
  Put(*env, "folder/road.bmp", SampleBytes(3000, 1));   // unchanged
  // The same length as the old content, so a comparison of sizes alone would wrongly keep the old
  // entry.
  Put(*env, "folder/hero.zmd", SampleBytes(2000, 30));  // changed
  Put(*env, "folder/grass.tga", SampleBytes(500, 5));   // new
  // Strict validation still accepts the archive, since the cut payload lies within an entry whose
  // fields are consistent.
  const auto archive = Open(*env, kArchive);
  const EditPlan plan = PlanUpdate(*env, archive, "folder");
  const WriteResult result = WriteEdit(*env, kArchive, plan);
  const std::vector<EntryAccount> account = AccountOf(plan, result);

  std::map<std::string, EntryAccount> byName;
  for (const EntryAccount& a : account)
    byName[a.name] = a;
  // Four old entries and one new. This must hold before the lookups below, because operator[]
  // would quietly make a blank account for a missing name.
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["ROAD.BMP"].change, Change::Kept);
  EXPECT_TRUE(byName["ROAD.BMP"].copied);
  EXPECT_EQ(byName["HERO.ZMD"].change, Change::Replaced);
  // The entry's index in the archive before the update.
  EXPECT_EQ(byName["HERO.ZMD"].old, 2u);
  EXPECT_FALSE(byName["HERO.ZMD"].copied);
  EXPECT_EQ(byName["GRASS.TGA"].change, Change::Added);
  EXPECT_EQ(byName["SKY.BMP"].change, Change::Kept);
  // SKY.BMP has no file in the folder, so its payload is carried over as it stands; the damage is
  // reported without stopping the write.
  EXPECT_NE(byName["SKY.BMP"].damage, "");
  EXPECT_EQ(byName["WATER.DDS"].damage, "");
  // Takes the write's own record of copies, because an entry planned as Compared is known to be
  // kept or replaced only after writing. Kept are ROAD.BMP, SKY.BMP and WATER.DDS.
  const Tally tally = TallyOf(plan, result.copied);
  EXPECT_EQ(tally.kept, 3u);
  EXPECT_EQ(tally.replaced, 1u);
  EXPECT_EQ(tally.added, 1u);
  EXPECT_EQ(tally.removed, 0u);
  const auto written = Open(*env, kArchive, Validation::AnyNames);
  EXPECT_EQ(ContentOf(*written, "HERO.ZMD"), SampleBytes(2000, 30));
  EXPECT_EQ(ContentOf(*written, "GRASS.TGA"), SampleBytes(500, 5));
}

}  // namespace
}  // namespace zra
