// The reading commands of zra run in-process, on file systems made to fail, to swap a
// folder mid-run or to be slow: what only a hand on the Env can show (complete files,
// targets that change under the run, the progress bar on a terminal, the system's
// words for its errors).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "cli.h"
#include "env_wrapper.h"
#include "files.h"
#include "output.h"
#include "process.h"
#include "system_names.h"
#include "test_envs.h"
#include "transcript.h"
#include "zra/env.h"
#include "zra_in_process.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::Deflate;
using testing_support::FolderNames;
using testing_support::ListDir;
using testing_support::MakeDir;
using testing_support::ReadFile;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

// The ways a system's Env can be made to write: as this disk allows, and as on file
// systems without unnamed files or without a rename that refuses to replace.
struct SystemWay {
  const char* label;
  zra::SystemEnvOptions options;
};
const SystemWay kSystemWays[] = {
    {"as the disk allows", {true, true}},
    {"no unnamed files", {false, true}},
    {"no unnamed files, no refusing rename", {false, false}},
};

// Extraction puts each file in place only complete: a failure while writing leaves
// nothing under the name, and an existing file is kept or replaced whole.
TEST(ZraExtract, NewFilesTakeTheirNameOnlyComplete) {
  struct Side {
    std::string label;
    std::unique_ptr<zra::Env> env;
    std::string folder;
  };
  TempDir dir;
  std::vector<Side> sides;
  for (const SystemWay& way : kSystemWays) {
    MakeDir(dir / way.label);
    sides.push_back({way.label, zra::NewSystemEnv(way.options), dir / way.label});
  }
  sides.push_back({"memory", zra::NewMemoryEnv(), "mem"});
  for (const Side& side : sides) {
    SCOPED_TRACE(side.label);
    zra::Env& env = *side.env;
    std::unique_ptr<zra::Folder> folder = env.OpenFolder(side.folder);
    auto names = [&] { return FolderNames(env, side.folder); };
    auto content = [&](const std::string& name) {
      std::string text;
      std::unique_ptr<zra::RandomAccessFile> file = env.OpenForRead(side.folder + "/" + name);
      text.resize(static_cast<std::size_t>(file->Size()));
      file->ReadAt(0, text.data(), text.size());
      return text;
    };
    auto writes = [](const std::string& text) {
      return [text](zra::WritableFile& file) { file.Append(text.data(), text.size()); };
    };
    EXPECT_THROW(folder->WriteNewFile("F.BMP", false,
                                      [](zra::WritableFile& file) {
                                        file.Append("half", 4);
                                        throw std::runtime_error("cut");
                                      }),
                 std::runtime_error);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(folder->WriteNewFile("F.BMP", false, writes("first")));
    EXPECT_FALSE(folder->WriteNewFile("F.BMP", false, writes("second")));
    EXPECT_EQ(content("F.BMP"), "first");
    EXPECT_THROW(folder->WriteNewFile("F.BMP", true,
                                      [](zra::WritableFile&) { throw std::runtime_error("cut"); }),
                 std::runtime_error);
    EXPECT_EQ(content("F.BMP"), "first");
    EXPECT_TRUE(folder->WriteNewFile("F.BMP", true, writes("third")));
    EXPECT_EQ(content("F.BMP"), "third");

    // A temporary takes a taken name only when told to replace.
    for (bool replace : {false, true}) {
      std::string temp;
      std::unique_ptr<zra::WritableFile> file = folder->CreateTemporary("F.BMP", temp);
      file->Append("fourth", 6);
      file->Close();
      EXPECT_EQ(folder->Rename(temp, "F.BMP", replace), replace);
      EXPECT_EQ(content("F.BMP"), replace ? "fourth" : "third");
      if (!replace) {
        EXPECT_TRUE(folder->Remove(temp));
      }
    }
    // A name as long as a stored one may be still gets a temporary beside it.
    const std::string longName(240, 'L');
    EXPECT_TRUE(folder->WriteNewFile(longName, false, writes("long")));
    EXPECT_TRUE(folder->WriteNewFile(longName, true, writes("longer")));
    EXPECT_EQ(content(longName), "longer");
    EXPECT_EQ(names(), (std::vector<std::string>{"F.BMP", longName}));
  }
}

