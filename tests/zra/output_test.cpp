// What the reading commands of zra print and how they end, run as the real program: names
// quoted on a terminal and left as they are for scripts, a standard output that fails
// or was closed, files that are not archives, and patterns written in brackets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::ListDir;
using testing_support::MakeDir;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

RunResult Zra(const std::vector<std::string>& args, const std::string& cwd,
              RunOptions options = {}) {
  options.timeoutSeconds = 120;
  RunResult r = testing_support::Run(ZRA_BIN, args, cwd, options);
  r.out = testing_support::LinuxLineEnds(r.out);
  r.err = testing_support::LinuxLineEnds(r.err);
  return r;
}

std::string Label(const std::vector<std::string>& args) {
  std::string label;
  for (const std::string& a : args)
    label += a + " ";
  return label;
}

// --- Names on a terminal ------------------------------------------------------------

// A title-setting escape sequence, a newline, and a byte that Windows-1252 leaves
// undefined (shown as the C1 control U+009D).
const char* const kEscape = "E\x1b]0;owned\x07.TXT";
const char* const kNewline = "NEW\nLINE.BMP";
const char* const kControl = "OSC\x9D.TGA";

// True when `text` holds no control character but its line ends: nothing a terminal
// would act on.
bool Inert(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

TEST(ZraNamesShown, QuotedOnATerminalAsTheyAreForScripts) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "a POSIX terminal (pty); Wine's console is no pty";
  TempDir dir;
  ArchiveBuilder a;
  a.Add("ROAD.BMP", "road");
  a.Add(kEscape, "escape", true, 99);
  a.Add(kNewline, "newline");
  a.Add(kControl, "control");
  WriteFile(dir / "a.zra", a.Build());
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road");
  WriteFile(dir / "b.zra", b.Build());

  const std::string escape = "E\\x1B]0;owned\\x07.TXT";
  const std::string newline = "NEW\\x0ALINE.BMP";
  const std::string control = "OSC\\u009D.TGA";
  const std::string rawControl = "OSC\xC2\x9D.TGA";  // as UTF-8
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string terminal;  // the whole output on a terminal, or a part of it
    std::string piped;     // the same, piped
    bool whole;            // terminal and piped are whole outputs
  };
  const Case cases[] = {
      {{"list", "a.zra"},
       0,
       "ROAD.BMP\n" + escape + "\n" + newline + "\n" + control + "\n",
       "ROAD.BMP\n" + std::string(kEscape) + "\n" + kNewline + "\n" + rawControl + "\n",
       true},
      {{"list", "-l", "a.zra"},
       0,
       "  " + newline + "\n",
       "  " + std::string(kNewline) + "\n",
       false},
      {{"diff", "a.zra", "b.zra"},
       1,
       "- " + escape + "\n- " + newline + "\n- " + control + "\n",
       "- " + std::string(kEscape) + "\n- " + kNewline + "\n- " + rawControl + "\n",
       true},
      {{"diff", "b.zra", "a.zra"}, 1, "+ " + control + "\n", "+ " + rawControl + "\n", false},
      {{"info", "a.zra", kEscape},
       0,
       "name:        " + escape + "\n",
       "name:        " + std::string(kEscape) + "\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    RunOptions terminal;
    terminal.outputIsTerminal = true;
    const RunResult shown = Zra(c.args, dir.path(), terminal);
    EXPECT_EQ(shown.status, c.status) << shown.err;
    EXPECT_TRUE(Inert(shown.out)) << shown.out;
    const RunResult piped = Zra(c.args, dir.path());
    EXPECT_EQ(piped.status, c.status) << piped.err;
    if (c.whole) {
      EXPECT_EQ(shown.out, c.terminal);
      EXPECT_EQ(piped.out, c.piped);
    } else {
      EXPECT_NE(shown.out.find(c.terminal), std::string::npos) << shown.out;
      EXPECT_NE(piped.out.find(c.piped), std::string::npos) << piped.out;
    }
  }

  // For programs, even on a terminal: -0 gives the bytes, --json escapes them as JSON does.
  RunOptions terminal;
  terminal.outputIsTerminal = true;
  const RunResult nul = Zra({"list", "-0", "a.zra"}, dir.path(), terminal);
  EXPECT_EQ(nul.out,
            std::string("ROAD.BMP\0", 9) + kEscape + '\0' + kNewline + '\0' + rawControl + '\0');
  const RunResult json = Zra({"list", "--json", "a.zra"}, dir.path(), terminal);
  EXPECT_NE(json.out.find(R"("name": "E\u001b]0;owned\u0007.TXT")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("name": "NEW\nLINE.BMP")"), std::string::npos) << json.out;
}

// --- A standard output that can't be written ------------------------------------------

