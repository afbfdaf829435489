// The writing commands' plans, run in-process on a file system in memory: edits give
// what a fresh pack of the resulting folder gives, untouched payloads are copied as they
// stand, refusals write nothing, and a failure of any one file operation leaves the old
// archive as it was with no temporary file beside it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "cli.h"
#include "env_wrapper.h"
#include "files.h"
#include "folder_edits.h"
#include "output.h"
#include "test_envs.h"
#include "transcript.h"
#include "write_plan.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/reader.h"
#include "zra_in_process.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::Deflate;
using testing_support::FolderNames;
using testing_support::ParseArchive;
using testing_support::ParsedArchive;
using testing_support::PayloadsByName;
using testing_support::RawEntry;
using testing_support::SampleBytes;
using zra::Bytes;
using zra::Env;
using zra::cli::Exit;
using zra::cli::Failure;
using zra::cli::WritePlan;

const std::string kArchive = "arc/game.zra";

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
std::string ToString(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

void PutFolder(Env& env, const std::string& folder, const Folder& files) {
  for (const auto& [name, content] : files)
    testing_support::PutMemoryFile(env, folder + "/" + name, ToBytes(content));
}

std::string FileText(Env& env, const std::string& path) {
  bool found = false;
  Bytes b = testing_support::MemoryFileBytes(env, path, &found);
  EXPECT_TRUE(found) << path;
  return ToString(b);
}

std::shared_ptr<const zra::Reader> Open(Env& env, const std::string& path) {
  return std::make_shared<const zra::Reader>(zra::Reader::Open(env, path));
}

// What a fresh pack of `files` gives, in a file system of its own.
std::string FreshPack(const Folder& files) {
  auto env = zra::NewMemoryEnv();
  PutFolder(*env, "fresh", files);
  zra::cli::WritePlanned(*env, "fresh.zra", zra::cli::PlanPack(*env, "fresh"));
  return FileText(*env, "fresh.zra");
}

// zlib at level 1: a payload no level-9 packer writes, so a copy shows as a copy.
std::string Level1(const std::string& content) {
  return Deflate(content, 1);
}

struct OldEntry {
  std::string name;
  int32_t kind;
  std::string content;
};

// An archive of level-1 payloads, in the order given.
std::string Level1Archive(const std::vector<OldEntry>& entries) {
  ArchiveBuilder b;
  for (const OldEntry& e : entries) {
    RawEntry r;
    r.kind = e.kind;
    r.name = e.name;
    r.size = static_cast<int32_t>(e.content.size());
    const std::string payload = Level1(e.content);
    r.packedSize = static_cast<int32_t>(payload.size());
    b.AddRaw(r, payload);
  }
  return b.Build();
}

const Folder kBase = {
    {"road.bmp", SampleBytes(3000, 1)},
    {"Sky.bmp", SampleBytes(5000, 2)},
    {"hero.zmd", SampleBytes(2000, 3)},
    {"grass.tga", SampleBytes(4000, 4)},
    {"walk.anm", SampleBytes(1500, 5)},
    {"idle.mag", SampleBytes(700, 6)},
    {"intro.jpg", SampleBytes(2500, 7)},
    {"water.dds", SampleBytes(6000, 8)},
    {"empty.dds", ""},
};

// Every edit, on an archive freshly packed from kBase, gives the bytes a fresh pack of
// the folder that the edit describes gives.
TEST(WritePlan, EditsEqualAFreshPackOfTheResultingFolder) {
  struct Case {
    const char* what;
    Folder extra;  // files of the folder "new" that the edit may use
    std::function<WritePlan(Env&, std::shared_ptr<const zra::Reader>)> edit;
    Folder result;
  };
  const Folder overlay = {{"sky.bmp", SampleBytes(900, 20)}, {"aaa.dds", SampleBytes(800, 21)}};
  const std::vector<Case> cases = {
      {"add first of its group",
       {{"a.bmp", SampleBytes(100, 9)}},
       [](Env& env, auto a) { return zra::cli::PlanAdd(env, a, {"new/a.bmp"}); },
       With(kBase, {{"a.bmp", SampleBytes(100, 9)}})},
      {"add last of the archive",
       {{"zz.dds", SampleBytes(100, 10)}},
       [](Env& env, auto a) { return zra::cli::PlanAdd(env, a, {"new/zz.dds"}); },
       With(kBase, {{"zz.dds", SampleBytes(100, 10)}})},
      {"add to anm/mag between the two",
       {{"jump.MAG", SampleBytes(300, 11)}},
       [](Env& env, auto a) { return zra::cli::PlanAdd(env, a, {"new/jump.MAG"}); },
       With(kBase, {{"jump.MAG", SampleBytes(300, 11)}})},
      {"add replacing, case ignored",
       {{"ROAD.bmp", SampleBytes(3000, 12)}},
       [](Env& env, auto a) { return zra::cli::PlanAdd(env, a, {"new/ROAD.bmp"}); },
       With(Without(kBase, {"road.bmp"}), {{"ROAD.bmp", SampleBytes(3000, 12)}})},
      {"add several",
       {{"b.tga", "x"}, {"c.zmd", ""}, {"d.jpg", SampleBytes(50, 13)}},
       [](Env& env, auto a) {
         return zra::cli::PlanAdd(env, a, {"new/d.jpg", "new/b.tga", "new/c.zmd"});
       },
       With(kBase, {{"b.tga", "x"}, {"c.zmd", ""}, {"d.jpg", SampleBytes(50, 13)}})},
      {"remove one",
       {},
       [](Env&, auto a) { return zra::cli::PlanRemove(a, {"grass.TGA"}); },
       Without(kBase, {"grass.tga"})},
      {"remove from several groups",
       {},
       [](Env&, auto a) {
         return zra::cli::PlanRemove(a, {"ROAD.BMP", "walk.anm", "empty.dds"});
       },
       Without(kBase, {"road.bmp", "walk.anm", "empty.dds"})},
      {"remove by patterns, one excluded",
       {},
       [](Env&, auto a) { return zra::cli::PlanRemove(a, {"*.BMP", "w?lk.*"}, {"road*"}); },
       Without(kBase, {"Sky.bmp", "walk.anm"})},
      {"update --delete: changed, same size, resized, new, gone",
       With(Without(kBase, {"hero.zmd"}), {{"road.bmp", SampleBytes(3000, 30)},
                                           {"Sky.bmp", SampleBytes(5001, 2)},
                                           {"new.jpg", SampleBytes(400, 31)}}),
       [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "new", true); },
       With(Without(kBase, {"hero.zmd"}), {{"road.bmp", SampleBytes(3000, 30)},
                                           {"Sky.bmp", SampleBytes(5001, 2)},
                                           {"new.jpg", SampleBytes(400, 31)}})},
      // Without --delete an entry no file stands for stays, and new ones go where a
      // pack of the whole would put them.
      {"update: changed, new, and an entry with no file kept",
       With(Without(kBase, {"hero.zmd"}), {{"road.bmp", SampleBytes(3000, 30)},
                                           {"Sky.bmp", SampleBytes(5001, 2)},
                                           {"new.jpg", SampleBytes(400, 31)}}),
       [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "new", false); },
       With(kBase, {{"road.bmp", SampleBytes(3000, 30)},
                    {"Sky.bmp", SampleBytes(5001, 2)},
                    {"new.jpg", SampleBytes(400, 31)}})},
      {"update: a folder of one new file keeps every entry",
       {{"a.bmp", "a"}},
       [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "new", false); },
       With(kBase, {{"a.bmp", "a"}})},
      {"update: nothing changed", kBase,
       [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "new", false); }, kBase},
      {"merge an overlay", overlay,
       [](Env& env, auto a) {
         zra::cli::WritePlanned(env, "over.zra", zra::cli::PlanPack(env, "new"));
         return zra::cli::PlanMerge(env, {a, Open(env, "over.zra")});
       },
       With(Without(kBase, {"Sky.bmp"}), overlay)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    PutFolder(*env, "base", kBase);
    PutFolder(*env, "new", c.extra);
    zra::cli::WritePlanned(*env, kArchive, zra::cli::PlanPack(*env, "base"));
    const WritePlan plan = c.edit(*env, Open(*env, kArchive));
    zra::cli::WritePlanned(*env, kArchive, plan);
    EXPECT_EQ(FileText(*env, kArchive), FreshPack(c.result));
    EXPECT_EQ(FolderNames(*env, "arc"), std::vector<std::string>{"game.zra"});
  }
}

