// The writing commands as a user runs them: the real zra beside the real ZraPack, on
// real folders. What zra writes is what ZraPack writes of the same folder; untouched
// payloads are the old archive's bytes; a refusal or a kill -9 at any moment leaves the
// old archive as it was; two runs at once leave one result; the bar shows on a
// terminal only. Against zra.exe under Wine (ctest --preset windows) the same cases run,
// but those about what only POSIX has: modes, owners, links, FIFOs, devices, signals and
// terminals.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "folder_edits.h"
#include "process.h"
#include "target.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::ContentWithStreamLonger;
using testing_support::Deflate;
using testing_support::ListDir;
using testing_support::ParseArchive;
using testing_support::ParsedArchive;
using testing_support::PayloadsByName;
using testing_support::RawEntry;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

// Both programs sort in one UTF-8 locale, so that names beyond ASCII take part.
const std::vector<std::string> kLocale = {"LC_ALL=C.UTF-8"};

// What cat writes is bytes and keeps its line ends.
RunResult Zra(const std::vector<std::string>& args, const std::string& cwd) {
  RunResult r = testing_support::Run(ZRA_BIN, args, cwd, std::nullopt, kLocale);
  if (std::find(args.begin(), args.end(), "cat") == args.end())
    r.out = testing_support::LinuxLineEnds(r.out);
  r.err = testing_support::LinuxLineEnds(r.err);
  return r;
}

// ZraPack's archive of `folder`, as bytes; empty when it writes none.
std::string ZraPackOf(const std::string& folder, const TempDir& scratch) {
  const std::string out = scratch / "zrapack.zra";
  std::filesystem::remove(out);
  const RunResult r =
      testing_support::Run(ZRAPACK_BIN, {folder, out}, scratch.path(), std::nullopt, kLocale);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return testing_support::Exists(out) ? ReadFile(out) : std::string();
}

void MakeFolder(const std::string& path, const Folder& files) {
  std::filesystem::remove_all(path);
  testing_support::MakeDir(path);
  for (const auto& [name, content] : files)
    WriteFile(path + "/" + name, content);
}

// A temporary file zra writes beside an archive while it works: .NAME.PID.XXXXXXXX.tmp,
// or on Windows, where no later run looks for its writer, .NAME.XXXXXXXX.tmp.
bool IsTemporaryOf(const std::string& name, const std::string& archive) {
  static const std::regex temporary(R"(\.(.+?)\.(?:[0-9]+\.)?[0-9a-f]{8}\.tmp)");
  std::smatch m;
  return std::regex_match(name, m, temporary) && m[1] == archive;
}

// A stored-size file: content whose level-9 stream is exactly as long as itself.
const std::string kStoredSize = ContentWithStreamLonger(0, 3000, 7);

const Folder kBase = {
    {"road.bmp", SampleBytes(3000, 1)},
    {"Sky.bmp", SampleBytes(5000, 2)},
    {"a_b.bmp", SampleBytes(700, 3)},  // '_' sorts before 'b' folded, after 'B' stored
    {"ab.bmp", SampleBytes(800, 4)},
    {"hero.zmd", SampleBytes(2000, 5)},
    {"grass.TGA", SampleBytes(4000, 6)},
    {"walk.anm", SampleBytes(1500, 7)},
    {"idle.mag", SampleBytes(700, 8)},
    {"intro.jpg", SampleBytes(2500, 9)},
    {"water.dds", SampleBytes(6000, 10)},
    {"empty.dds", ""},
    {"same.tga", kStoredSize},
};