TEST(ZraStandardOutput, AFailedOrClosedOneFailsTheCommand) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "POSIX's closed descriptors, SIGPIPE and /dev/full; Windows words a reader "
                    "gone as Invalid argument";
  TempDir dir;
  ArchiveBuilder a;
  a.Add("ROAD.BMP", std::string(5000, 'r'));
  a.Add("NOTES.TXT", "notes", true, 99);
  WriteFile(dir / "a.zra", a.Build());
  WriteFile(dir / "b.zra", ArchiveBuilder().Build());
  const std::vector<std::vector<std::string>> commands = {
      {"list", "a.zra"},
      {"list", "-l", "a.zra"},
      {"list", "--json", "a.zra"},
      {"list", "-0", "a.zra"},
      {"cat", "a.zra", "ROAD.BMP"},
      {"info", "a.zra"},
      {"info", "a.zra", "notes.txt"},
      {"test", "a.zra"},
      {"diff", "a.zra", "b.zra"},
  };
  struct Way {
    const char* label;
    std::string reason;
  };
  const Way ways[] = {{"closed", "Bad file descriptor"},
                      {"reader gone", "Broken pipe"},
                      {"full", "No space left on device"}};
  for (const auto& command : commands) {
    for (const Way& way : ways) {
      SCOPED_TRACE(Label(command) + way.label);
      RunOptions options;
      RunResult r;
      if (way.label == std::string("full")) {
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", ZRA_BIN};
        args.insert(args.end(), command.begin(), command.end());
        options.timeoutSeconds = 120;
        r = testing_support::Run("/bin/bash", args, dir.path(), options);
      } else {
        if (way.label == std::string("closed")) options.closedStreams = {1};
        options.outputReaderGone = way.label == std::string("reader gone");
        r = Zra(command, dir.path(), options);
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "zra: standard output: " + way.reason + "\n");
    }
  }
  // With nothing to write, a closed standard output is no failure.
  RunOptions closed;
  closed.closedStreams = {1};
  const RunResult same = Zra({"diff", "a.zra", "a.zra"}, dir.path(), closed);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.err, "");
}

// --- Files that are not archives -------------------------------------------------------

TEST(ZraMagic, ReadersRefuseAFileWithoutItTestAndInfoReportIt) {
  TempDir dir;
  ArchiveBuilder sound;
  sound.Add("ROAD.BMP", "road");
  sound.Add("NOTES.TXT", "notes", true, 99);
  const std::string archive = sound.Build();
  WriteFile(dir / "s.zra", archive);
  // A picture whose bytes read as a count the file can hold, so its directory reads.
  std::string picture = "DDS |" + std::string(19, '\0') + std::string(600, 'p');
  picture[16] = 2;
  WriteFile(dir / "p.dds", picture);
  std::string stray = archive;
  stray[0] = 'X';
  WriteFile(dir / "x.zra", stray);
  std::string padded = archive;  // the text intact, a byte after it not zero
  padded[13] = 'Z';
  WriteFile(dir / "z.zra", padded);
  MakeDir(dir / "out");

  const std::string refused = ": not an archive (no TAVRINMAS10 magic)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "p.dds"}, 3, "zra: cannot read archive p.dds" + refused},
      {{"list", "--json", "x.zra"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"cat", "x.zra", "ROAD.BMP"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"extract", "x.zra", "-C", "out"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"diff", "s.zra", "x.zra"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"diff", "x.zra", "s.zra"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"thumbs", "x.zra", "-o", "out/t.png"}, 3, "zra: cannot read archive x.zra" + refused},
      {{"test", "x.zra"}, 1, ""},
      {{"info", "x.zra"},
       1,
       "zra: x.zra: no TAVRINMAS10 magic: not an archive, or its header is damaged\n"},
      {{"info", "x.zra", "notes.txt"},
       1,
       "zra: x.zra: no TAVRINMAS10 magic: not an archive, or its header is damaged\n"},
      // What readers and writers require is the text; the zeros after it are for test.
      {{"list", "z.zra"}, 0, ""},
      {{"test", "z.zra"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 3) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The gallery, in builds that have it, refuses it before it serves anything.
  if (Zra({"--help"}, dir.path()).out.find("\n  view ") != std::string::npos) {
    const RunResult view = Zra({"view", "x.zra"}, dir.path());
    EXPECT_EQ(view.status, 3);
    EXPECT_EQ(view.out, "");
    EXPECT_EQ(view.err, "zra: cannot read archive x.zra" + refused);
  }
  EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{});
  EXPECT_EQ(Zra({"test", "x.zra"}, dir.path()).out,
            "header: no TAVRINMAS10 magic\n2 entries tested, none damaged, header damaged\n");
  const RunResult json = Zra({"info", "--json", "x.zra"}, dir.path());
  EXPECT_NE(json.out.find("\"magic_ok\": false"), std::string::npos) << json.out;
  // A file too short for a header is told so, whatever it starts with.
  WriteFile(dir / "short.zra", "TAVRINMAS10");
  EXPECT_EQ(Zra({"list", "short.zra"}, dir.path()).err,
            "zra: cannot read archive short.zra: file too short for an archive header\n");
}