// An archive whose payloads no level-9 packer writes keeps every untouched payload
// byte for byte; only what is new or changed is compressed, at level 9.
TEST(WritePlan, UntouchedPayloadsAreCopiedAsTheyStand) {
  const std::vector<OldEntry> old = {
      {"ROAD.BMP", 18, SampleBytes(3000, 1)},  {"SKY.BMP", 18, SampleBytes(5000, 2)},
      {"HERO.ZMD", 17, SampleBytes(2000, 3)},  {"IDLE.MAG", 31, SampleBytes(700, 6)},
      {"WATER.DDS", 55, SampleBytes(6000, 8)},
  };
  struct Case {
    const char* what;
    std::function<WritePlan(Env&, std::shared_ptr<const zra::Reader>)> edit;
    std::vector<std::string> fresh;  // stored names whose payload is new
  };
  const std::vector<Case> cases = {
      {"add",
       [](Env& env, auto a) {
         return zra::cli::PlanAdd(env, a, {"new/sky.bmp", "new/b.tga"});
       },
       {"SKY.BMP", "B.TGA"}},
      {"remove", [](Env&, auto a) { return zra::cli::PlanRemove(a, {"hero.zmd"}); }, {}},
      {"update",
       [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "folder", false); },
       {"SKY.BMP"}},
      {"merge",
       [](Env& env, auto a) {
         testing_support::PutMemoryFile(
             env, "over.zra", ToBytes(Level1Archive({{"IDLE.MAG", 31, SampleBytes(10, 40)}})));
         return zra::cli::PlanMerge(env, {a, Open(env, "over.zra")});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    const std::string oldFile = Level1Archive(old);
    testing_support::PutMemoryFile(*env, kArchive, ToBytes(oldFile));
    PutFolder(*env, "new", {{"sky.bmp", SampleBytes(5000, 50)}, {"b.tga", SampleBytes(90, 51)}});
    Folder folder;
    for (const OldEntry& e : old)
      folder[e.name] = e.content;
    folder["SKY.BMP"] = SampleBytes(5000, 50);
    PutFolder(*env, "folder", folder);

    zra::cli::WritePlanned(*env, kArchive, c.edit(*env, Open(*env, kArchive)));
    const auto before = PayloadsByName(oldFile);
    const auto after = PayloadsByName(FileText(*env, kArchive));
    std::map<std::string, std::string> overlay;
    if (std::string(c.what) == "merge") overlay = PayloadsByName(FileText(*env, "over.zra"));
    for (const auto& [name, payload] : after) {
      if (std::find(c.fresh.begin(), c.fresh.end(), name) != c.fresh.end()) {
        EXPECT_EQ(payload.substr(0, 2), "\x78\xDA") << name;
      } else if (overlay.count(name) != 0) {
        EXPECT_EQ(payload, overlay[name]) << name;
      } else {
        ASSERT_EQ(before.count(name), 1u) << name;
        EXPECT_EQ(payload, before.at(name)) << name;
      }
    }
  }
}

// "Changed" is decided by content: size first, then the bytes. A stored entry counts
// as unchanged only when its payload is the file itself, and a damaged entry is simply
// replaced.
TEST(WritePlan, UpdateComparesContent) {
  const std::string same = SampleBytes(4000, 1);
  const std::string eleven(11, 'a');  // its level-9 stream is 11 bytes long too
  ArchiveBuilder b;
  auto add = [&b](const std::string& name, const std::string& content, const std::string& payload,
                  int32_t kind) {
    RawEntry r;
    r.kind = kind;
    r.name = name;
    r.size = static_cast<int32_t>(content.size());
    r.packedSize = static_cast<int32_t>(payload.size());
    b.AddRaw(r, payload);
  };
  add("A.BMP", same, Level1(same), 18);                                  // unchanged
  add("B.BMP", SampleBytes(4000, 2), Level1(SampleBytes(4000, 2)), 18);  // same size, new bytes
  add("C.BMP", "stored!", "stored!", 18);                                // stored, unchanged
  add("D.BMP", eleven, Deflate(eleven), 18);                             // a stream of its own size
  std::string damaged = Level1(SampleBytes(2000, 4));
  damaged[damaged.size() / 2] ^= 0x55;
  add("E.BMP", SampleBytes(2000, 4), damaged, 18);  // right size, stream damaged
  add("F.BMP", "f one", Level1("f one"), 18);       // one name, two entries and two files
  add("F.BMP", "f two", Level1("f two"), 18);
  ASSERT_EQ(Deflate(eleven).size(), eleven.size());

  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, ToBytes(b.Build()));
  const Folder folder = {{"a.bmp", same},   {"b.bmp", SampleBytes(4000, 3)}, {"c.bmp", "stored!"},
                         {"d.bmp", eleven}, {"e.bmp", SampleBytes(2000, 4)}, {"F.bmp", "f two"},
                         {"f.bmp", "f one"}};
  PutFolder(*env, "folder", folder);
  const WritePlan plan = zra::cli::PlanUpdate(*env, Open(*env, kArchive), "folder", true);
  EXPECT_EQ(plan.compared, 5u);  // each of one name: compared as the archive is written
  EXPECT_EQ(plan.copied, 2u);    // the two F.BMP: each file keeps the entry it equals
  const zra::WriteResult result = zra::cli::WritePlanned(*env, kArchive, plan);
  EXPECT_EQ(std::count(result.copied.begin(), result.copied.end(), true), 4);  // A, C, F, F
  const auto after = PayloadsByName(FileText(*env, kArchive));
  EXPECT_EQ(after.at("A.BMP"), Level1(same));
  auto updated = Open(*env, kArchive);
  ASSERT_EQ(updated->entries().size(), 7u);
  // F.bmp sorts before f.bmp: it holds the second entry's content, f.bmp the first's.
  EXPECT_EQ(updated->entry(5).storedName, "F.BMP");
  EXPECT_EQ(ToString(updated->ReadPayload(5)), Level1("f two"));
  EXPECT_EQ(ToString(updated->ReadPayload(6)), Level1("f one"));
  EXPECT_EQ(after.at("C.BMP"), "stored!");
  EXPECT_EQ(after.at("D.BMP"), eleven);  // as a fresh pack stores it
  // The changed entries are what a fresh pack writes. A and C stay as they stood: an
  // unchanged payload is copied, never recompressed, even where a fresh pack would write
  // another (A's level-1 stream, C stored although its stream is longer).
  const auto fresh = PayloadsByName(FreshPack(folder));
  for (const char* name : {"B.BMP", "D.BMP", "E.BMP"})
    EXPECT_EQ(after.at(name), fresh.at(name)) << name;
}