// --- Targets: what is already at an output name, and where the folder is ------------

// Passes every call to `base`, folders too.
class ForwardingEnv : public testing_support::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::unique_ptr<zra::Folder> OpenFolder(const std::string& path) override {
    return base().OpenFolder(path);
  }
};

// Runs `swap` once, as soon as the first file has taken its name in a folder opened
// through it: an attacker's rename of the folder mid-run, made deterministic.
class SwappingEnv : public ForwardingEnv {
 public:
  SwappingEnv(zra::Env& base, std::function<void()> swap)
      : ForwardingEnv(base), swap_(std::move(swap)) {}

  std::unique_ptr<zra::Folder> OpenFolder(const std::string& path) override {
    struct Swapping : zra::Folder {
      std::unique_ptr<zra::Folder> base;
      SwappingEnv* env = nullptr;
      zra::NameFacts Look(const std::string& name) override { return base->Look(name); }
      bool WriteNewFile(const std::string& name, bool replace,
                        const std::function<void(zra::WritableFile&)>& write) override {
        const bool written = base->WriteNewFile(name, replace, write);
        env->SwapOnce();
        return written;
      }
      std::unique_ptr<zra::WritableFile> CreateTemporary(const std::string& name,
                                                         std::string& tempName) override {
        return base->CreateTemporary(name, tempName);
      }
      bool Rename(const std::string& from, const std::string& to, bool replace) override {
        const bool renamed = base->Rename(from, to, replace);
        env->SwapOnce();
        return renamed;
      }
      bool Remove(const std::string& name) noexcept override { return base->Remove(name); }
    };
    auto folder = std::make_unique<Swapping>();
    folder->base = ForwardingEnv::OpenFolder(path);
    folder->env = this;
    return folder;
  }

 private:
  void SwapOnce() { std::call_once(once_, swap_); }
  std::function<void()> swap_;
  std::once_flag once_;
};

// Renaming -C DIR after the first file and putting a link to another folder in its
// place changes nothing: every file lands in the folder that was opened.
TEST(ZraExtract, TheFolderOpenedIsTheOneWrittenWhateverTakesItsName) {
  ArchiveBuilder b;
  for (int i = 0; i < 12; ++i)
    b.Add("E" + std::to_string(i) + ".BMP", "entry " + std::to_string(i));
  // A name given twice: put in place by the consumer's rename, not by the job.
  b.Add("TWICE.BMP", "first");
  b.Add("twice.bmp", "second");
  for (const SystemWay& way : kSystemWays) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    WriteFile(dir / "a.zra", b.Build());
    MakeDir(dir / "out");
    MakeDir(dir / "elsewhere");
    std::unique_ptr<zra::Env> system = zra::NewSystemEnv(way.options);
    SwappingEnv env(*system, [&] {
      ASSERT_EQ(rename((dir / "out").c_str(), (dir / "opened").c_str()), 0);
      ASSERT_EQ(symlink("elsewhere", (dir / "out").c_str()), 0);
    });
    testing_support::ZraOptions options;
    options.threads = 1;
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(
        env, {"extract", dir / "a.zra", "-C", dir / "out"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zra: " + dir / "out/TWICE.BMP" + ": exists, not replaced (use --overwrite)\n");
    EXPECT_TRUE(ListDir(dir / "elsewhere").empty());
    EXPECT_EQ(ListDir(dir / "opened").size(), 13u);
    EXPECT_EQ(ReadFile(dir / "opened/E11.BMP"), "entry 11");
    EXPECT_EQ(ReadFile(dir / "opened/TWICE.BMP"), "first");
  }
}

// What an output name holds, links not followed: "file:CONTENT", "link:TARGET",
// "folder", "fifo", "device".
std::string Describe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISREG(st.st_mode)) return "file:" + ReadFile(path);
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode)) return "device";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "link:" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return "other";
}