// zra pack gives ZraPack's bytes, whatever the folder holds and whatever stood at the
// archive's path before.
TEST(ZraWrite, PackWritesWhatZraPackWrites) {
  struct Case {
    const char* what;
    Folder files;
  };
  const std::vector<Case> cases = {
      {"one file of every pattern",
       {{"a.bmp", SampleBytes(900, 1)},
        {"b.zmd", SampleBytes(800, 2)},
        {"c.tga", SampleBytes(700, 3)},
        {"d.anm", SampleBytes(600, 4)},
        {"e.mag", SampleBytes(500, 5)},
        {"f.jpg", SampleBytes(400, 6)},
        {"g.dds", SampleBytes(300, 7)}}},
      {"case of names and patterns",
       {{"X.BMP", "x"},
        {"y.Bmp", "y"},
        {"dup.bmp", "lower"},
        {"DUP.bmp", "upper"},  // both packed, under one stored name
        {"Tex.DDS", SampleBytes(300, 8)},
        {"b.ANM", "b"},
        {"A.mag", "a"}}},  // one group, sorted together: A.MAG before B.ANM
      {"names that sort differently folded and stored",
       {{"a.bmp", "1"},
        {"a_b.bmp", "2"},
        {"ab.bmp", "3"},
        {"A-c.bmp", "4"},
        {"10.bmp", "5"},
        {"9.bmp", "6"},
        {"e.bmp", "7"},
        {"\xC3\xA9.bmp", "8"},  // é: stored as one Windows-1252 byte
        {"f.bmp", "9"},
        {".hidden.bmp", "10"}}},
      {"empty files", {{"empty.bmp", ""}, {"empty.dds", ""}, {"full.dds", SampleBytes(100, 9)}}},
      {"a file whose stream is as long as itself",
       {{"same.tga", kStoredSize},
        {"shorter.tga", ContentWithStreamLonger(-1, 3000, 8)},
        {"longer.tga", ContentWithStreamLonger(1, 3000, 9)}}},
      {"one file", {{"only.jpg", SampleBytes(5000, 10)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeFolder(dir / "src", c.files);
    const std::string expected = ZraPackOf(dir / "src", dir);
    // An older, longer file at the path leaves nothing of itself behind.
    WriteFile(dir / "out.zra", std::string(expected.size() + 5000, 'o'));
    const RunResult r = Zra({"pack", "src", "out.zra"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zra: out.zra: 0 replaced, " + std::to_string(c.files.size()) +
                         " added, 0 removed, 0 kept\n");
    EXPECT_TRUE(ReadFile(dir / "out.zra") == expected);
  }
  // Windows' search finds "picture.bmpx" by its 8.3 alias (PICTUR~1.BMP): both programs
  // pack it there, and neither does where names have no alias.
  {
    TempDir dir;
    MakeFolder(dir / "src", {{"a.bmp", "a"}, {"picture.bmpx", "found by its alias"}});
    const std::string expected = ZraPackOf(dir / "src", dir);
    ASSERT_EQ(Zra({"pack", "src", "out.zra"}, dir.path()).status, 0);
    EXPECT_EQ(ParseArchive(expected).entries.size(),
              testing_support::ShortNamesMatchPatterns() ? 2u : 1u);
    EXPECT_TRUE(ReadFile(dir / "out.zra") == expected);
  }
  // The stored-size row is what it claims: its entry's payload is the file itself.
  TempDir dir;
  MakeFolder(dir / "src", {{"same.tga", kStoredSize}});
  ASSERT_EQ(Zra({"pack", "src", "out.zra"}, dir.path()).status, 0);
  const ParsedArchive a = ParseArchive(ReadFile(dir / "out.zra"));
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].size, a.entries[0].packedSize);
  EXPECT_TRUE(a.Payload(0) == kStoredSize);
}

// On an archive ZraPack wrote, every edit gives what ZraPack writes of the folder the
// edit describes.
TEST(ZraWrite, EditsWriteWhatZraPackWritesOfTheResultingFolder) {
  struct Case {
    const char* what;
    Folder extra;  // the folder "new", for the edit to use
    std::vector<std::string> args;
    Folder result;
  };
  const Folder changed = With(Without(kBase, {"hero.zmd"}), {{"road.bmp", SampleBytes(3000, 30)},
                                                             {"Sky.bmp", SampleBytes(5001, 2)},
                                                             {"new.jpg", SampleBytes(400, 31)},
                                                             {"same.tga", kStoredSize}});
  const Folder overlay = {{"SKY.bmp", SampleBytes(900, 20)}, {"aa.dds", SampleBytes(800, 21)}};
  const std::vector<Case> cases = {
      {"add where the folded order puts it",
       {{"a_c.bmp", SampleBytes(100, 11)}},
       {"add", "game.zra", "new/a_c.bmp"},
       With(kBase, {{"a_c.bmp", SampleBytes(100, 11)}})},
      {"add replacing an entry, case ignored",
       {{"ROAD.BMP", SampleBytes(3000, 12)}},
       {"add", "game.zra", "new/ROAD.BMP"},
       With(Without(kBase, {"road.bmp"}), {{"ROAD.BMP", SampleBytes(3000, 12)}})},
      {"add several: empty, stored-size, between anm and mag",
       {{"c.zmd", ""}, {"s.dds", ContentWithStreamLonger(0, 2000, 3)}, {"jump.MAG", "j"}},
       {"add", "game.zra", "new/s.dds", "new/c.zmd", "new/jump.MAG"},
       With(kBase,
            {{"c.zmd", ""}, {"s.dds", ContentWithStreamLonger(0, 2000, 3)}, {"jump.MAG", "j"}})},
      {"remove, case ignored",
       {},
       {"remove", "game.zra", "GRASS.tga", "empty.DDS"},
       Without(kBase, {"grass.TGA", "empty.dds"})},
      {"update --delete: changed, same size, resized, new, gone",
       changed,
       {"update", "--delete", "game.zra", "new"},
       changed},
      {"update: changed, same size, resized, new; the entry with no file kept",
       changed,
       {"update", "game.zra", "new"},
       With(changed, {{"hero.zmd", kBase.at("hero.zmd")}})},
      {"merge an overlay",
       overlay,
       {"merge", "game.zra", "over.zra", "-o", "game.zra"},
       With(Without(kBase, {"Sky.bmp"}), overlay)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeFolder(dir / "base", kBase);
    MakeFolder(dir / "new", c.extra);
    WriteFile(dir / "game.zra", ZraPackOf(dir / "base", dir));
    WriteFile(dir / "over.zra", ZraPackOf(dir / "new", dir));
    MakeFolder(dir / "result", c.result);
    const std::string expected = ZraPackOf(dir / "result", dir);
    std::vector<std::string> args = c.args;
    args.push_back("-q");  // says nothing of what it did
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(dir / "game.zra") == expected);
  }
}

// An archive no level-9 packer writes (level-1 streams, one stored entry): every entry
// an edit leaves alone keeps its payload, the very slice of the old file.
TEST(ZraWrite, UntouchedPayloadsAreTheOldArchivesSlices) {
  ArchiveBuilder b;
  std::map<std::string, std::string> contents;
  auto add = [&](const std::string& name, int32_t kind, const std::string& content,
                 const std::string& payload) {
    RawEntry e;
    e.kind = kind;
    e.name = name;
    e.size = static_cast<int32_t>(content.size());
    e.packedSize = static_cast<int32_t>(payload.size());
    b.AddRaw(e, payload);
    contents[name] = content;
  };
  // Level 1: payloads no level-9 packer writes.
  auto level1 = [](const std::string& content) { return Deflate(content, 1); };
  add("ROAD.BMP", 18, SampleBytes(3000, 1), level1(SampleBytes(3000, 1)));
  add("SKY.BMP", 18, SampleBytes(5000, 2), level1(SampleBytes(5000, 2)));
  add("HERO.ZMD", 17, SampleBytes(2000, 3), level1(SampleBytes(2000, 3)));
  add("NOTE.TGA", 20, "stored as it is", "stored as it is");
  add("IDLE.MAG", 31, SampleBytes(700, 4), level1(SampleBytes(700, 4)));
  add("WATER.DDS", 55, SampleBytes(6000, 5), level1(SampleBytes(6000, 5)));
  const std::string old = b.Build();
  const auto before = PayloadsByName(old);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> touched;  // entries the edit writes anew
  };
  const std::vector<Case> cases = {
      {"add", {"add", "game.zra", "new/sky.bmp", "new/b.tga"}, {"SKY.BMP", "B.TGA"}},
      {"remove", {"remove", "game.zra", "hero.zmd"}, {}},
      {"update", {"update", "game.zra", "folder"}, {"SKY.BMP"}},
      {"merge", {"merge", "game.zra", "over.zra", "-o", "game.zra"}, {"SKY.BMP", "B.TGA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "game.zra", old);
    const Folder fresh = {{"sky.bmp", SampleBytes(5000, 50)}, {"b.tga", SampleBytes(90, 51)}};
    MakeFolder(dir / "new", fresh);
    Folder folder;
    for (const auto& [name, content] : contents)
      folder[name] = content;
    folder["SKY.BMP"] = fresh.at("sky.bmp");
    MakeFolder(dir / "folder", folder);
    ASSERT_EQ(Zra({"pack", "new", "over.zra"}, dir.path()).status, 0);

    const RunResult r = Zra(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto after = PayloadsByName(ReadFile(dir / "game.zra"));
    for (const auto& [name, payload] : after) {
      SCOPED_TRACE(name);
      if (std::find(c.touched.begin(), c.touched.end(), name) != c.touched.end()) {
        EXPECT_EQ(testing_support::Inflate(payload),
                  name == "SKY.BMP" ? fresh.at("sky.bmp") : fresh.at("b.tga"));
      } else {
        ASSERT_EQ(before.count(name), 1u);
        EXPECT_TRUE(payload == before.at(name));
      }
    }
  }
}

struct FileState {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t mtimeNs = 0;
};
FileState StateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {ReadFile(path), st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// A refusal comes before anything is written: the archive is the same file, untouched,
// and nothing stands beside it.
TEST(ZraWrite, RefusalsTouchNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
    // A file name holding '\', which on Windows is a path to another file.
    bool posixPath = false;
  };
  const std::vector<Case> cases = {
      {"a name of no pattern",
       {"add", "arc/game.zra", "new/readme.txt"},
       2,
       "zra: new/readme.txt: name matches none of *.bmp, *.zmd, *.tga, *.anm, *.mag, *.jpg, "
       "*.dds; nothing added\n"},
      {"one good file and one of no pattern",
       {"add", "arc/game.zra", "new/x.bmp", "new/x.bmp.bak"},
       2,
       "zra: new/x.bmp.bak: name matches none of"},
      {"a missing file", {"add", "arc/game.zra", "new/gone.bmp"}, 1, "zra: new/gone.bmp: "},
      {"a name in no entry",
       {"remove", "arc/game.zra", "road.bmp", "nothing.bmp"},
       4,
       "zra: no entry matches nothing.bmp; nothing removed\n"},
      {"a pattern that matches nothing",
       {"remove", "arc/game.zra", "*.bmp", "*.wav", "-x", "road.bmp"},
       4,
       "zra: no entry matches *.wav; nothing removed\n"},
      {"update from a folder of no pattern",
       {"update", "arc/game.zra", "docs"},
       4,
       "zra: docs: 1 skipped (1 matches no pattern; -v names them)\n"
       "zra: docs: no file matches"},
      {"update --delete from a folder of no pattern",
       {"update", "--delete", "arc/game.zra", "docs"},
       4,
       "zra: docs: 1 skipped (1 matches no pattern; -v names them)\n"
       "zra: docs: no file matches"},
      {"merge of one archive", {"merge", "arc/game.zra", "-o", "arc/game.zra"}, 2, "zra: merge: "},
      {"a folder at the target",
       {"merge", "arc/game.zra", "arc/game.zra", "-o", "base"},
       1,
       "zra: base left unchanged: "},
      {"a target in no folder",
       {"pack", "base", "nowhere/x.zra"},
       1,
       "zra: nowhere/x.zra left unchanged: "},
      {"an archive that is none",
       {"add", "new/readme.txt", "new/x.bmp"},
       3,
       "zra: cannot read archive new/readme.txt: "},
      // An ordinary Linux name, but no archive could be changed again with it in.
      {"add of a name with a backslash",
       {"add", "arc/game.zra", "new/x.bmp", "new/a\\b.bmp"},
       2,
       "zra: new/a\\b.bmp: name holds a path separator; nothing added\n",
       true},
      {"pack of a folder with a backslash in a name",
       {"pack", "odd", "arc/game.zra"},
       2,
       "zra: odd/a\\b.bmp: name holds a path separator; nothing written\n"},
      {"update from a folder with a drive designator in a name",
       {"update", "arc/game.zra", "drive"},
       2,
       "zra: drive/c:x.tga: name holds a drive designator; nothing written\n"},
      {"merge of an archive whose payloads overlap",
       {"merge", "arc/game.zra", "crafted/overlap.zra", "-o", "arc/game.zra"},
       3,
       "zra: cannot read archive crafted/overlap.zra: entry 0 (ONCE.BMP): payload overlaps "
       "entry 1\n"},
  };
  // One payload under two entries.
  ArchiveBuilder overlap;
  overlap.Add("ONCE.BMP", SampleBytes(900, 4));
  RawEntry twice = overlap.entries().back();
  twice.name = "TWICE.BMP";
  overlap.AddRaw(twice, "", true);
  for (const Case& c : cases) {
    if (c.posixPath && testing_support::IsWindowsTarget()) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeFolder(dir / "base", kBase);
    MakeFolder(dir / "new",
               {{"x.bmp", "x"}, {"readme.txt", "r"}, {"x.bmp.bak", "b"}, {"a\\b.bmp", "a"}});
    MakeFolder(dir / "docs", {{"readme.txt", "r"}});
    MakeFolder(dir / "odd", {{"road.bmp", "r"}, {"a\\b.bmp", "a"}});
    MakeFolder(dir / "drive", {{"road.bmp", "r"}, {"c:x.tga", "c"}});
    MakeFolder(dir / "crafted", {{"overlap.zra", overlap.Build()}});
    testing_support::MakeDir(dir / "arc");
    WriteFile(dir / "arc/game.zra", ZraPackOf(dir / "base", dir));
    const FileState before = StateOf(dir / "arc/game.zra");
    // A dry run refuses the same, with the same words.
    for (const bool dryRun : {true, false}) {
      SCOPED_TRACE(dryRun ? "dry run" : "run");
      std::vector<std::string> args = c.args;
      if (dryRun) args.insert(args.begin() + 1, "-n");
      const RunResult r = Zra(args, dir.path());
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
      const FileState after = StateOf(dir / "arc/game.zra");
      EXPECT_TRUE(after.bytes == before.bytes);
      EXPECT_EQ(after.inode, before.inode);
      EXPECT_EQ(after.mtimeNs, before.mtimeNs);
      EXPECT_EQ(ListDir(dir / "arc"), std::vector<std::string>{"game.zra"});
    }
  }
}

// An archive holding names no file may have (as another tool may write one) is refused
// by every writing command but remove, which can take those entries out; until they are
// all out, nothing is written.
TEST(ZraWrite, RemoveMendsAnArchiveOfNamesNoFileMayHave) {
  TempDir dir;
  ArchiveBuilder b;
  b.Add("GOOD.BMP", SampleBytes(2000, 3));
  b.Add("A\\B.BMP", "in a folder");
  b.Add("C:D.TGA", "on a drive", true, 20);
  b.Add("..", "the parent");
  WriteFile(dir / "m.zra", b.Build());
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  const std::string refused =
      "zra: cannot read archive m.zra: entry 1 (A\\B.BMP): name holds a path separator; zra "
      "remove can remove the entry\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"add", "m.zra", "new/x.bmp"}, refused},
      {{"update", "m.zra", "new"}, refused},
      {{"merge", "m.zra", "m.zra", "-o", "m.zra"}, refused},
      {{"remove", "m.zra", "good.bmp"},
       "zra: A\\B.BMP (entry 1): name holds a path separator; remove it too, or nothing can be "
       "written\n"},
      {{"remove", "m.zra", "a\\b.bmp", "c:d.tga"},
       "zra: .. (entry 3): name is . or ..; remove it too, or nothing can be written\n"},
  };
  const FileState before = StateOf(dir / "m.zra");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(StateOf(dir / "m.zra").bytes == before.bytes);
  }
  const RunResult mended = Zra({"remove", "m.zra", "A\\B.BMP", "c:d.tga", ".."}, dir.path());
  EXPECT_EQ(mended.status, 0) << mended.err;
  const ParsedArchive after = ParseArchive(ReadFile(dir / "m.zra"));
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(after.entries[0].Name(), "GOOD.BMP");
  EXPECT_EQ(after.Payload(0), ParseArchive(before.bytes).Payload(0));
  EXPECT_EQ(Zra({"test", "m.zra"}, dir.path()).status, 0);
  const RunResult added = Zra({"add", "m.zra", "new/x.bmp"}, dir.path());
  EXPECT_EQ(added.status, 0) << added.err;
}

// Names beyond ASCII in folders deeper than 260 characters, as a modder's tree may be:
// pack writes ZraPack's bytes of it, add, cat and extract reach every file there, and the
// extracted files are the ones packed.
TEST(ZraWrite, NamesBeyondAsciiInPathsBeyond260Characters) {
  TempDir dir;
  std::string deep = "mods";
  while (deep.size() < 300)
    deep += "/Überlänge-Ordner-" + std::to_string(deep.size());
  const Folder files = {{"Straße.bmp", SampleBytes(900, 1)},
                        {"road.tga", SampleBytes(700, 2)},
                        {"héros.zmd", SampleBytes(1200, 3)}};
  std::filesystem::create_directories(dir / deep);
  MakeFolder(dir / (deep + "/in"), files);
  WriteFile(dir / (deep + "/neu-é.dds"), SampleBytes(400, 4));
  const std::string archive = deep + "/spiel-ü.zra";

  RunResult r = Zra({"pack", "-q", deep + "/in", archive}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir / archive) == ZraPackOf(dir / (deep + "/in"), dir));
  r = Zra({"add", "-q", archive, deep + "/neu-é.dds"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // From the root too: "/x" is a path on Windows as well, never an option.
  r = Zra({"list", dir / archive}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"HéROS.ZMD\n", "NEU-é.DDS\n", "ROAD.TGA\n", "STRAßE.BMP\n"})
    EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
  r = Zra({"cat", archive, "NEU-é.DDS"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == SampleBytes(400, 4));

  testing_support::MakeDir(dir / (deep + "/out"));
  r = Zra({"extract", "-q", archive, "-C", deep + "/out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got, expected = {SampleBytes(400, 4)};
  for (const auto& [name, content] : files)
    expected.push_back(content);
  for (const std::string& name : ListDir(dir / (deep + "/out")))
    got.push_back(ReadFile(dir / (deep + "/out/" + name)));
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(got == expected) << ListDir(dir / (deep + "/out")).size() << " files extracted";
}

// A changed archive keeps the permissions it had; a new one gets the usual ones.
TEST(ZraWrite, AChangedArchiveKeepsItsPermissions) {
  if (testing_support::IsWindowsTarget()) GTEST_SKIP() << "POSIX permission bits";
  TempDir dir;
  MakeFolder(dir / "base", kBase);
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  ASSERT_EQ(Zra({"pack", "base", "game.zra"}, dir.path()).status, 0);
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir / "game.zra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  for (const mode_t mode : {0600, 0640, 0444}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod((dir / "game.zra").c_str(), mode), 0);
    const RunResult r = Zra({"add", "game.zra", "new/x.bmp"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat((dir / "game.zra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// Starts zra in `cwd` with its output thrown away; returns its process. With `user`,
// it runs as that user and group, with no other groups.
pid_t StartZra(const std::vector<std::string>& args, const std::string& cwd,
               std::optional<uid_t> user = std::nullopt) {
  const testing_support::Command command = testing_support::CommandFor(ZRA_BIN);
  std::vector<std::string> argStore = command.argv;
  argStore.insert(argStore.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
      _exit(125);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const std::string& entry : command.env) {
      const std::size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Files whose payloads make a run of zra last long enough to be killed in every phase.
Folder KillFolder(unsigned seed) {
  Folder f;
  for (unsigned i = 0; i < 24; ++i) {
    const char* ext[] = {".bmp", ".tga", ".dds", ".anm"};
    f["f" + std::to_string(i) + ext[i % 4]] = SampleBytes(40000 + 3000 * i, seed + i);
  }
  return f;
}

// Every command, killed with SIGKILL at a random moment over and over, leaves the
// archive either as it was or as the command completes it, and nothing beside it but
// its own temporary files; the next run that completes removes those.
TEST(ZraWrite, AKillAtAnyMomentLeavesTheOldArchiveOrTheNew) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "SIGKILL is POSIX's; it stops the Wine loader, not a Windows process";
  TempDir dir;
  MakeFolder(dir / "base", KillFolder(100));
  Folder changed = KillFolder(100);
  changed["f3.anm"] = SampleBytes(49000, 900);
  changed["new.jpg"] = SampleBytes(60000, 901);
  changed.erase("f5.tga");
  MakeFolder(dir / "new", changed);
  testing_support::MakeDir(dir / "arc");
  const std::string old = ZraPackOf(dir / "base", dir);
  WriteFile(dir / "over.zra", ZraPackOf(dir / "new", dir));

  const std::vector<std::vector<std::string>> commands = {
      {"pack", "new", "arc/game.zra"},
      {"add", "arc/game.zra", "new/new.jpg", "new/f3.anm"},
      {"remove", "arc/game.zra", "f5.tga", "f7.anm"},
      {"update", "arc/game.zra", "new"},
      {"merge", "arc/game.zra", "over.zra", "-o", "arc/game.zra"},
  };
  // What each command writes when left to finish, and how long it takes.
  std::vector<std::string> done;
  double longest = 0;
  for (const auto& args : commands) {
    WriteFile(dir / "arc/game.zra", old);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Zra(args, dir.path());
    longest = std::max(
        longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(r.status, 0) << r.err;
    done.push_back(ReadFile(dir / "arc/game.zra"));
    ASSERT_NE(done.back(), old);
  }

  std::mt19937 random(12345);
  std::uniform_real_distribution<double> moment(0, longest * 1.2);
  int killed = 0, leftovers = 0, completed = 0;
  for (int round = 0; round < 100; ++round) {
    const std::size_t c = static_cast<std::size_t>(round) % commands.size();
    SCOPED_TRACE("round " + std::to_string(round) + ": " + commands[c][0]);
    WriteFile(dir / "arc/game.zra", old);
    const pid_t pid = StartZra(commands[c], dir.path());
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(pid, SIGKILL);
    if (WaitFor(pid) == 128 + SIGKILL) ++killed;
    const std::string now = ReadFile(dir / "arc/game.zra");
    ASSERT_TRUE(now == old || now == done[c]) << "neither the old archive nor the new";
    if (now == done[c]) ++completed;
    for (const std::string& name : ListDir(dir / "arc")) {
      if (name == "game.zra") continue;
      ASSERT_TRUE(IsTemporaryOf(name, "game.zra")) << name;
      ++leftovers;
    }
  }
  std::printf("%d runs killed, %d found complete, %d temporary files seen\n", killed, completed,
              leftovers);
  EXPECT_GT(killed, 0);
  const RunResult r = Zra(commands[1], dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir / "arc/game.zra") == done[1]);
  EXPECT_EQ(ListDir(dir / "arc"), std::vector<std::string>{"game.zra"});
}

// A run killed while it writes leaves its temporary file; the next run is not stopped
// by it and removes it, but never the temporary file of a run still alive.
TEST(ZraWrite, ALeftoverOfAKilledRunNeverStopsTheNext) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "SIGKILL and the process ids in temporary names are POSIX's";
  TempDir dir;
  Folder big;
  for (unsigned i = 0; i < 8; ++i)
    big["big" + std::to_string(i) + ".dds"] = SampleBytes(3 << 20, 200 + i);
  MakeFolder(dir / "big", big);
  MakeFolder(dir / "base", kBase);
  testing_support::MakeDir(dir / "arc");
  const std::string old = ZraPackOf(dir / "base", dir);
  WriteFile(dir / "arc/game.zra", old);

  const pid_t pid = StartZra({"pack", "big", "arc/game.zra"}, dir.path());
  std::string leftover;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (leftover.empty() && std::chrono::steady_clock::now() < give_up) {
    for (const std::string& name : ListDir(dir / "arc")) {
      if (IsTemporaryOf(name, "game.zra")) leftover = name;
    }
  }
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitFor(pid), 128 + SIGKILL) << "the run ended before it could be killed";
  ASSERT_FALSE(leftover.empty());
  EXPECT_TRUE(ReadFile(dir / "arc/game.zra") == old);

  // One that looks like a live run's: this test's own process.
  const std::string alive = ".game.zra." + std::to_string(getpid()) + ".0badcafe.tmp";
  WriteFile(dir / ("arc/" + alive), "in progress");
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  const RunResult r = Zra({"add", "arc/game.zra", "new/x.bmp"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(dir / "arc"), (std::vector<std::string>{alive, "game.zra"}));
  MakeFolder(dir / "result", With(kBase, {{"x.bmp", "x"}}));
  EXPECT_TRUE(ReadFile(dir / "arc/game.zra") == ZraPackOf(dir / "result", dir));
}

// Two adds to one archive at once take turns: both succeed, and the archive ends as the
// two in turn leave it, in one order or the other; never with one edit lost, never a
// mix, and nothing is left beside it.
TEST(ZraWrite, TwoAddsAtOnceTakeTurns) {
  TempDir dir;
  MakeFolder(dir / "base", KillFolder(300));
  MakeFolder(dir / "new", {{"x.bmp", SampleBytes(90000, 1)}, {"y.dds", SampleBytes(80000, 2)}});
  testing_support::MakeDir(dir / "arc");
  const std::string old = ZraPackOf(dir / "base", dir);
  // x then y, and y then x.
  std::vector<std::string> results;
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"new/x.bmp", "new/y.dds"}, {"new/y.dds", "new/x.bmp"}}) {
    WriteFile(dir / "arc/game.zra", old);
    for (const std::string& file : files)
      ASSERT_EQ(Zra({"add", "arc/game.zra", file}, dir.path()).status, 0);
    results.push_back(ReadFile(dir / "arc/game.zra"));
  }
  int each[2] = {0, 0};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(dir / "arc/game.zra", old);
    const pid_t x = StartZra({"add", "arc/game.zra", "new/x.bmp"}, dir.path());
    const pid_t y = StartZra({"add", "arc/game.zra", "new/y.dds"}, dir.path());
    EXPECT_EQ(WaitFor(x), 0);
    EXPECT_EQ(WaitFor(y), 0);
    const std::string now = ReadFile(dir / "arc/game.zra");
    const auto which = std::find(results.begin(), results.end(), now);
    ASSERT_TRUE(which != results.end())
        << (now == old ? "both edits lost" : "an edit lost, or a mix");
    ++each[which - results.begin()];
    EXPECT_EQ(ListDir(dir / "arc"), std::vector<std::string>{"game.zra"});
  }
  std::printf("x then y %d times, y then x %d times\n", each[0], each[1]);
}

// The second of two runs says that it waits, and then reads what the first left.
TEST(ZraWrite, ARunThatWaitsForAnotherSaysSo) {
  TempDir dir;
  Folder big;
  for (unsigned i = 0; i < 6; ++i)
    big["big" + std::to_string(i) + ".dds"] = SampleBytes(3 << 20, 700 + i);
  MakeFolder(dir / "big", big);
  MakeFolder(dir / "base", kBase);
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  testing_support::MakeDir(dir / "arc");
  WriteFile(dir / "arc/game.zra", ZraPackOf(dir / "base", dir));
  const pid_t first = StartZra({"add", "arc/game.zra", "big/big0.dds", "big/big1.dds",
                                "big/big2.dds", "big/big3.dds", "big/big4.dds", "big/big5.dds"},
                               dir.path());
  // The first is writing once its temporary file shows.
  bool writing = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writing && std::chrono::steady_clock::now() < giveUp) {
    for (const std::string& name : ListDir(dir / "arc")) {
      if (IsTemporaryOf(name, "game.zra")) writing = true;
    }
  }
  ASSERT_TRUE(writing);
  const RunResult second = Zra({"add", "arc/game.zra", "new/x.bmp"}, dir.path());
  EXPECT_EQ(WaitFor(first), 0);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(testing_support::LinuxLineEnds(second.err)
                .find("zra: arc/game.zra: waiting for another zra changing it\n"),
            std::string::npos)
      << second.err;
  const RunResult list = Zra({"list", "arc/game.zra"}, dir.path());
  for (const char* name : {"BIG0.DDS", "BIG5.DDS", "X.BMP"})
    EXPECT_NE(list.out.find(name), std::string::npos) << name << " lost:\n" << list.out;
}

// Runs zra with standard error on a terminal of its own; returns what the terminal got.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);  // only standard error stays on the terminal
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // One processor, so that the work outlasts the bar's first redraw.
    cpu_set_t mine, one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof mine, &mine) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<std::string> argStore = {ZRA_BIN};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the program has closed the terminal
    }
  }
  close(master);
  EXPECT_EQ(WaitFor(pid), 0) << got;
  return got;
}

// The bar is drawn on a terminal and erased at the end; -q draws none, and neither does
// a run whose standard error is not a terminal.
TEST(ZraWrite, TheProgressBarShowsOnATerminalOnly) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "a POSIX terminal (forkpty); Wine's console is no pty";
  TempDir dir;
  Folder files;
  for (unsigned i = 0; i < 12; ++i)
    files["t" + std::to_string(i) + ".tga"] = SampleBytes(250000, 400 + i);
  MakeFolder(dir / "src", files);

  const std::string shown = RunOnTerminal({"pack", "src", "a.zra"}, dir.path());
  EXPECT_NE(shown.find("pack "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" entries, "), std::string::npos) << shown;
  EXPECT_NE(shown.rfind("\r\x1b[K"), std::string::npos) << "the bar is erased at the end";
  EXPECT_EQ(RunOnTerminal({"pack", "src", "b.zra", "-q"}, dir.path()), "");
  const RunResult piped = Zra({"pack", "src", "c.zra"}, dir.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "zra: c.zra: 0 replaced, 12 added, 0 removed, 0 kept\n");
  EXPECT_TRUE(ReadFile(dir / "a.zra") == ReadFile(dir / "b.zra"));
}