// Later archives win, names matched with ASCII case ignored; an overlay's own
// duplicates are all kept; the base keeps its order even where ZraPack's differs.
TEST(WritePlan, MergeLetsLaterArchivesWin) {
  auto env = zra::NewMemoryEnv();
  // Out of ZraPack's order on purpose: the base's order is its own business.
  testing_support::PutMemoryFile(*env, "base.zra",
                                 ToBytes(Level1Archive({{"Z.BMP", 18, "z0"},
                                                        {"A.BMP", 18, "a0"},
                                                        {"M.DDS", 55, "m0"},
                                                        {"M.DDS", 55, "m0 again"}})));
  testing_support::PutMemoryFile(
      *env, "one.zra", ToBytes(Level1Archive({{"a.bmp", 18, "a1"}, {"m.dds", 55, "m1"}})));
  testing_support::PutMemoryFile(
      *env, "two.zra",
      ToBytes(
          Level1Archive({{"A.BMP", 18, "a2"}, {"B.TGA", 20, "b2"}, {"B.TGA", 20, "b2 again"}})));
  const WritePlan plan = zra::cli::PlanMerge(
      *env, {Open(*env, "base.zra"), Open(*env, "one.zra"), Open(*env, "two.zra")});
  zra::cli::WritePlanned(*env, "out.zra", plan);
  auto out = Open(*env, "out.zra");
  std::vector<std::pair<std::string, std::string>> got;
  for (std::size_t i = 0; i < out->entries().size(); ++i)
    got.emplace_back(out->entry(i).storedName, ToString(out->ReadContent(i)));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Z.BMP", "z0"}, {"A.BMP", "a2"}, {"B.TGA", "b2"}, {"B.TGA", "b2 again"}, {"M.DDS", "m1"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(plan.removed, 4u);  // A twice, both M, and A again
}

