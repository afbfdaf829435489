// What every command of zra shares: the exit statuses, the run's context, and the three
// groups of commands that register themselves on the application.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zra/env.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zra::cli {

class Progress;

// The same for every command; documented in --help and the manual page.
enum class Exit : int {
  Ok = 0,           // success; for diff, no difference
  Failed = 1,       // some entries damaged or not extracted, a file not written, an error
  Differences = 1,  // diff: differences found; the same status as Failed, as documented
  Usage = 2,        // the command line is wrong
  Unreadable = 3,   // the archive can't be opened or its directory is unreadable
  NoMatch = 4,      // no entry matched the patterns or the name
};

// One run of the tool: where it reads and writes, how it talks, and how it ends.
struct Context {
  Env* env = nullptr;       // every file operation goes through it
  std::FILE* out = stdout;  // results
  std::FILE* err = stderr;  // messages and the progress bar
  bool quiet = false;       // -q: no progress bar, no account of what was done
  bool verbose = false;     // -v: name what the account only counts
  bool stdoutTerminal = false;
  bool stdoutClosed = false;  // closed at the start: a result written there is lost
  bool stderrTerminal = false;
  unsigned threads = 0;  // 0: every processor the Env reports
  // Bytes that the images being decoded may hold at once, over all threads.
  std::uint64_t decodeBudget = std::uint64_t{1} << 30;
  Exit status = Exit::Ok;
  Progress* progress = nullptr;  // the bar on context.err, erased before any message

  // Records an outcome; the run ends with the gravest one recorded.
  void Report(Exit outcome) {
    if (static_cast<int>(outcome) > static_cast<int>(status)) status = outcome;
  }
};

// Each adds its subcommands to `app`; their callbacks run the command against `context`.
void AddReadCommands(CLI::App& app, Context& context);   // list info extract cat test diff
void AddWriteCommands(CLI::App& app, Context& context);  // pack add remove update merge
void AddImageCommands(CLI::App& app, Context& context);  // thumbs view

// A positional that takes every argument left, each as typed: never split as CLI11
// splits a list value written [a,b]. For every list of names, files or patterns.
CLI::Option* AddListPositional(CLI::App& sub, const std::string& name,
                               std::vector<std::string>& values, const std::string& description);

// The PATTERN arguments and the repeatable -x of every command that selects entries.
void AddSelectionOptions(CLI::App& sub, std::vector<std::string>& patterns,
                         std::vector<std::string>& excludes);

}  // namespace zra::cli