// A BMP of 2 x 2 pixels, 24 bits each: an image every build can decode.
std::string TinyBmp(unsigned char shade) {
  std::string b = "BM";
  auto u32 = [&b](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&b](std::uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  u32(54 + 16);
  u32(0);
  u32(54);
  u32(40);
  u32(2);
  u32(2);
  u16(1);
  u16(24);
  u32(0);
  u32(16);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int row = 0; row < 2; ++row)
    b += std::string(6, static_cast<char>(shade)) + std::string(2, '\0');
  return b;
}

// Reads a FIFO whole on a thread of its own, as a program at its other end would. It
// holds a writing end too until Finish, so that it ends whether or not a writer came and
// whatever has taken the FIFO's name since.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : read_(open(path.c_str(), O_RDONLY | O_NONBLOCK)),
        write_(open(path.c_str(), O_WRONLY | O_NONBLOCK)) {
    fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(read_, buffer, sizeof buffer)) > 0;)
        got_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  // What came through once every writer is done.
  std::string Finish() {
    close(write_);
    thread_.join();
    close(read_);
    return got_;
  }

 private:
  int read_;
  int write_;
  std::string got_;
  std::thread thread_;
};

bool IsKind(const std::string& path, mode_t kind) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A FIFO or a device at the target, or a chain of links to one, is written into, never
// replaced: an archive once it is complete, a sheet as it is made. The archives a
// command changes must be regular files, and one that is not is refused untouched.
TEST(ZraWrite, SpecialFilesAtTheTargetAreWrittenIntoNotReplaced) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "FIFOs, devices and symbolic links are POSIX's";
  struct Command {
    const char* what;
    std::vector<std::string> args;  // TARGET stands for the target
    bool writes;                    // false: the target is the archive changed, refused
  };
  const std::vector<Command> commands = {
      {"pack", {"pack", "base", "TARGET"}, true},
      {"merge", {"merge", "game.zra", "over.zra", "-o", "TARGET"}, true},
      {"thumbs", {"thumbs", "pics.zra", "-o", "TARGET"}, true},
      {"add", {"add", "TARGET", "new/x.bmp"}, false},
      {"remove", {"remove", "TARGET", "road.bmp"}, false},
      {"update", {"update", "TARGET", "base"}, false},
  };
  enum class Kind { Fifo, LinkedFifo, Device };
  TempDir dir;
  MakeFolder(dir / "base", kBase);
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  MakeFolder(dir / "overlay", {{"road.bmp", "new road"}});
  MakeFolder(dir / "pics", {{"a.bmp", TinyBmp(200)}, {"b.bmp", TinyBmp(10)}});
  WriteFile(dir / "game.zra", ZraPackOf(dir / "base", dir));
  WriteFile(dir / "over.zra", ZraPackOf(dir / "overlay", dir));
  WriteFile(dir / "pics.zra", ZraPackOf(dir / "pics", dir));
  for (const Command& c : commands) {
    // What the command writes to a regular file.
    std::string expected;
    if (c.writes) {
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("TARGET"), std::string("plain.out"));
      const RunResult r = Zra(args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      expected = ReadFile(dir / "plain.out");
    }
    for (const Kind kind : {Kind::Fifo, Kind::LinkedFifo, Kind::Device}) {
      SCOPED_TRACE(std::string(c.what) + " into kind " + std::to_string(static_cast<int>(kind)));
      testing_support::MakeDir(dir / "t");
      std::string target = dir / "t/special";
      if (kind == Kind::Device) {
        // A node of the system's null device, in the scratch folder.
        if (mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          std::filesystem::remove_all(dir / "t");
          continue;  // not allowed to make devices here
        }
      } else {
        ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
      }
      if (kind == Kind::LinkedFifo) {
        ASSERT_EQ(symlink("special", (dir / "t/link1").c_str()), 0);
        ASSERT_EQ(symlink("link1", (dir / "t/link2").c_str()), 0);
      }
      const std::string named = kind == Kind::LinkedFifo ? "t/link2" : "t/special";
      std::optional<FifoReader> reader;
      if (kind != Kind::Device) reader.emplace(target);
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("TARGET"), named);
      testing_support::RunOptions options;
      options.extraEnv = kLocale;
      options.timeoutSeconds = 60;
      const RunResult r = testing_support::Run(ZRA_BIN, args, dir.path(), options);
      const std::string got = reader ? reader->Finish() : std::string();
      if (c.writes) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (reader) {
          EXPECT_TRUE(got == expected) << got.size() << " bytes, not " << expected.size();
        }
      } else {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(got, "");
      }
      EXPECT_TRUE(IsKind(target, kind == Kind::Device ? S_IFCHR : S_IFIFO));
      if (kind == Kind::LinkedFifo) {
        EXPECT_TRUE(IsKind(dir / "t/link1", S_IFLNK));
        EXPECT_TRUE(IsKind(dir / "t/link2", S_IFLNK));
      }
      const std::vector<std::string> expectedNames =
          kind == Kind::LinkedFifo ? std::vector<std::string>{"link1", "link2", "special"}
                                   : std::vector<std::string>{"special"};
      EXPECT_EQ(ListDir(dir / "t"), expectedNames);
      std::filesystem::remove_all(dir / "t");
    }
  }

  // A sheet through a link to a regular file replaces the file and keeps the link, as
  // an archive does.
  testing_support::MakeDir(dir / "sheets");
  WriteFile(dir / "sheets/real.png", "old sheet");
  ASSERT_EQ(symlink("real.png", (dir / "sheets/link.png").c_str()), 0);
  const RunResult r = Zra({"thumbs", "pics.zra", "-o", "sheets/link.png"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsKind(dir / "sheets/link.png", S_IFLNK));
  EXPECT_EQ(ReadFile(dir / "sheets/real.png").substr(1, 3), "PNG");
  EXPECT_EQ(ListDir(dir / "sheets"), (std::vector<std::string>{"link.png", "real.png"}));

  // Nor may a link or a hard link make the archive itself the sheet.
  ASSERT_EQ(symlink("../pics.zra", (dir / "sheets/alias.png").c_str()), 0);
  ASSERT_EQ(link((dir / "pics.zra").c_str(), (dir / "sheets/hard.png").c_str()), 0);
  const std::string pics = ReadFile(dir / "pics.zra");
  for (const char* alias : {"sheets/alias.png", "sheets/hard.png"}) {
    SCOPED_TRACE(alias);
    const RunResult refused = Zra({"thumbs", "pics.zra", "-o", alias}, dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "zra: " + std::string(alias) + ": would replace the archive itself\n");
    EXPECT_TRUE(ReadFile(dir / "pics.zra") == pics);
  }
}