// Special files and links at output names, for a name of its own and for one that two
// entries give (the consumer renames those): without --overwrite none is replaced, a
// dangling link and a FIFO too; with it the extracted file replaces the name itself,
// never what a link leads to and never written into a FIFO or a device, and a folder
// is an error for its entries. On every way the system can be made to write.
TEST(ZraExtract, SpecialFilesAndLinksAtTheTargets) {
  struct Kind {
    std::string name;
    std::function<int(const std::string& path)> make;  // 0 when made
  };
  const std::vector<Kind> kinds = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      // A scratch device node like the system's null device; only root may make one.
      {"DEVICE",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
      {"DANGLING", [](const std::string& p) { return symlink("nowhere", p.c_str()); }},
      {"TOFOLDER", [](const std::string& p) { return symlink("../elsewhere", p.c_str()); }},
      {"TOFILE", [](const std::string& p) { return symlink("../outside.txt", p.c_str()); }},
      {"FOLDER", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
  };
  ArchiveBuilder b;
  std::vector<std::string> entryNames;
  std::map<std::string, std::string> last;  // output name: the last entry's content
  for (const Kind& kind : kinds) {
    // KIND.BMP once; RKIND.BMP twice, in two cases.
    for (const std::string& name :
         {kind.name + ".BMP", "R" + kind.name + ".BMP", "r" + kind.name + ".bmp"}) {
      b.Add(name, name + " content");
      entryNames.push_back(name);
      last[zra::FileNameOf(name)] = name + " content";
    }
  }
  const std::string archive = b.Build();
  for (const SystemWay& way : kSystemWays) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(way.label) + (overwrite ? ", --overwrite" : ", plain"));
      TempDir dir;
      WriteFile(dir / "a.zra", archive);
      WriteFile(dir / "outside.txt", "not yours");
      MakeDir(dir / "elsewhere");
      MakeDir(dir / "out");
      std::map<std::string, std::string> before;  // by output name
      for (const Kind& kind : kinds) {
        for (const std::string& name : {kind.name + ".BMP", "R" + kind.name + ".BMP"}) {
          if (kind.make(dir / ("out/" + name)) == 0) before[name] = Describe(dir / ("out/" + name));
        }
      }
      std::unique_ptr<zra::Env> env = zra::NewSystemEnv(way.options);
      std::vector<std::string> args = {"extract", dir / "a.zra", "-C", dir / "out"};
      if (overwrite) args.push_back("--overwrite");
      const testing_support::ZraOutcome r = testing_support::RunZraInProcess(*env, args);
      std::string expectedErr;
      for (std::size_t i = 0; i < entryNames.size(); ++i) {
        const std::string output = zra::FileNameOf(entryNames[i]);
        if (before.count(output) == 0) continue;
        if (!overwrite) {
          expectedErr +=
              "zra: " + dir / ("out/" + output) + ": exists, not replaced (use --overwrite)\n";
        } else if (before[output] == "folder") {
          expectedErr += "zra: " + entryNames[i] + " (entry " + std::to_string(i) +
                         "): not extracted: a folder has that name\n";
        }
      }
      EXPECT_EQ(r.err, expectedErr);
      EXPECT_EQ(r.status, expectedErr.empty() ? 0 : 1);
      for (const auto& [name, was] : before) {
        SCOPED_TRACE(name);
        const bool replaced = overwrite && was != "folder";
        EXPECT_EQ(Describe(dir / ("out/" + name)), replaced ? "file:" + last[name] : was);
      }
      EXPECT_EQ(ReadFile(dir / "outside.txt"), "not yours");
      EXPECT_TRUE(ListDir(dir / "elsewhere").empty());
      // Nothing temporary stays beside them.
      std::vector<std::string> expected;
      for (const auto& [name, content] : last)
        expected.push_back(name);
      EXPECT_EQ(ListDir(dir / "out"), expected);
    }
  }
}