// Refusals come before anything is written: the archive and its folder stay as they are.
TEST(WritePlan, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(Env&, std::shared_ptr<const zra::Reader>)> edit;
    Exit status;
  };
  const std::vector<Case> cases = {
      {"a name of no pattern",
       [](Env& env, auto a) {
         zra::cli::PlanAdd(env, a, {"new/x.bmp", "new/readme.txt"});
       },
       Exit::Usage},
      {"a pattern inside the name only",
       [](Env& env, auto a) { zra::cli::PlanAdd(env, a, {"new/x.bmp.bak"}); }, Exit::Usage},
      {"two files of one stored name",
       [](Env& env, auto a) {
         zra::cli::PlanAdd(env, a, {"new/x.bmp", "other/X.BMP"});
       },
       Exit::Usage},
      {"a name too long to store",
       [](Env& env, auto a) {
         zra::cli::PlanAdd(env, a, {"new/" + std::string(240, 'n') + ".bmp"});
       },
       Exit::Usage},
      {"a missing file",
       [](Env& env, auto a) {
         zra::cli::PlanAdd(env, a, {"new/x.bmp", "new/gone.dds"});
       },
       Exit::Failed},
      {"a name in no entry",
       [](Env&, auto a) {
         zra::cli::PlanRemove(a, {"road.bmp", "nothing.bmp"});
       },
       Exit::NoMatch},
      {"a pattern that matches nothing",
       [](Env&, auto a) {
         zra::cli::PlanRemove(a, {"*.bmp", "*.wav"});
       },
       Exit::NoMatch},
      {"every entry matched excluded",
       [](Env&, auto a) { zra::cli::PlanRemove(a, {"*.bmp"}, {"*"}); }, Exit::NoMatch},
      {"update from a folder of no pattern",
       [](Env& env, auto a) { zra::cli::PlanUpdate(env, a, "docs", false); }, Exit::NoMatch},
      {"update --delete from a folder of no pattern",
       [](Env& env, auto a) { zra::cli::PlanUpdate(env, a, "docs", true); }, Exit::NoMatch},
      {"pack of a folder of no pattern", [](Env& env, auto) { zra::cli::PlanPack(env, "docs"); },
       Exit::NoMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    PutFolder(*env, "base", kBase);
    PutFolder(*env, "new",
              {{"x.bmp", "x"},
               {"readme.txt", "r"},
               {"x.bmp.bak", "b"},
               {std::string(240, 'n') + ".bmp", "n"}});
    PutFolder(*env, "other", {{"X.BMP", "X"}});
    PutFolder(*env, "docs", {{"readme.txt", "r"}});
    zra::cli::WritePlanned(*env, kArchive, zra::cli::PlanPack(*env, "base"));
    const std::string before = FileText(*env, kArchive);
    try {
      c.edit(*env, Open(*env, kArchive));
      ADD_FAILURE() << "not refused";
    } catch (const Failure& f) {
      EXPECT_EQ(f.status(), c.status) << f.what();
    }
    EXPECT_EQ(FileText(*env, kArchive), before);
    EXPECT_EQ(FolderNames(*env, "arc"), std::vector<std::string>{"game.zra"});
  }
}