// An archive reached through a chain of links is changed where the chain ends, and the
// links stay; a hard link is split off, the other name keeping the old archive; a link
// that leads nowhere is not written through.
TEST(ZraWrite, ALinkedArchiveIsChangedWhereItsLinksLead) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "symbolic and hard links made by POSIX calls";
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "new", "ARCHIVE"},
      {"add", "ARCHIVE", "new/x.bmp"},
      {"remove", "ARCHIVE", "road.bmp"},
      {"update", "ARCHIVE", "new"},
      {"merge", "ARCHIVE", "over.zra", "-o", "ARCHIVE"},
  };
  TempDir dir;
  MakeFolder(dir / "base", kBase);
  MakeFolder(dir / "new", With(kBase, {{"x.bmp", SampleBytes(900, 70)}}));
  const std::string old = ZraPackOf(dir / "base", dir);
  WriteFile(dir / "over.zra", ZraPackOf(dir / "new", dir));
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    auto with = [&](const std::string& archive) {
      std::vector<std::string> args = command;
      std::replace(args.begin(), args.end(), std::string("ARCHIVE"), archive);
      return args;
    };
    WriteFile(dir / "plain.zra", old);
    ASSERT_EQ(Zra(with("plain.zra"), dir.path()).status, 0);
    const std::string expected = ReadFile(dir / "plain.zra");

    testing_support::MakeDir(dir / "real");
    testing_support::MakeDir(dir / "mods");
    WriteFile(dir / "real/game.zra", old);
    ASSERT_EQ(symlink("../real/game.zra", (dir / "mods/l1.zra").c_str()), 0);
    ASSERT_EQ(symlink("l1.zra", (dir / "mods/l2.zra").c_str()), 0);
    const RunResult r = Zra(with("mods/l2.zra"), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "real/game.zra") == expected);
    EXPECT_TRUE(IsKind(dir / "mods/l1.zra", S_IFLNK));
    EXPECT_TRUE(IsKind(dir / "mods/l2.zra", S_IFLNK));
    EXPECT_EQ(ListDir(dir / "real"), std::vector<std::string>{"game.zra"});
    EXPECT_EQ(ListDir(dir / "mods"), (std::vector<std::string>{"l1.zra", "l2.zra"}));

    ASSERT_EQ(link((dir / "real/game.zra").c_str(), (dir / "hard.zra").c_str()), 0);
    WriteFile(dir / "hard.zra", old);
    ASSERT_EQ(Zra(with("hard.zra"), dir.path()).status, 0);
    EXPECT_TRUE(ReadFile(dir / "hard.zra") == expected);
    EXPECT_TRUE(ReadFile(dir / "real/game.zra") == old) << "a hard link is split";
    std::filesystem::remove_all(dir / "real");
    std::filesystem::remove_all(dir / "mods");
    std::filesystem::remove(dir / "hard.zra");
  }
  ASSERT_EQ(symlink("nowhere.zra", (dir / "dangling.zra").c_str()), 0);
  const RunResult r = Zra({"pack", "base", "dangling.zra"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zra: dangling.zra left unchanged: dangling.zra: a link to a missing file; not "
            "written through it\n");
  EXPECT_FALSE(testing_support::Exists(dir / "nowhere.zra"));
  EXPECT_TRUE(IsKind(dir / "dangling.zra", S_IFLNK));

  // Another user's link in a sticky folder everyone may write (/tmp) could lead to any
  // file the writer may replace: it is not followed, whether or not the system's own
  // protection of such links is on.
  if (geteuid() != 0) return;
  testing_support::MakeDir(dir / "shared");
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  WriteFile(dir / "precious", "root's");
  ASSERT_EQ(symlink((dir / "precious").c_str(), (dir / "shared/game.zra").c_str()), 0);
  ASSERT_EQ(lchown((dir / "shared/game.zra").c_str(), 65534, 65534), 0);
  const RunResult refused = Zra({"pack", "base", "shared/game.zra"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zra: shared/game.zra left unchanged: shared/game.zra: a link another user made in "
            "a shared folder; not followed\n");
  EXPECT_EQ(ReadFile(dir / "precious"), "root's");
  EXPECT_TRUE(IsKind(dir / "shared/game.zra", S_IFLNK));
}

// A changed archive keeps its owner and group where the system lets the writer give
// them; a set-user or set-group bit stays only with the owner or group it was for.
TEST(ZraWrite, AChangedArchiveKeepsItsOwnerAndGroup) {
  if (testing_support::IsWindowsTarget()) GTEST_SKIP() << "POSIX owners, groups and set-id bits";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  MakeFolder(dir / "base", kBase);
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  testing_support::MakeDir(dir / "arc");
  ASSERT_EQ(chown((dir / "arc").c_str(), kNobody, kNobody), 0);
  const std::string old = ZraPackOf(dir / "base", dir);
  struct Case {
    const char* what;
    bool asNobody;
    gid_t group;
    mode_t mode;
    gid_t groupAfter;
    mode_t modeAfter;
  };
  const std::vector<Case> cases = {
      {"root keeps another user's file as it was", false, kNobody, 06755, kNobody, 06755},
      {"the owner keeps its own set-id bits", true, kNobody, 06755, kNobody, 06755},
      {"a group the owner is not in is lost, and its bit", true, 0, 02775, kNobody, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = dir / "arc/game.zra";
    WriteFile(archive, old);
    ASSERT_EQ(chown(archive.c_str(), kNobody, c.group), 0);
    ASSERT_EQ(chmod(archive.c_str(), c.mode), 0);
    const pid_t pid = StartZra({"add", "arc/game.zra", "new/x.bmp"}, dir.path(),
                               c.asNobody ? std::optional<uid_t>(kNobody) : std::nullopt);
    ASSERT_EQ(WaitFor(pid), 0);
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_NE(ReadFile(archive), old);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, c.groupAfter);
    EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
  }
}

// A link in the folder that this user can't follow (a folder on its way is closed to
// them) may lead to a file: update fails on it, and never takes it for a file the
// folder lacks and drops its entry.
TEST(ZraWrite, UpdateFailsOnALinkItCannotFollow) {
  if (testing_support::IsWindowsTarget()) GTEST_SKIP() << "POSIX links and modes";
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;  // root is let through a closed folder: nobody is not
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string work = dir / "work";
  MakeFolder(work + "/base", {{"road.bmp", "road"}, {"sky.bmp", "sky"}});
  MakeFolder(work + "/closed", {{"sky.bmp", "sky"}});
  ASSERT_EQ(Zra({"pack", "base", "game.zra"}, work).status, 0);
  const std::string old = ReadFile(work + "/game.zra");
  std::filesystem::remove(work + "/base/sky.bmp");
  std::filesystem::create_symlink("../closed/sky.bmp", work + "/base/sky.bmp");
  if (root) {
    for (const std::string& path :
         {work, work + "/base", work + "/base/road.bmp", work + "/game.zra"})
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod((work + "/closed").c_str(), 0), 0);
  const pid_t pid = StartZra({"update", "--delete", "game.zra", "base"}, work,
                             root ? std::optional<uid_t>(kNobody) : std::nullopt);
  const int status = WaitFor(pid);
  ASSERT_EQ(chmod((work + "/closed").c_str(), 0755), 0);
  EXPECT_NE(status, 0);
  EXPECT_EQ(ReadFile(work + "/game.zra"), old);
}

// SIGINT or SIGTERM while an archive is written: the temporary file goes, the old
// archive stays, and the run ends by the signal, as a shell expects. Under Wine, SIGINT
// reaches zra.exe as Ctrl-C, and SIGKILL ends the Windows process as a kill does on
// Windows, where the system removes the temporary file itself.
TEST(ZraWrite, AnInterruptedWriteLeavesNoTemporaryFile) {
  const bool windows = testing_support::IsWindowsTarget();
  TempDir dir;
  Folder big;
  for (unsigned i = 0; i < 8; ++i)
    big["big" + std::to_string(i) + ".dds"] = SampleBytes(3 << 20, 500 + i);
  MakeFolder(dir / "big", big);
  MakeFolder(dir / "base", kBase);
  testing_support::MakeDir(dir / "arc");
  const std::string old = ZraPackOf(dir / "base", dir);
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "big", "arc/game.zra"},
      {"add", "arc/game.zra", "big/big0.dds", "big/big1.dds", "big/big2.dds", "big/big3.dds"},
  };
  for (const int signal :
       windows ? std::vector<int>{SIGINT, SIGKILL} : std::vector<int>{SIGINT, SIGTERM}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " stopped by signal " + std::to_string(signal));
      WriteFile(dir / "arc/game.zra", old);
      const pid_t pid = StartZra(command, dir.path());
      // A kill is awaited until the temporary holds bytes: the system can only remove a
      // file once it is marked, a step after it is made, which Ctrl-C waits for and a kill
      // does not.
      const bool written = signal == SIGKILL;
      bool writing = false;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!writing && std::chrono::steady_clock::now() < giveUp) {
        for (const std::string& name : ListDir(dir / "arc")) {
          struct stat st {};
          if (IsTemporaryOf(name, "game.zra") &&
              (!written || (stat((dir / ("arc/" + name)).c_str(), &st) == 0 && st.st_size > 0))) {
            writing = true;
          }
        }
      }
      kill(pid, signal);
      const int status = WaitFor(pid);
      // Wine ends a run stopped by Ctrl-C with status 0, as Windows would not.
      if (!windows || signal == SIGKILL) {
        EXPECT_EQ(status, 128 + signal) << "the run ended before the signal";
      }
      EXPECT_TRUE(writing);
      EXPECT_TRUE(ReadFile(dir / "arc/game.zra") == old);
      // Wine's server closes a killed process's handles, and so deletes its marked
      // temporary, a moment after the process is gone: that moment is waited for.
      const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (windows && signal == SIGKILL && ListDir(dir / "arc").size() > 1 &&
             std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(ListDir(dir / "arc"), std::vector<std::string>{"game.zra"});
    }
  }
}