// Every file operation of an extraction may fail: whichever does, the run says so, each
// name holds a complete file or nothing, and no temporary file stays.
TEST(ZraExtract, AFailureAtAnyStepLeavesOnlyCompleteFiles) {
  ArchiveBuilder b;
  b.Add("A.BMP", SampleBytes(3000, 1));
  b.Add("B.BMP", SampleBytes(5000, 2));
  b.Add("TWICE.BMP", "first");
  b.Add("twice.bmp", "second");
  const std::string archive = b.Build();
  // When the first entry of a name fails, the second takes it.
  const std::multimap<std::string, std::string> complete = {{"A.BMP", SampleBytes(3000, 1)},
                                                            {"B.BMP", SampleBytes(5000, 2)},
                                                            {"TWICE.BMP", "first"},
                                                            {"TWICE.BMP", "second"}};
  auto fresh = [&] {
    auto env = zra::NewMemoryEnv();
    testing_support::PutMemoryFile(*env, "a.zra",
                                   std::vector<std::uint8_t>(archive.begin(), archive.end()));
    return env;
  };
  const std::vector<std::string> args = {"extract", "a.zra", "-C", "out"};
  testing_support::ZraOptions options;
  options.threads = 2;
  std::size_t operations = 0;
  {
    auto env = fresh();
    testing_support::FaultyEnv counting(*env, 0, testing_support::NoSpace());
    EXPECT_EQ(testing_support::RunZraInProcess(counting, args, options).status, 1);
    operations = counting.operationCount();
  }
  ASSERT_GT(operations, 8u);
  for (std::size_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE(k);
    auto env = fresh();
    testing_support::FaultyEnv faulty(*env, k, testing_support::NoSpace());
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(faulty, args, options);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err, "");
    for (const std::string& name : FolderNames(*env, "out")) {
      const std::vector<std::uint8_t> bytes = testing_support::MemoryFileBytes(*env, "out/" + name);
      const auto [first, end] = complete.equal_range(name);
      EXPECT_TRUE(std::any_of(first, end, [&](const auto& c) {
        return c.second == std::string(bytes.begin(), bytes.end());
      })) << name;
    }
  }
}

// 2,000 directory entries on one payload, each claiming 2 GB: test, info and extract
// refuse them from the directory alone, without one read of the payload.
TEST(ZraOverlap, ThousandsOfEntriesOnOnePayloadCostOnlyTheDirectory) {
  const std::string stream = Deflate(std::string(std::size_t{8} << 20, '\0'));
  ArchiveBuilder b;
  b.AddRaw({18, 0, 2000000000, static_cast<int32_t>(stream.size()), "E0.BMP"}, stream);
  for (int i = 1; i < 2000; ++i) {
    b.AddRaw(
        {18, 0, 2000000000, static_cast<int32_t>(stream.size()), "E" + std::to_string(i) + ".BMP"},
        "", true);
  }
  const std::string file = b.Build();
  auto memory = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*memory, "bomb.zra",
                                 std::vector<std::uint8_t>(file.begin(), file.end()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last;  // the end of standard output or, when empty, of standard error
  };
  const Case cases[] = {
      {{"test", "bomb.zra"}, 1, "2000 entries tested, 2000 damaged\n"},
      {{"info", "bomb.zra"}, 0, "overlapping:      2000 payloads share bytes with another's\n"},
      {{"extract", "bomb.zra", "-C", "out"},
       1,
       "zra: E1999.BMP (entry 1999): not extracted: payload overlaps entry 0 (--allow-overlap "
       "writes it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing_support::FaultyEnv counting(*memory, 0, testing_support::AccessDenied());
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(counting, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& text = c.args[0] == "extract" ? r.err : r.out;
    ASSERT_GE(text.size(), c.last.size());
    EXPECT_EQ(text.substr(text.size() - c.last.size()), c.last);
    // Opening and reading the directory take a few operations; reading each entry's
    // payload would take 2,000.
    EXPECT_LT(counting.operationCount(), 100u);
  }
}

// --- The progress bar, in-process with a terminal for standard error ---------------------

// A file system whose reads take a while, so that a run lasts long enough to draw.
class SlowEnv : public testing_support::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::unique_ptr<zra::RandomAccessFile> OpenForRead(const std::string& path) override {
    struct Slow : zra::RandomAccessFile {
      std::unique_ptr<zra::RandomAccessFile> file;
      std::int64_t Size() override { return file->Size(); }
      void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        file->ReadAt(offset, buffer, length);
      }
    };
    auto slow = std::make_unique<Slow>();
    slow->file = base().OpenForRead(path);
    return slow;
  }
  unsigned ProcessorCount() override { return 1; }
};