// Each command, made to fail at its k-th file operation for every k, leaves the old
// archive byte for byte and nothing beside it; with no failure it writes the new one.
TEST(WritePlan, OldArchiveSurvivesAFailureAtEveryFileOperation) {
  struct Case {
    const char* what;
    std::function<WritePlan(Env&, std::shared_ptr<const zra::Reader>)> edit;
  };
  const std::vector<Case> cases = {
      {"pack", [](Env& env, auto) { return zra::cli::PlanPack(env, "new"); }},
      {"add",
       [](Env& env, auto a) {
         return zra::cli::PlanAdd(env, a, {"new/Sky.bmp", "new/c.tga"});
       }},
      {"remove", [](Env&, auto a) { return zra::cli::PlanRemove(a, {"hero.zmd"}); }},
      {"update", [](Env& env, auto a) { return zra::cli::PlanUpdate(env, a, "new", false); }},
      {"merge",
       [](Env& env, auto a) {
         return zra::cli::PlanMerge(env, {a, Open(env, "over.zra")});
       }},
  };
  const Folder changed =
      With(kBase, {{"Sky.bmp", SampleBytes(5000, 60)}, {"c.tga", SampleBytes(999, 61)}});
  auto setUp = [&](Env& env) {
    PutFolder(env, "base", kBase);
    PutFolder(env, "new", changed);
    zra::cli::WritePlanned(env, kArchive, zra::cli::PlanPack(env, "base"));
    zra::cli::WritePlanned(env, "over.zra", zra::cli::PlanPack(env, "new"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](Env& env) {
      // Opening the old archive counts as the command's own first operation.
      zra::cli::WritePlanned(env, kArchive, c.edit(env, Open(env, kArchive)), 3);
    };
    auto clean = zra::NewMemoryEnv();
    setUp(*clean);
    const std::string old = FileText(*clean, kArchive);
    std::size_t operations = 0;
    {
      testing_support::FaultyEnv counting(*clean, 0, testing_support::NoSpace());
      run(counting);
      operations = counting.operationCount();
    }
    const std::string fresh = FileText(*clean, kArchive);
    ASSERT_NE(fresh, old);
    ASSERT_GT(operations, 3u);
    for (std::size_t k = 1; k <= operations + 1; ++k) {
      SCOPED_TRACE("failing operation " + std::to_string(k));
      auto base = zra::NewMemoryEnv();
      setUp(*base);
      testing_support::FaultyEnv faulty(*base, k, testing_support::NoSpace());
      bool failed = false;
      try {
        run(faulty);
      } catch (const zra::Error& e) {
        failed = true;
        EXPECT_EQ(e.fileError(), testing_support::NoSpace()) << e.what();
      }
      EXPECT_EQ(failed, k <= operations);
      EXPECT_EQ(FileText(*base, kArchive), failed ? old : fresh);
      EXPECT_EQ(FolderNames(*base, "arc"), std::vector<std::string>{"game.zra"});
    }
  }
}

// The commands through the application: statuses, quiet success, and the message of
// a failed write naming the archive it left alone.
TEST(WriteCommands, StatusesAndMessages) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t failAt;  // 0: no failure
    Exit status;
    std::string err;  // expected start of standard error
  };
  const std::vector<Case> cases = {
      {"pack", {"pack", "base", kArchive}, 0, Exit::Ok, ""},
      {"add", {"add", kArchive, "new/sky.bmp"}, 0, Exit::Ok, ""},
      {"add of no pattern",
       {"add", kArchive, "new/readme.txt"},
       0,
       Exit::Usage,
       "zra: new/readme.txt: name matches none of"},
      {"remove of no entry",
       {"remove", kArchive, "nope.bmp"},
       0,
       Exit::NoMatch,
       "zra: no entry matches nope.bmp"},
      {"update", {"update", kArchive, "new"}, 0, Exit::Ok, ""},
      {"merge", {"merge", kArchive, kArchive, "-o", "arc/out.zra"}, 0, Exit::Ok, ""},
      {"merge of one", {"merge", kArchive, "-o", "arc/out.zra"}, 0, Exit::Usage, "zra: merge:"},
      {"an archive that is none",
       {"add", "new/readme.txt", "new/sky.bmp"},
       0,
       Exit::Unreadable,
       "zra: cannot read archive new/readme.txt: "},
      {"a failed write",
       {"add", kArchive, "new/sky.bmp"},
       4,
       Exit::Failed,
       "zra: arc/game.zra left unchanged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto base = zra::NewMemoryEnv();
    PutFolder(*base, "base", kBase);
    PutFolder(*base, "new", {{"sky.bmp", "new sky"}, {"readme.txt", "text"}});
    zra::cli::WritePlanned(*base, kArchive, zra::cli::PlanPack(*base, "base"));
    const std::string before = FileText(*base, kArchive);
    testing_support::FaultyEnv env(*base, c.failAt, testing_support::NoSpace());
    const testing_support::ZraOutcome run = testing_support::RunZraInProcess(env, c.args);
    const int status = run.status;
    const std::string& outText = run.out;
    const std::string& errText = run.err;
    EXPECT_EQ(status, static_cast<int>(c.status)) << errText;
    EXPECT_EQ(outText, "");
    EXPECT_EQ(errText.substr(0, c.err.size()), c.err) << errText;
    if (c.status != Exit::Ok) {
      EXPECT_EQ(FileText(*base, kArchive), before);
      EXPECT_EQ(FolderNames(*base, "arc"), std::vector<std::string>{"game.zra"});
    }
  }
}