// An archive whose name is as long as a name may be gets temporary names that fit; one
// a killed run left is still told as this archive's and removed by the next run.
TEST(ZraWrite, ALongArchiveNameGetsTemporaryNamesThatFit) {
  if (testing_support::IsWindowsTarget()) GTEST_SKIP() << "SIGKILL is POSIX's";
  TempDir dir;
  Folder big;
  for (unsigned i = 0; i < 6; ++i)
    big["big" + std::to_string(i) + ".dds"] = SampleBytes(3 << 20, 600 + i);
  MakeFolder(dir / "big", big);
  MakeFolder(dir / "new", {{"x.bmp", "x"}});
  testing_support::MakeDir(dir / "arc");
  const std::string name = std::string(251, 'a') + ".zra";
  const std::string other = std::string(250, 'a') + "b.zra";  // the same first 220 bytes
  WriteFile(dir / ("arc/" + other), "another archive's");
  const pid_t pid = StartZra({"pack", "big", "arc/" + name}, dir.path());
  std::string leftover;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (leftover.empty() && std::chrono::steady_clock::now() < giveUp) {
    for (const std::string& found : ListDir(dir / "arc")) {
      if (found[0] == '.') leftover = found;
    }
  }
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitFor(pid), 128 + SIGKILL) << "the run ended before it could be killed";
  ASSERT_FALSE(leftover.empty());
  EXPECT_LE(leftover.size(), 255u);
  // A killed run's leftover for the other archive, which this one's run must not take.
  std::string othersLeftover = leftover;
  othersLeftover[1 + 220] = 'z';
  WriteFile(dir / ("arc/" + othersLeftover), "not this archive's");

  MakeFolder(dir / "base", kBase);
  ASSERT_EQ(Zra({"pack", "base", "arc/" + name}, dir.path()).status, 0);
  EXPECT_EQ(Zra({"add", "arc/" + name, "new/x.bmp"}, dir.path()).status, 0);
  EXPECT_EQ(ListDir(dir / "arc"), (std::vector<std::string>{othersLeftover, name, other}));
}

