/*
 * Runs a program inside the test process with descriptor 1 pointed at a file, and repeats a run
 * with a different file operation failing each time. WalkFaults gives every run its own FaultyEnv,
 * so each count starts at zero. The k = 0 run sets the end of the loop: 3 operations there mean
 * runs 0 to 3.
 */
#include "fault_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_envs.h"

namespace testing_support {

CaughtRun RunCaught(const TempDir& dir, const std::function<bool()>& program,
                    const std::function<void()>& flushConsole) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string outPath = dir / "stdout";
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(saved >= 0 && fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0);
  close(fd);
  CaughtRun caught;
  try {
    caught.incomplete = program();
  } catch (const zra::Error& e) {
    caught.failure = e;
  }
  // Must come before descriptor 1 is given back, or text still buffered would miss the file.
  flushConsole();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // No run may move the process: a library caller's relative paths depend on it.
  char after[4096];
  EXPECT_TRUE(getcwd(after, sizeof after) != nullptr && std::string(after) == cwd);
  EXPECT_EQ(chdir(cwd), 0);
  caught.out = ReadFile(outPath);
  return caught;
}

std::size_t WalkFaults(const std::function<void(std::size_t k, zra::Env& env)>& run) {
  OneProcessorEnv system;
  std::size_t operations = 0;
  for (std::size_t k = 0; k == 0 || k <= operations; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    FaultyEnv faulty(system, k, NoSpace());
    run(k, faulty);
    if (k == 0) operations = faulty.operationCount();
    if (testing::Test::HasFatalFailure()) break;
  }
  return operations;
}

}  // namespace testing_support