testing_support::ZraOutcome RunInProcess(zra::Env& env, const std::vector<std::string>& args,
                                         bool terminal) {
  testing_support::ZraOptions options;
  options.threads = 1;
  options.stderrTerminal = terminal;
  return testing_support::RunZraInProcess(env, args, options);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

TEST(ZraProgress, OnlyOnATerminalAtMostTenTimesASecondAndErasedAtTheEnd) {
  auto memory = zra::NewMemoryEnv();
  ArchiveBuilder b;
  for (int i = 0; i < 60; ++i)
    b.Add("E" + std::to_string(i) + ".BMP", SampleBytes(300, static_cast<unsigned>(i)));
  const std::string file = b.Build();
  testing_support::PutMemoryFile(*memory, "p.zra",
                                 std::vector<std::uint8_t>(file.begin(), file.end()));
  SlowEnv slow(*memory);
  for (const std::string command : {"test", "extract"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, "p.zra"};
    if (command == "extract") args.insert(args.end(), {"-C", "out", "--overwrite"});

    const testing_support::ZraOutcome drawn = RunInProcess(slow, args, true);
    EXPECT_EQ(drawn.status, 0);
    const std::size_t draws = Count(drawn.err, "\r" + command + " ");
    EXPECT_GE(draws, 1u) << "in " << drawn.seconds << " s";
    EXPECT_LE(draws, static_cast<std::size_t>(drawn.seconds * 10) + 1);
    EXPECT_NE(drawn.err.find("entries"), std::string::npos);
    // Erased: the last bytes take the line back, and no line was ended.
    EXPECT_EQ(drawn.err.substr(drawn.err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(drawn.err.find('\n'), std::string::npos);

    EXPECT_EQ(RunInProcess(slow, args, false).err, "");
    std::vector<std::string> quiet = args;
    quiet.push_back("-q");
    EXPECT_EQ(RunInProcess(slow, quiet, true).err, "");
    quiet = args;
    quiet.insert(quiet.begin(), "--quiet");  // before the command
    EXPECT_EQ(RunInProcess(slow, quiet, true).err, "");
  }
}

}  // namespace

namespace {

// --- Messages ------------------------------------------------------------------------

// The failures a person must act on, as the system's Env reports them: the errno that
// zra's messages word as the system does.
TEST(ZraMessages, SystemErrorsInTheSystemsWords) {
  struct Case {
    int system;
    const char* text;
  };
  const Case cases[] = {
      {ENOSPC, "No space left on device"},
      {ENAMETOOLONG, "File name too long"},
      {EISDIR, "Is a directory"},
      {ENOTDIR, "Not a directory"},
  };
  ArchiveBuilder b;
  b.Add("A.BMP", SampleBytes(3000, 1));
  b.Add("B.DDS", SampleBytes(2000, 2), true, 55);
  const std::string archive = b.Build();
  auto fresh = [&] {
    auto env = zra::NewMemoryEnv();
    testing_support::PutMemoryFile(*env, "p.zra",
                                   std::vector<std::uint8_t>(archive.begin(), archive.end()));
    return env;
  };
  testing_support::ZraOptions options;
  options.threads = 1;
  const std::vector<std::vector<std::string>> commands = {
      {"extract", "p.zra", "-C", "out"}, {"test", "p.zra"}, {"remove", "p.zra", "A.BMP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::error_code system(c.system, std::system_category());
    {
      auto env = fresh();
      testing_support::FaultyEnv faulty(*env, 1, system);
      const testing_support::ZraOutcome r =
          testing_support::RunZraInProcess(faulty, {"list", "p.zra"}, options);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, std::string("zra: cannot read archive p.zra: ") + c.text + "\n");
    }
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0]);
      std::size_t operations = 0;
      {
        auto env = fresh();
        testing_support::FaultyEnv counting(*env, 0, system);
        testing_support::RunZraInProcess(counting, args, options);
        operations = counting.operationCount();
      }
      ASSERT_GT(operations, 2u);
      // Every operation in turn fails: reading the archive, writing a file, renaming.
      for (std::size_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE(k);
        auto env = fresh();
        testing_support::FaultyEnv faulty(*env, k, system);
        const testing_support::ZraOutcome r =
            testing_support::RunZraInProcess(faulty, args, options);
        // test tells an entry's failure on standard output, the others on standard error.
        const std::string said = r.out + r.err;
        if (r.status != 0) {
          EXPECT_NE(said.find(c.text), std::string::npos) << said;
        }
        for (const char* legacy : {"I/O error", "File access denied", "Invalid filename"})
          EXPECT_EQ(said.find(legacy), std::string::npos) << said;
      }
    }
  }
}