// The modder's round trip: the images taken out as PNG, some edited and put back as
// real files, then update. What the folder doesn't hold stays in the archive; a folder
// that holds nothing an archive takes is refused; --delete gives what pack gives.
TEST(ZraWrite, UpdateAfterExtractingAsPngKeepsWhatTheFolderLacks) {
  TempDir dir;
  const Folder images = {{"road.bmp", TinyBmp(10)}, {"sky.bmp", TinyBmp(200)}};
  const Folder game = With(images, {{"hero.zmd", SampleBytes(2000, 5)}});
  MakeFolder(dir / "images", images);
  MakeFolder(dir / "game", game);
  WriteFile(dir / "images.zra", ZraPackOf(dir / "images", dir));
  WriteFile(dir / "game.zra", ZraPackOf(dir / "game", dir));

  // Images only: every file of the folder is a PNG, which no pattern takes.
  testing_support::MakeDir(dir / "pngs");
  ASSERT_EQ(Zra({"extract", "-q", "images.zra", "--png", "-C", "pngs"}, dir.path()).status, 0);
  ASSERT_EQ(ListDir(dir / "pngs"), (std::vector<std::string>{"ROAD.BMP.png", "SKY.BMP.png"}));
  const FileState before = StateOf(dir / "images.zra");
  const std::vector<std::string> names = ListDir(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "images.zra", "pngs"},
        {"update", "--delete", "images.zra", "pngs"},
        {"update", "-n", "images.zra", "pngs"}}) {
    SCOPED_TRACE(args[1]);
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zra: pngs: 2 skipped (2 match no pattern; -v names them)\n"
              "zra: pngs: no file matches *.bmp, *.zmd, *.tga, *.anm, *.mag, *.jpg, *.dds\n");
    EXPECT_TRUE(StateOf(dir / "images.zra").bytes == before.bytes);
    EXPECT_EQ(StateOf(dir / "images.zra").mtimeNs, before.mtimeNs);
    EXPECT_EQ(ListDir(dir.path()), names);
  }

  // The model comes out as it is: the folder matches, and every entry is kept, the
  // archive byte for byte.
  testing_support::MakeDir(dir / "edit");
  ASSERT_EQ(Zra({"extract", "-q", "game.zra", "--png", "-C", "edit"}, dir.path()).status, 0);
  ASSERT_EQ(ListDir(dir / "edit"),
            (std::vector<std::string>{"HERO.ZMD", "ROAD.BMP.png", "SKY.BMP.png"}));
  const std::string original = ReadFile(dir / "game.zra");
  RunResult r = Zra({"update", "game.zra", "edit"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zra: edit: 2 skipped (2 match no pattern; -v names them)\n"
            "zra: game.zra: 0 replaced, 0 added, 0 removed, 3 kept\n");
  EXPECT_TRUE(ReadFile(dir / "game.zra") == original);

  // An image edited and saved as a real file, and one new: those change, the rest stay.
  WriteFile(dir / "edit/ROAD.BMP", TinyBmp(99));
  WriteFile(dir / "edit/new.bmp", TinyBmp(50));
  r = Zra({"update", "-n", "game.zra", "edit"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "M ROAD.BMP\n+ NEW.BMP\n");
  EXPECT_TRUE(ReadFile(dir / "game.zra") == original);
  r = Zra({"update", "game.zra", "edit"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zra: edit: 2 skipped (2 match no pattern; -v names them)\n"
            "zra: game.zra: 1 replaced, 1 added, 0 removed, 2 kept\n");
  MakeFolder(dir / "whole", With(game, {{"road.bmp", TinyBmp(99)}, {"new.bmp", TinyBmp(50)}}));
  EXPECT_TRUE(ReadFile(dir / "game.zra") == ZraPackOf(dir / "whole", dir));

  // With --delete the entries the folder lacks go: the archive is what pack writes.
  r = Zra({"update", "-n", "--delete", "game.zra", "edit"}, dir.path());
  EXPECT_EQ(r.out, "- SKY.BMP\n");
  r = Zra({"update", "--delete", "game.zra", "edit"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zra: edit: 2 skipped (2 match no pattern; -v names them)\n"
            "zra: game.zra: 0 replaced, 0 added, 1 removed, 3 kept\n");
  ASSERT_EQ(Zra({"pack", "-q", "edit", "packed.zra"}, dir.path()).status, 0);
  EXPECT_TRUE(ReadFile(dir / "game.zra") == ReadFile(dir / "packed.zra"));
  EXPECT_TRUE(ReadFile(dir / "game.zra") == ZraPackOf(dir / "edit", dir));
}

// What pack, update and diff leave out of a folder is counted on standard error by
// kind, named with -v (control characters shown, not sent), and said by none with -q.
// A FIFO is never opened, whatever its name.
TEST(ZraWrite, SkippedFilesAreCountedAndNamed) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "FIFOs and symbolic links, and a name with an escape character that no Windows "
                    "name may hold";
  TempDir dir;
  MakeFolder(dir / "f",
             {{"road.bmp", SampleBytes(900, 1)}, {"notes.txt", "n"}, {"bad\x1b[31m.txt", "b"}});
  testing_support::MakeDir(dir / "f/sub");
  ASSERT_EQ(mkfifo((dir / "f/pipe.bmp").c_str(), 0644), 0);
  ASSERT_EQ(symlink("sub", (dir / "f/link.bmp").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "f/dangling.tga").c_str()), 0);
  const std::string counted =
      "zra: f: 6 skipped (2 match no pattern, 2 sub-folders, 2 not regular files; -v names "
      "them)\n";
  const std::string named =
      "zra: skipped f/bad\\x1B[31m.txt: matches no pattern\n"
      "zra: skipped f/dangling.tga: not a regular file\n"
      "zra: skipped f/link.bmp: sub-folder\n"
      "zra: skipped f/notes.txt: matches no pattern\n"
      "zra: skipped f/pipe.bmp: not a regular file\n"
      "zra: skipped f/sub: sub-folder\n"
      "zra: f: 6 skipped (2 match no pattern, 2 sub-folders, 2 not regular files)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"pack", "f", "a.zra"}, 0, counted + "zra: a.zra: 0 replaced, 1 added, 0 removed, 0 kept\n"},
      {{"pack", "-v", "f", "b.zra"},
       0,
       named + "zra: b.zra: 0 replaced, 1 added, 0 removed, 0 kept\n"},
      {{"pack", "-q", "f", "c.zra"}, 0, ""},
      {{"update", "a.zra", "f"},
       0,
       counted + "zra: a.zra: 0 replaced, 0 added, 0 removed, 1 kept\n"},
      {{"update", "--verbose", "--delete", "a.zra", "f"},
       0,
       named + "zra: a.zra: 0 replaced, 0 added, 0 removed, 1 kept\n"},
      // No difference, but not in silence.
      {{"diff", "a.zra", "f"}, 0, counted},
      {{"diff", "-v", "a.zra", "f"}, 0, named},
      {{"-q", "diff", "a.zra", "f"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(ReadFile(dir / "a.zra") == ReadFile(dir / "b.zra"));
}

// Every list of arguments takes each argument as typed: "[a,b]" is one argument, never
// the two that CLI11's list syntax would make of it. An entry's own name stands for
// itself where it would read as a pattern.
TEST(ZraWrite, ListArgumentsAreTakenAsTyped) {
  TempDir dir;
  MakeFolder(dir / "new", {{"[x].bmp", "bracketed"}, {"a.bmp", "a"}, {"b.bmp", "b"}});
  ArchiveBuilder b;
  b.Add("ROAD.BMP", SampleBytes(900, 1));
  b.Add("X.BMP", "plain");
  b.Add("SKY.DDS", SampleBytes(900, 2), true, 55);
  WriteFile(dir / "r.zra", b.Build());
  const std::string before = ReadFile(dir / "r.zra");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> refused = {
      {{"remove", "r.zra", "[ROAD.BMP,SKY.DDS]"},
       4,
       "zra: no entry matches [ROAD.BMP,SKY.DDS]; nothing removed\n"},
      {{"add", "r.zra", "[new/a.bmp,new/b.bmp]"},
       2,
       "zra: [new/a.bmp,new/b.bmp]: name matches none of *.bmp, *.zmd, *.tga, *.anm, *.mag, "
       "*.jpg, *.dds; nothing added\n"},
      {{"merge", "r.zra", "[r.zra,r.zra]", "-o", "out.zra"},
       3,
       "zra: cannot read archive [r.zra,r.zra]: "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_TRUE(ReadFile(dir / "r.zra") == before);
    EXPECT_FALSE(testing_support::Exists(dir / "out.zra"));
  }
  RunResult r = Zra({"add", "-q", "r.zra", "new/[x].bmp"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Zra({"cat", "r.zra", "[X].BMP"}, dir.path());
  EXPECT_EQ(r.out, "bracketed");
  // As a pattern "[x].bmp" is X.BMP; as the name of an entry it is that entry alone.
  r = Zra({"remove", "-n", "r.zra", "[x].bmp"}, dir.path());
  EXPECT_EQ(r.out, "- [X].BMP\n");
  r = Zra({"remove", "-n", "r.zra", "[xy].bmp"}, dir.path());
  EXPECT_EQ(r.out, "- X.BMP\n");
}

}  // namespace
