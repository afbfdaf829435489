// ZraPack in-process on a failing Env: each file operation of a pack run fails in turn.
// The texts of each failure are the end-to-end tests' (the system calls' fault walk);
// here the run's promises: the sources are never touched, and every failure is told,
// by the report, a text or the status, so that no fault passes for a whole archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env_wrapper.h"
#include "files.h"
#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "test_envs.h"
#include "transcript.h"

namespace {

using testing_support::TempDir;

// The system's files, on one processor so that the k-th operation is the same in every
// run.
class OneProcessor : public testing_support::EnvWrapper {
 public:
  OneProcessor() : EnvWrapper(zra::Env::Default()) {}
  unsigned ProcessorCount() override { return 1; }
};

struct Caught {
  std::string out;
  std::optional<zra::Error> failure;
  bool incomplete = false;  // the run ended saying the archive is not whole
};

// One run in `dir` with standard output caught. The run reads the source folder by its
// path and leaves the current folder as it was, or the test's own is restored.
Caught RunCaught(const std::vector<std::string>& args, zra::Env& env, const TempDir& dir) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string outPath = dir / "stdout";
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(saved >= 0 && fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0);
  close(fd);
  Caught caught;
  try {
    packer::RunZraPack(args, env);
  } catch (const zra::Error& e) {
    caught.failure = e;
  } catch (const platform::FailedRun&) {
    caught.incomplete = true;
  }
  platform::FlushConsole();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char after[4096];
  EXPECT_TRUE(getcwd(after, sizeof after) != nullptr && std::string(after) == cwd);
  EXPECT_EQ(chdir(cwd), 0);
  caught.out = testing_support::ReadFile(outPath);
  return caught;
}

TEST(PackerFaults, EveryEnvOperationThatFailsEndsTheRunOrIsTold) {
  const std::map<std::string, std::string> sources = {
      {"road.bmp", testing_support::SampleBytes(3000, 1)},
      {"Empty.tga", ""},
      {"walk.anm", testing_support::SampleBytes(700, 2)},
      {"sky.dds", testing_support::SampleBytes(20000, 3)},
  };
  const std::string done = testing_support::Banner("ZraPack") + "Busy...\r\n\r\n" +
                           std::string(sources.size(), '*') + "\r\n" + testing_support::kDone;
  OneProcessor system;
  std::size_t operations = 0;
  for (std::size_t k = 0; k == 0 || k <= operations; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    TempDir dir;
    testing_support::MakeDir(dir / "src");
    for (const auto& [name, bytes] : sources)
      testing_support::WriteFile(dir / ("src/" + name), bytes);
    testing_support::FaultyEnv faulty(system, k, testing_support::NoSpace());
    const Caught r = RunCaught({dir / "src", dir / "out.zra"}, faulty, dir);
    if (k == 0) {
      operations = faulty.operationCount();
      ASSERT_EQ(r.out, done);
      ASSERT_FALSE(r.failure || r.incomplete);
    }
    for (const auto& [name, bytes] : sources)
      EXPECT_TRUE(testing_support::ReadFile(dir / ("src/" + name)) == bytes) << name;
    EXPECT_EQ(testing_support::ListDir(dir / "src").size(), sources.size());
    if (r.failure) {
      // An archive that could not be created is missing when the data phase opens it.
      const bool neverMade =
          r.failure->path() == dir / "out.zra" && !testing_support::Exists(dir / "out.zra");
      EXPECT_EQ(platform::LegacyFileCode(r.failure->fileError(), r.failure->path()),
                neverMade ? 2 : 112)
          << r.failure->what();
      EXPECT_NE(r.out, done);
      continue;
    }
    // A run that goes on ends as one does, and tells what it met: every operation
    // matters, so no fault passes unseen as a whole archive.
    EXPECT_TRUE(r.out.ends_with(testing_support::kDone)) << r.out;
    if (k == 0) continue;
    EXPECT_TRUE(r.incomplete || r.out.find("I/O error 112") != std::string::npos) << r.out;
  }
  // Each source opened and read, the archive opened, written and closed three times.
  EXPECT_GT(operations, 2 * sources.size() + 9);
}

}  // namespace
