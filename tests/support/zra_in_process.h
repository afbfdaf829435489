// zra run inside the test's process on an Env of the test's choosing, its output and
// messages captured.
#pragma once

#include <string>
#include <vector>

#include "zra/env.h"

namespace testing_support {

struct ZraOutcome {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;  // the run's wall time
};

struct ZraOptions {
  unsigned threads = 0;  // 0: every processor the Env reports
  bool quiet = false;
  bool stderrTerminal = false;
};

// Runs `zra ARGS...`; `args` leaves out the program's name.
ZraOutcome RunZraInProcess(zra::Env& env, const std::vector<std::string>& args,
                           const ZraOptions& options = {});

// The names in `folder` of `env`, sorted.
std::vector<std::string> FolderNames(zra::Env& env, const std::string& folder);

}  // namespace testing_support