// A payload copied from an archive is checked as it is copied: one that is damaged is
// named on standard error with what is wrong, the run ends with status 1, and the
// archive is written all the same with that payload as it stood.
TEST(WriteCommands, DamagedCopiedPayloadsAreNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string written;  // the archive written
  };
  const std::vector<Case> cases = {
      {"add", {"add", kArchive, "new/b.tga"}, kArchive},
      {"remove", {"remove", kArchive, "hero.zmd"}, kArchive},
      {"merge", {"merge", "arc/over.zra", kArchive, "-o", "arc/out.zra"}, "arc/out.zra"},
  };
  const std::string cut = Level1(SampleBytes(3000, 1)).substr(0, 200);
  std::string flipped = Level1(SampleBytes(5000, 2));
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  ArchiveBuilder b;
  auto add = [&](const char* name, int32_t kind, int32_t size, const std::string& payload) {
    RawEntry r;
    r.kind = kind;
    r.name = name;
    r.size = size;
    r.packedSize = static_cast<int32_t>(payload.size());
    b.AddRaw(r, payload);
  };
  add("ROAD.BMP", 18, 3000, cut);
  add("SKY.BMP", 18, 5000, flipped);
  add("HERO.ZMD", 17, 2000, Level1(SampleBytes(2000, 3)));
  add("WATER.DDS", 55, 6000, Level1(SampleBytes(6000, 8)));
  const std::string damaged = b.Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    testing_support::PutMemoryFile(*env, kArchive, ToBytes(damaged));
    testing_support::PutMemoryFile(*env, "arc/over.zra",
                                   ToBytes(Level1Archive({{"IDLE.MAG", 31, SampleBytes(10, 40)}})));
    PutFolder(*env, "new", {{"b.tga", "new"}});
    // A dry run finds the same damage, and the same status, writing nothing.
    std::vector<std::string> dryArgs = c.args;
    dryArgs.insert(dryArgs.begin() + 1, "-n");
    const testing_support::ZraOutcome dry = testing_support::RunZraInProcess(*env, dryArgs);
    EXPECT_EQ(FolderNames(*env, "arc"), (std::vector<std::string>{"game.zra", "over.zra"}));
    EXPECT_EQ(FileText(*env, kArchive), damaged);
    const testing_support::ZraOutcome run = testing_support::RunZraInProcess(*env, c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(dry.status, 1) << dry.err;
    const std::size_t summary = run.err.rfind("\nzra: ") + 1;
    EXPECT_EQ(dry.err.substr(0, summary), run.err.substr(0, summary));
    EXPECT_NE(run.err.find("zra: " + kArchive +
                           ": ROAD.BMP (entry 0): damaged payload copied "
                           "as it is: stream cut short\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("zra: " + kArchive +
                           ": SKY.BMP (entry 1): damaged payload copied as "
                           "it is: "),
              std::string::npos)
        << run.err;
    // Merge names every entry it takes; only the damaged are named with their place.
    EXPECT_EQ(run.err.find("HERO.ZMD (entry"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("WATER.DDS (entry"), std::string::npos) << run.err;
    const auto after = PayloadsByName(FileText(*env, c.written));
    EXPECT_EQ(after.at("ROAD.BMP"), cut);
    EXPECT_EQ(after.at("SKY.BMP"), flipped);
  }
}

