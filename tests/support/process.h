// Test support: run a real program and capture everything it does.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;  // standard output, exact bytes
  std::string err;  // standard error, exact bytes
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  // The program's largest resident size in KiB, from wait4. It counts the copy of the
  // calling process that the program began as, before it was started.
  long peakRssKib = -1;
};

// Runs `program` with `args` in folder `cwd`, with SIGPIPE at its default as a shell
// starts it. `input` is fed to standard input and then
// closed; with no input, standard input is at its end from the start. `extraEnv` entries
// ("NAME=value") are added to the environment. With `processors` above 0 the program
// may run only on that many processors (its affinity), as `taskset` would set it.
// ZraPack and ZraUnpack may stand for the Windows programs (see target.h).
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::optional<std::string>& input = std::nullopt,
              const std::vector<std::string>& extraEnv = {}, int processors = 0);

// Everything Run can be told, with what the plain form leaves at its defaults.
struct RunOptions {
  std::optional<std::string> input;
  std::vector<std::string> extraEnv;
  int processors = 0;
  // Descriptors among 0, 1 and 2 that the program starts with closed, as after a
  // shell's `<&-`, `>&-` or `2>&-`. Nothing is fed to or captured from those.
  std::vector<int> closedStreams;
  // Standard output is a pipe whose reader closed it before the program started.
  bool outputReaderGone = false;
  // Standard output is a terminal: a pseudo-terminal that passes the bytes on as they
  // are written (no line-end translation). Standard error stays a pipe.
  bool outputIsTerminal = false;
  // Above 0: the program is killed after this many seconds, so a run that hangs fails
  // its test (status 128 + SIGKILL) instead of stopping the suite.
  int timeoutSeconds = 0;
};
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const RunOptions& options);

// The number of processors this process may run on.
int AvailableProcessors();

}  // namespace testing_support
