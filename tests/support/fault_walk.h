// The fault walk of a program run in-process: the run once on the system's files, to
// count its file operations, then once for each operation failing in turn. The test
// says what each run must leave; this says how runs are made and caught.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "env_wrapper.h"
#include "files.h"
#include "zra/env.h"
#include "zra/error.h"

namespace testing_support {

// The system's files and folders, on one processor so that the k-th operation is the
// same in every run.
class OneProcessorEnv : public EnvWrapper {
 public:
  OneProcessorEnv() : EnvWrapper(zra::Env::Default()) {}
  unsigned ProcessorCount() override { return 1; }
  std::unique_ptr<zra::Folder> OpenFolder(const std::string& path) override {
    return base().OpenFolder(path);
  }
};

// What a run printed and how it ended.
struct CaughtRun {
  std::string out;                    // standard output
  std::optional<zra::Error> failure;  // the library's error that ended it
  bool incomplete = false;            // it ended saying its work is not whole
};

// Runs `program` with standard output caught in `dir`/stdout, expecting the working
// folder unchanged after it (and restoring it if not). `program` returns true when the run
// ended saying its work is not whole; a zra::Error it raises is caught into the
// result. `flushConsole` empties the program's own output buffer before standard
// output is given back, however the run ended.
CaughtRun RunCaught(const TempDir& dir, const std::function<bool()>& program,
                    const std::function<void()>& flushConsole);

// Calls `run(k, env)` for k = 0, an Env that never fails, then for every k from 1 to
// the number of file operations the k = 0 run made, with the k-th failing with the
// system's code for a full disk (NoSpace()). Each call is traced with its k;
// a fatal failure ends the walk. Returns the number of operations of the k = 0 run.
std::size_t WalkFaults(const std::function<void(std::size_t k, zra::Env& env)>& run);

}  // namespace testing_support
