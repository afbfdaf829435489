// The engine every archive write packs on: sources packed ahead on several workers and
// handed over strictly in order, a source that must follow the others started only in
// its turn, a failure raised in its own turn, and a prediction that can't be made
// leaving the packing alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_envs.h"
#include "zra/env.h"
#include "zra/pack_ahead.h"

namespace {

using zra::Bytes;
using zra::PackSource;

TEST(PackAhead, HandsEachSourceOverInItsTurn) {
  auto env = zra::NewMemoryEnv();
  const Bytes big(2 << 20, 7);
  testing_support::PutMemoryFile(*env, "big.bmp", big);
  std::vector<PackSource> sources(40);
  for (PackSource& s : sources)
    s.length = 1000;
  // Long enough to be predicted: from a file, from memory, and from a file that is gone.
  sources[3].length = static_cast<std::int64_t>(big.size());
  sources[3].path = "big.bmp";
  sources[4].length = static_cast<std::int64_t>(big.size());
  sources[4].bytes = &big;
  sources[5].length = static_cast<std::int64_t>(big.size());
  sources[5].path = "gone.bmp";
  sources[30].afterPrevious = true;

  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> takenWhen30Started{0};
  zra::PackAhead<std::size_t> work(
      *env, sources, 4, [](std::size_t) { return std::int64_t{0}; },
      [&](std::size_t i) -> std::size_t {
        if (i == 30) takenWhen30Started = taken.load();
        if (i == 20) throw std::runtime_error("twenty");
        return i * 10;
      });
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i == 20) {
      EXPECT_THROW(work.Take(i), std::runtime_error);
    } else {
      EXPECT_EQ(work.Take(i), i * 10) << i;
    }
    taken = i + 1;
  }
  EXPECT_EQ(takenWhen30Started.load(), 30u);
}

}  // namespace
