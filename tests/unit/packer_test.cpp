// ZraPack in-process on a failing Env: each file operation of a pack run fails in turn.
// The texts of each failure are the end-to-end tests' (the system calls' fault walk);
// here the run's promises: the sources are never touched, and every failure is told,
// by the report, a text or the status, so that no fault passes for a whole archive.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fault_walk.h"
#include "files.h"
#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "transcript.h"

namespace {

using testing_support::TempDir;

// One run in `dir`; a run that ends saying the archive is not whole is told apart.
testing_support::CaughtRun RunCaught(const std::vector<std::string>& args, zra::Env& env,
                                     const TempDir& dir) {
  return testing_support::RunCaught(
      dir,
      [&] {
        try {
          packer::RunZraPack(args, env);
        } catch (const platform::FailedRun&) {
          return true;
        }
        return false;
      },
      platform::FlushConsole);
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
  const std::size_t operations = testing_support::WalkFaults([&](std::size_t k, zra::Env& env) {
    TempDir dir;
    testing_support::MakeDir(dir / "src");
    for (const auto& [name, bytes] : sources)
      testing_support::WriteFile(dir / ("src/" + name), bytes);
    const testing_support::CaughtRun r = RunCaught({dir / "src", dir / "out.zra"}, env, dir);
    if (k == 0) {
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
      return;
    }
    // A run that goes on ends as one does, and tells what it met: every operation
    // matters, so no fault passes unseen as a whole archive.
    EXPECT_TRUE(r.out.ends_with(testing_support::kDone)) << r.out;
    if (k == 0) return;
    EXPECT_TRUE(r.incomplete || r.out.find("I/O error 112") != std::string::npos) << r.out;
  });
  // Each source opened and read, the archive opened, written and closed three times.
  EXPECT_GT(operations, 2 * sources.size() + 9);
}

}  // namespace