// A misspelt command is named, with the one meant; no command at all is said so.
TEST(ZraMessages, UnknownCommandsAreNamedWithTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"lst", "a.zra"}, "zra: unknown command 'lst'; did you mean 'list'?\n"},
      {{"-q", "exract", "a.zra"}, "zra: unknown command 'exract'; did you mean 'extract'?\n"},
      {{"thmubs"}, "zra: unknown command 'thmubs'; did you mean 'thumbs'?\n"},
      {{"ext"}, "zra: unknown command 'ext'; did you mean 'extract'?\n"},
      {{"frobnicate"}, "zra: unknown command 'frobnicate'\n"},
      {{"l\x1b[2Jst"}, "zra: unknown command 'l?[2Jst'\n"},
      {{"--frob", "list"}, "zra: unknown option '--frob' before the command\n"},
  };
  auto memory = zra::NewMemoryEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(*memory, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "zra: 'zra --help' lists the commands\n");
  }
  const testing_support::ZraOutcome none = testing_support::RunZraInProcess(*memory, {"-q"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "zra: no command given\nzra: try 'zra --help'\n");
}

// The rate and the time left wait for a sound reading: not on the first redraws, nor
// while a sliver of the work is done.
TEST(ZraProgress, RateAndTimeLeftOnlyFromASoundReading) {
  struct Case {
    std::uint64_t bytes;
    double seconds;
    std::string line;
  };
  const std::uint64_t total = 1000 * 1024;
  const Case cases[] = {
      {1700, 0.1, "pack 3/100 entries, 1.7 KiB of 1000.0 KiB"},
      {0, 5.0, "pack 3/100 entries, 0 B of 1000.0 KiB"},
      {9 * 1024, 2.0, "pack 3/100 entries, 9.0 KiB of 1000.0 KiB"},
      {500 * 1024, 0.9, "pack 3/100 entries, 500.0 KiB of 1000.0 KiB"},
      {100 * 1024, 1.0, "pack 3/100 entries, 100.0 KiB of 1000.0 KiB, 100.0 KiB/s, 0:09 left"},
      {total, 4.0, "pack 3/100 entries, 1000.0 KiB of 1000.0 KiB, 250.0 KiB/s, 0:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zra::cli::ProgressLine("pack", 3, 100, c.bytes, total, c.seconds), c.line);
  }
}

}  // namespace