// An Env whose file at one path changes while it is read: its version moves with every
// read, as a file being written by someone else does.
class ChangingEnv final : public testing_support::EnvWrapper {
 public:
  ChangingEnv(Env& base, std::string changing) : EnvWrapper(base), changing_(std::move(changing)) {}

  std::unique_ptr<zra::RandomAccessFile> OpenForRead(const std::string& path) override {
    auto file = base().OpenForRead(path);
    if (path != changing_) return file;
    return std::make_unique<ChangingFile>(std::move(file));
  }

 private:
  class ChangingFile final : public zra::RandomAccessFile {
   public:
    explicit ChangingFile(std::unique_ptr<zra::RandomAccessFile> base) : base_(std::move(base)) {}
    std::int64_t Size() override { return base_->Size(); }
    zra::FileVersion Version() override { return {Size(), reads_, reads_}; }
    void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
      ++reads_;
      base_->ReadAt(offset, buffer, length);
    }

   private:
    std::unique_ptr<zra::RandomAccessFile> base_;
    std::atomic<std::int64_t> reads_{0};
  };

  std::string changing_;
};

// A file that changes while it is packed or compared is refused by name, as tar refuses
// it, and the archive is left as it was: what was read may be half old, half new.
TEST(WriteCommands, AFileChangedAsItIsReadIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string changing;
  };
  const std::vector<Case> cases = {
      {"pack", {"pack", "new", kArchive}, "new/sky.bmp"},
      {"add", {"add", kArchive, "new/sky.bmp"}, "new/sky.bmp"},
      {"update of a changed file", {"update", kArchive, "new"}, "new/sky.bmp"},
      {"update of an unchanged file", {"update", kArchive, "new"}, "new/road.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto base = zra::NewMemoryEnv();
    PutFolder(*base, "base", kBase);
    PutFolder(*base, "new", With(kBase, {{"sky.bmp", SampleBytes(7000, 60)}}));
    zra::cli::WritePlanned(*base, kArchive, zra::cli::PlanPack(*base, "base"));
    const std::string before = FileText(*base, kArchive);
    ChangingEnv env(*base, c.changing);
    const testing_support::ZraOutcome run = testing_support::RunZraInProcess(env, c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "zra: " + kArchive + " left unchanged: " + c.changing +
                           ": file changed as it was read\n");
    EXPECT_EQ(FileText(*base, kArchive), before);
    EXPECT_EQ(FolderNames(*base, "arc"), std::vector<std::string>{"game.zra"});
  }
}

// A run as a person reads it: the command, its status, then what it printed.
std::string Transcript(const std::vector<std::string>& args,
                       const testing_support::ZraOutcome& run) {
  std::string text = "$ zra";
  for (const std::string& a : args)
    text += " " + a;
  return text + "\nstatus " + std::to_string(run.status) + "\n--- standard output\n" + run.out +
         "--- standard error\n" + run.err;
}

// Every file in `folder` of `env` with its bytes.
std::map<std::string, std::string> FolderFiles(Env& env, const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : FolderNames(env, folder))
    files[name] = FileText(env, folder + "/" + name);
  return files;
}