// --- Patterns in brackets ----------------------------------------------------------------

TEST(ZraPatterns, BracketsAreShellPatternsNotLists) {
  TempDir dir;
  ArchiveBuilder b;
  for (const char* name : {"A.BMP", "B.BMP", "R.BMP", ",.BMP", "[].BMP", "].BMP"})
    b.Add(name, name);
  WriteFile(dir / "p.zra", b.Build());
  struct Case {
    std::vector<std::string> patterns;  // and -x options
    std::vector<std::string> extracted;
  };
  const Case cases[] = {
      // A '[' without a set after it stands for itself.
      {{"[]"}, {}},
      {{"[!]"}, {}},
      {{"[].BMP"}, {"[].BMP"}},
      {{"*[].bmp", "-x", "[ab]*[*"}, {"[].BMP"}},  // a late [ with no ] after it
      // A ']' first in a set is a member.
      {{"[]]*"}, {"].BMP"}},
      {{"[ab].bmp"}, {"A.BMP", "B.BMP"}},
      // A comma is a member like any other, not a separator of values.
      {{"[a,r].bm[p]"}, {",.BMP", "A.BMP", "R.BMP"}},
      {{"[a]*", "[r]*"}, {"A.BMP", "R.BMP"}},
      {{"*", "-x", "[]"}, {",.BMP", "A.BMP", "B.BMP", "R.BMP", "[].BMP", "].BMP"}},
      {{"*", "-x", "[a,b]*"}, {"R.BMP", "[].BMP", "].BMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.patterns));
    TempDir out;
    std::vector<std::string> args = {"extract", "p.zra", "-C", out.path()};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, c.extracted.empty() ? 4 : 0) << r.err;
    EXPECT_EQ(ListDir(out.path()), c.extracted);
    // list takes the same patterns and chooses the same entries.
    args = {"list", "p.zra"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    const RunResult listed = Zra(args, dir.path());
    EXPECT_EQ(listed.status, c.extracted.empty() ? 4 : 0) << listed.err;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < listed.out.size();) {
      const std::size_t end = listed.out.find('\n', at);
      names.push_back(listed.out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.extracted);
    if (c.extracted.empty()) {
      EXPECT_EQ(listed.err, "zra: p.zra: no entry matches the patterns\n");
    }
  }
}

// A literal name is a pattern that matches itself, case ignored, in every listing.
TEST(ZraPatterns, ListTakesNamesAndPatternsInEveryForm) {
  TempDir dir;
  ArchiveBuilder b;
  for (const char* name : {"ROAD.BMP", "SKY.DDS", "SKY2.DDS", "WHEEL.ZMD"})
    b.Add(name, name);
  WriteFile(dir / "p.zra", b.Build());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"list", "p.zra", "sky.dds"}, "SKY.DDS\n"},
      {{"list", "p.zra", "sky*", "-x", "*2*"}, "SKY.DDS\n"},
      {{"list", "-0", "p.zra", "*.dds"}, std::string("SKY.DDS\0SKY2.DDS\0", 17)},
      {{"list", "p.zra", "-x", "*.dds", "-x", "road.bmp"}, "WHEEL.ZMD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  const RunResult longForm = Zra({"list", "-l", "p.zra", "w*"}, dir.path());
  // The heading and the one entry chosen.
  EXPECT_EQ(std::count(longForm.out.begin(), longForm.out.end(), '\n'), 2) << longForm.out;
  EXPECT_TRUE(longForm.out.ends_with("  WHEEL.ZMD\n")) << longForm.out;
}

// --- The system's words --------------------------------------------------------------

// Real failures of the system, worded as it words them.
TEST(ZraMessages, TheSystemsOwnWordsOnARealDisk) {
  if (testing_support::IsWindowsTarget())
    GTEST_SKIP() << "POSIX's words for these failures; Windows words them otherwise";
  TempDir dir;
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road");
  WriteFile(dir / "p.zra", b.Build());
  MakeDir(dir / "folder.zra");
  const std::string tooLong(300, 'n');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "folder.zra"}, 3, "zra: cannot read archive folder.zra: Is a directory\n"},
      {{"list", tooLong}, 3, "zra: cannot read archive " + tooLong + ": File name too long\n"},
      {{"list", "p.zra/x"}, 3, "zra: cannot read archive p.zra/x: Not a directory\n"},
      {{"extract", "p.zra", "-C", "p.zra"}, 1, "zra: cannot use folder p.zra: Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args).substr(0, 60));
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
