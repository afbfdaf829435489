/*
 * Runs the command line's Run function directly, with its two output streams pointed at temporary
 * files, and returns what it wrote with its status and wall time. The streams are opened first,
 * handed over in the Context, and read back once Run has returned.
 */
#include "zra_in_process.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "cli.h"
#include "commands.h"

namespace testing_support {
namespace {

// Takes over `f`: the stream is closed here and must not be used afterwards. The flush and rewind
// are needed because the stream was last written and is now read from its start.
std::string ReadBack(std::FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    s.append(buffer, n);
  std::fclose(f);
  return s;
}

}  // namespace

ZraOutcome RunZraInProcess(zra::Env& env, const std::vector<std::string>& args,
                           const ZraOptions& options) {
  zra::cli::Context context;
  context.env = &env;
  context.out = std::tmpfile();
  context.err = std::tmpfile();
  if (context.out == nullptr || context.err == nullptr) {
    throw std::runtime_error("no temporary file for zra's output");
  }
  context.quiet = options.quiet;
  context.threads = options.threads;
  context.stderrTerminal = options.stderrTerminal;
  std::vector<std::string> line = {"zra"};
  line.insert(line.end(), args.begin(), args.end());
  ZraOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  outcome.status = zra::cli::Run(line, context);
  // Taken before the outputs are read back, so that work is not counted.
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.out = ReadBack(context.out);
  outcome.err = ReadBack(context.err);
  return outcome;
}

std::vector<std::string> FolderNames(zra::Env& env, const std::string& folder) {
  std::vector<std::string> names;
  for (const zra::FolderItem& item : env.ListFolder(folder))
    names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