// With --dry-run every writing command shows what the run does, as diff would show the
// change ("- NAME", "M NAME", then "+ NAME"), says what it would do, ends with the
// run's status, and writes nothing. The run itself then does just that: its summary
// is the plan's, and diff of the old archive and the new prints the plan. Merge names
// what each overlay replaced and added, and the names two overlays supply. The
// transcripts are in golden/.
TEST(WriteCommands, ADryRunShowsWhatTheRunDoes) {
  struct Case {
    const char* golden;
    std::vector<std::string> args;
    std::string target;  // the archive written
    std::string old;     // what diff compares it with; empty for none
  };
  const std::string out = "arc/out.zra";
  const std::vector<Case> cases = {
      {"pack.txt", {"pack", "changed", out}, out, ""},
      {"add.txt", {"add", kArchive, "new/sky.bmp", "new/a.bmp"}, kArchive, "old/game.zra"},
      {"remove.txt",
       {"remove", kArchive, "*.dds", "hero.ZMD", "-x", "empty.dds"},
       kArchive,
       "old/game.zra"},
      {"remove_refused.txt", {"remove", kArchive, "*.dds", "nope*"}, kArchive, ""},
      {"update.txt", {"update", kArchive, "changed"}, kArchive, "old/game.zra"},
      {"update_delete.txt", {"update", "--delete", kArchive, "changed"}, kArchive, "old/game.zra"},
      {"merge.txt",
       {"merge", kArchive, "arc/one.zra", "arc/two.zra", "-o", out},
       out,
       "old/game.zra"},
      {"merge_json.txt",
       {"merge", "--json", kArchive, "arc/one.zra", "arc/two.zra", "-o", out},
       out,
       ""},
  };
  const std::string suffix = " (dry run: nothing written)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto env = zra::NewMemoryEnv();
    PutFolder(*env, "base", kBase);
    zra::cli::WritePlanned(*env, kArchive, zra::cli::PlanPack(*env, "base"));
    PutFolder(*env, "new", {{"sky.bmp", "new sky"}, {"a.bmp", "a"}});
    PutFolder(*env, "changed",
              With(Without(kBase, {"hero.zmd"}), {{"road.bmp", SampleBytes(3000, 30)},
                                                  {"new.jpg", SampleBytes(400, 31)},
                                                  {"readme.txt", "not packed"}}));
    PutFolder(*env, "one", {{"sky.bmp", "one's sky"}, {"aaa.dds", "one's"}});
    PutFolder(*env, "two", {{"Sky.bmp", "two's sky"}, {"road.bmp", "two's road"}});
    zra::cli::WritePlanned(*env, "arc/one.zra", zra::cli::PlanPack(*env, "one"));
    zra::cli::WritePlanned(*env, "arc/two.zra", zra::cli::PlanPack(*env, "two"));
    testing_support::PutMemoryFile(*env, "old/game.zra", ToBytes(FileText(*env, kArchive)));
    const auto before = FolderFiles(*env, "arc");

    std::vector<std::string> dryArgs = c.args;
    dryArgs.insert(dryArgs.begin() + 1, "-n");
    const testing_support::ZraOutcome dry = testing_support::RunZraInProcess(*env, dryArgs);
    EXPECT_EQ(FolderFiles(*env, "arc"), before);
    const testing_support::ZraOutcome run = testing_support::RunZraInProcess(*env, c.args);
    EXPECT_EQ(run.status, dry.status);
    EXPECT_TRUE(testing_support::MatchesGoldenFile(
        Transcript(dryArgs, dry) + "\n" + Transcript(c.args, run),
        std::string(GOLDEN_DIR) + "/" + c.golden));
    if (run.status != 0) {
      EXPECT_EQ(FolderFiles(*env, "arc"), before);
      EXPECT_EQ(run.err, dry.err);
      continue;
    }
    // The summary, the last line, is the plan's.
    const std::size_t last = run.err.rfind("\nzra: ") + 1;
    ASSERT_GE(dry.err.size(), suffix.size());
    EXPECT_EQ(dry.err.substr(last), run.err.substr(last, run.err.size() - last - 1) + suffix);
    EXPECT_EQ(dry.err.substr(0, last), run.err.substr(0, last));
    if (!c.old.empty()) {
      const testing_support::ZraOutcome diff =
          testing_support::RunZraInProcess(*env, {"diff", c.old, c.target});
      EXPECT_EQ(diff.out, dry.out);
    }
  }
}

// An argument to remove that is an entry's own name stands for that name alone, even
// where it reads as a pattern: a name holding [ ] or \ can always be removed.
TEST(WritePlan, RemoveTakesAnEntrysOwnNameAsItStands) {
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive,
                                 ToBytes(Level1Archive({{"A[1].BMP", 18, "bracketed"},
                                                        {"A1.BMP", 18, "plain"},
                                                        {"A*.BMP", 18, "starred"},
                                                        {"AB.BMP", 18, "ab"}})));
  struct Case {
    std::vector<std::string> patterns, excludes;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"a[1].bmp"}, {}, {"A1.BMP", "A*.BMP", "AB.BMP"}},
      {{"a[12].bmp"}, {}, {"A[1].BMP", "A*.BMP", "AB.BMP"}},
      {{"A*.BMP"}, {}, {"A[1].BMP", "A1.BMP", "AB.BMP"}},
      {{"a?.bmp"}, {"a*.bmp"}, {"A[1].BMP", "A*.BMP"}},
      {{"*"}, {"A[1].bmp", "ab.bmp"}, {"A[1].BMP", "AB.BMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns[0]);
    const WritePlan plan = zra::cli::PlanRemove(Open(*env, kArchive), c.patterns, c.excludes);
    std::vector<std::string> kept;
    for (const zra::NewEntry& e : plan.entries)
      kept.push_back(e.name);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
