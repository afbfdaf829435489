// zra's bash completion, run by a real bash as readline would call it (COMP_WORDS,
// COMP_CWORD, COMP_LINE, COMP_POINT set, then _zra), with and without bash-completion's
// _init_completion: on an archive whose entry names are shell code, quotes, globs,
// spaces and control characters, every completed word must be the name itself when the
// shell reads it, and completing must run nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::ListDir;
using testing_support::MakeDir;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

// $1: "plain" or "bash-completion"; $2: "words" (each reply as the shell reads it back:
// how many words, then the words) or "raw" (each reply as it is); the rest: COMP_WORDS,
// the last being the word under the cursor.
constexpr const char* kDriver = R"sh(
setup=$1 output=$2
shift 2
[[ $setup == bash-completion ]] && source /usr/share/bash-completion/bash_completion
source "$COMPLETION"
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_zra
for reply in "${COMPREPLY[@]}"; do
  if [[ $output == words ]]; then
    eval "parsed=($reply)"
    printf '%s\0' "${#parsed[@]}" "${parsed[@]}"
  else
    printf '%s\0' "$reply"
  fi
done
)sh";

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The names the archive holds, in directory order; each one would do harm if the shell
// read it unquoted: run a command, expand a variable or a glob, or split in two.
const std::vector<std::string>& HostileNames() {
  static const std::vector<std::string> names = {
      "$(touch X).BMP", "`touch Y`.BMP", "A B.BMP",   "A'Q.BMP",      "A\"Q.BMP",
      "*.BMP",          "[AB].BMP",      "$HOME.TGA", ";touch Z.BMP", "E\x1b[31mSC.BMP",
      "NEW\nLINE.BMP",  "ROAD.BMP",      "~X.BMP",
  };
  return names;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder b;
    for (const std::string& name : HostileNames())
      b.Add(name, "content of " + name);
    WriteFile(dir / "h.zra", b.Build());
    WriteFile(dir / "my mods.zra", b.Build());
    WriteFile(dir / "a b.zra", ArchiveBuilder().Build());
    WriteFile(dir / "*.zra", ArchiveBuilder().Build());
    WriteFile(dir / "ROAD.BMP", "a file to add");
    WriteFile(dir / "notes.txt", "");
    MakeDir(dir / "sub dir");
    before = ListDir(dir.path());
  }

  // The replies to completing `words` (the program's name first), under `setup`.
  std::vector<std::string> Complete(const std::string& setup, const std::string& output,
                                    const std::vector<std::string>& words) {
    std::vector<std::string> args = {"-c", kDriver, "bash", setup, output};
    args.insert(args.end(), words.begin(), words.end());
    std::string bin = ZRA_BIN;
    bin.erase(bin.rfind('/'));
    testing_support::RunOptions options;
    options.extraEnv = {"COMPLETION=" COMPLETION_SCRIPT, "PATH=" + bin + ":/usr/bin:/bin",
                        "HOME=" + dir.path(), "LC_ALL=C.UTF-8"};
    options.timeoutSeconds = 60;
    const RunResult r = testing_support::Run("/bin/bash", args, dir.path(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return SplitNul(r.out);
  }

  // Completes every case of entry names and file names; after each, nothing has been
  // made or removed.
  void CheckEverything(const std::string& setup) {
    struct Case {
      std::vector<std::string> words;
      std::vector<std::string> names;  // what the replies read as, in directory order
      // bash-completion takes a word of a lone $ for a variable's name, before _zra runs.
      bool plainOnly = false;
    };
    const std::vector<std::string>& all = HostileNames();
    const std::string archive = "h.zra";
    const Case cases[] = {
        {{"zra", "cat", archive, ""}, all},
        {{"zra", "cat", archive, "$"}, {all[0], all[7]}, true},
        {{"zra", "cat", archive, "\\$\\("}, {all[0]}},
        {{"zra", "cat", archive, "'$("}, {all[0]}},
        {{"zra", "cat", archive, "\\`"}, {all[1]}},
        {{"zra", "cat", archive, "'A B"}, {all[2]}},
        {{"zra", "cat", archive, "a"}, {all[2], all[3], all[4]}},  // case ignored, as cat does
        {{"zra", "cat", archive, "\"A\\\""}, {all[4]}},
        {{"zra", "cat", archive, "*"}, {all[5]}},
        {{"zra", "cat", archive, "\\["}, {all[6]}},
        {{"zra", "cat", archive, "\\;"}, {all[8]}},
        {{"zra", "cat", archive, "E"}, {all[9]}},
        {{"zra", "cat", archive, "new"}, {all[10]}},
        {{"zra", "cat", archive, "\\~"}, {all[12]}},
        {{"zra", "cat", archive, "nothing"}, {}},
        {{"zra", "cat", "my\\ mods.zra", "$("}, {all[0]}},
        {{"zra", "cat", "'my mods.zra'", "ro"}, {all[11]}},
        {{"zra", "info", "\"my mods.zra\"", "A\\ "}, {all[2]}},
        {{"zra", "extract", archive, "ROAD.BMP", "`"}, {all[1]}},
        {{"zra", "extract", "-x", "A\\'", archive, "-x", "A\\'"}, {all[3]}},
        {{"zra", "remove", archive, "[ab"}, {all[6]}},  // a prefix, not a set
        {{"zra", "list", archive, "ro"}, {all[11]}},    // list's patterns
        {{"zra", "thumbs", "-x", "e", archive, "-x", "e"}, {all[9]}},
        {{"zra", "cat", archive, "ROAD.BMP", ""}, {}},  // cat takes one name
        {{"zra", "cat", "missing.zra", ""}, {}},
        {{"zra", "ex"}, {"extract"}},
    };
    for (const Case& c : cases) {
      if (c.plainOnly && setup != "plain") continue;
      std::string label;
      for (const std::string& w : c.words)
        label += "[" + w + "] ";
      SCOPED_TRACE(setup + ": " + label);
      const std::vector<std::string> replies = Complete(setup, "words", c.words);
      EXPECT_EQ(ListDir(dir.path()), before) << "completing made or removed files";
      std::vector<std::string> read;
      EXPECT_EQ(replies.size() % 2, 0u);
      for (std::size_t i = 0; i + 1 < replies.size(); i += 2) {
        EXPECT_EQ(replies[i], "1") << "a reply read as other than one word: " << replies[i + 1];
        read.push_back(replies[i + 1]);
      }
      EXPECT_EQ(read, c.names);
    }

    // Archives, folders and files: one reply each, however the names read to the shell
    // (bash then quotes them as file names), sorted here.
    using Words = std::vector<std::string>;
    const Words archives = {"*.zra", "a b.zra", "h.zra", "my mods.zra", "sub dir"};
    const Words folders = {"sub dir"};
    const Words anyFile = {"*.zra",       "ROAD.BMP",  "a b.zra", "h.zra",
                           "my mods.zra", "notes.txt", "sub dir"};
    const struct {
      Words words;
      Words replies;
    } fileCases[] = {
        {{"zra", "list", ""}, archives},
        {{"zra", "test", "-q", ""}, archives},
        {{"zra", "merge", "h.zra", "a\\ b.zra", ""}, archives},
        {{"zra", "diff", "h.zra", ""}, archives},  // an archive or a folder
        {{"zra", "extract", "a", "-C", ""}, folders},
        {{"zra", "pack", ""}, folders},
        {{"zra", "pack", "sub\\ dir", ""}, archives},
        {{"zra", "update", "h.zra", ""}, folders},
        {{"zra", "update", "h.zra", "s"}, folders},
        {{"zra", "add", "h.zra", ""}, anyFile},
        {{"zra", "add", "h.zra", "ROAD.BMP", "n"}, {"notes.txt"}},
        {{"zra", "thumbs", "h.zra", "-o", "n"}, {"notes.txt"}},
        {{"zra", "thumbs", "h.zra", "--labels", ""}, {"full", "none", "short"}},
        {{"zra", "thumbs", "h.zra", "--labels", "s"}, {"short"}},
        {{"zra", "thumbs", "h.zra", "--size", ""}, {}},
        {{"zra", "test", "h.zra", ""}, {}},  // one archive, nothing after it
        {{"zra", "view", "h.zra", ""}, {}},
        {{"zra", "update", "h.zra", "sub\\ dir", ""}, {}},
        {{"zra", "pack", "sub\\ dir", "h.zra", ""}, {}},
        {{"zra", "info", "h.zra", "ROAD.BMP", ""}, {}},
    };
    for (const auto& c : fileCases) {
      std::string label;
      for (const std::string& w : c.words)
        label += "[" + w + "] ";
      SCOPED_TRACE(setup + ": " + label);
      Words replies = Complete(setup, "raw", c.words);
      std::sort(replies.begin(), replies.end());
      EXPECT_EQ(replies, c.replies);
    }

    // Options as each command's help lists them, those taking a value included.
    const struct {
      Words words;
      std::string option;
    } optionCases[] = {
        {{"zra", "extract", "--ov"}, "--overwrite"}, {{"zra", "extract", "-"}, "-C"},
        {{"zra", "list", "h.zra", "-"}, "-0"},       {{"zra", "thumbs", "--la"}, "--labels"},
        {{"zra", "add", "--h"}, "--help"},           {{"zra", "--v"}, "--version"},
    };
    for (const auto& c : optionCases) {
      const Words replies = Complete(setup, "raw", c.words);
      EXPECT_TRUE(std::find(replies.begin(), replies.end(), c.option) != replies.end())
          << c.words.back() << " gave no " << c.option;
      for (const std::string& reply : replies)
        EXPECT_EQ(reply.rfind(c.words.back(), 0), 0u) << reply;
    }
  }

  TempDir dir;
  std::vector<std::string> before;
};

TEST_F(Completion, EveryReplyIsTheLiteralNameAndNothingRuns) {
  CheckEverything("plain");
}

TEST_F(Completion, TheSameUnderBashCompletion) {
  if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << kBashCompletion << " is not installed";
  CheckEverything("bash-completion");
}

}  // namespace
