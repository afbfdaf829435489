// The writing commands as a user runs them: the real zra beside the real ZraPack, on
// real folders. What zra writes is what ZraPack writes of the same folder; untouched
// payloads are the old archive's bytes; a refusal or a kill -9 at any moment leaves the
// old archive as it was; two runs at once leave one result; the bar shows on a
// terminal only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "folder_edits.h"
#include "process.h"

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

RunResult Zra(const std::vector<std::string>& args, const std::string& cwd) {
  return testing_support::Run(ZRA_BIN, args, cwd, std::nullopt, kLocale);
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

// A temporary file zra writes beside an archive while it works.
bool IsTemporaryOf(const std::string& name, const std::string& archive) {
  static const std::regex temporary(R"(\.(.+)\.[0-9]+\.[0-9a-f]{8}\.tmp)");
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
    EXPECT_EQ(r.err, "");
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
      {"update: changed, same size, resized, new, gone",
       changed,
       {"update", "game.zra", "new"},
       changed},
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
    const RunResult r = Zra(c.args, dir.path());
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
       "zra: no entry named nothing.bmp; nothing removed\n"},
      {"update from a folder of no pattern",
       {"update", "arc/game.zra", "docs"},
       4,
       "zra: docs: no file matches"},
      {"merge of one archive", {"merge", "arc/game.zra", "-o", "arc/game.zra"}, 2, "zra: merge: "},
      {"an archive that is none",
       {"add", "new/readme.txt", "new/x.bmp"},
       3,
       "zra: cannot read archive new/readme.txt: "},
      // An ordinary Linux name, but no archive could be changed again with it in.
      {"add of a name with a backslash",
       {"add", "arc/game.zra", "new/x.bmp", "new/a\\b.bmp"},
       2,
       "zra: new/a\\b.bmp: name holds a path separator; nothing added\n"},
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
    const RunResult r = Zra(c.args, dir.path());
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

// A changed archive keeps the permissions it had; a new one gets the usual ones.
TEST(ZraWrite, AChangedArchiveKeepsItsPermissions) {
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

// Starts zra in `cwd` with its output thrown away; returns its process.
pid_t StartZra(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argStore = {ZRA_BIN};
  argStore.insert(argStore.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("LC_ALL", "C.UTF-8", 1);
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

// Two adds to one archive at once: the archive ends as one of the two left it (or, when
// one began after the other was done, as the two in turn leave it), never a mix, and
// nothing is left beside it.
TEST(ZraWrite, TwoAddsAtOnceLeaveOneOfTheTwoResults) {
  TempDir dir;
  MakeFolder(dir / "base", KillFolder(300));
  MakeFolder(dir / "new", {{"x.bmp", SampleBytes(90000, 1)}, {"y.dds", SampleBytes(80000, 2)}});
  testing_support::MakeDir(dir / "arc");
  const std::string old = ZraPackOf(dir / "base", dir);
  // x's result, y's, and both in turn.
  std::vector<std::string> results;
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"new/x.bmp"}, {"new/y.dds"}, {"new/x.bmp", "new/y.dds"}}) {
    WriteFile(dir / "arc/game.zra", old);
    for (const std::string& file : files)
      ASSERT_EQ(Zra({"add", "arc/game.zra", file}, dir.path()).status, 0);
    results.push_back(ReadFile(dir / "arc/game.zra"));
  }
  int each[3] = {0, 0, 0};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(dir / "arc/game.zra", old);
    const pid_t x = StartZra({"add", "arc/game.zra", "new/x.bmp"}, dir.path());
    const pid_t y = StartZra({"add", "arc/game.zra", "new/y.dds"}, dir.path());
    EXPECT_EQ(WaitFor(x), 0);
    EXPECT_EQ(WaitFor(y), 0);
    const std::string now = ReadFile(dir / "arc/game.zra");
    const auto which = std::find(results.begin(), results.end(), now);
    ASSERT_TRUE(which != results.end()) << "a mix of the two";
    ++each[which - results.begin()];
    EXPECT_EQ(ListDir(dir / "arc"), std::vector<std::string>{"game.zra"});
  }
  std::printf("x's result %d times, y's %d times, both in turn %d times\n", each[0], each[1],
              each[2]);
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
  EXPECT_EQ(piped.err, "");
  EXPECT_TRUE(ReadFile(dir / "a.zra") == ReadFile(dir / "b.zra"));
}

}  // namespace
