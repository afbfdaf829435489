// The library's ordered work queue: results and failures reach the consumer in index
// order, and a job short of memory among others runs again on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ordered_work.h"

namespace zra::detail {
namespace {

std::vector<JobPlan> Plan(std::size_t jobs, std::int64_t cost) {
  std::vector<JobPlan> plan(jobs);
  for (JobPlan& p : plan)
    p.cost = cost;
  return plan;
}

TEST(OrderedWork, FailuresReachTheConsumerInTheirTurn) {
  for (unsigned workers : {1u, 2u, 8u}) {
    OrderedWork<int> work(Plan(50, 1000), workers, 16, [](std::size_t i) {
      if (i % 7 == 3) throw std::runtime_error("job " + std::to_string(i));
      return static_cast<int>(i * i);
    });
    for (std::size_t i = 0; i < 50; ++i) {
      if (i % 7 == 3) {
        try {
          work.Take(i);
          ADD_FAILURE() << i;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), "job " + std::to_string(i));
        }
      } else {
        EXPECT_EQ(work.Take(i), static_cast<int>(i * i)) << workers;
      }
    }
  }
}

// A job that finds memory short while others run gets a second run with nothing else in
// flight; short of memory even then, its failure is the consumer's.
TEST(OrderedWork, AJobShortOfMemoryRunsAgainAlone) {
  std::atomic<int> running{0};
  std::atomic<int> aloneRuns{0};
  OrderedWork<int> work(Plan(40, 1 << 20), 8, 40, [&](std::size_t i) {
    const int others = ++running - 1;
    struct Leave {
      std::atomic<int>& r;
      ~Leave() { --r; }
    } leave{running};
    if (i == 10 || i == 20) {
      if (others > 0) throw std::bad_alloc();
      ++aloneRuns;
      if (i == 20) throw std::bad_alloc();
    }
    return static_cast<int>(i);
  });
  for (std::size_t i = 0; i < 40; ++i) {
    if (i == 20) {
      EXPECT_THROW(work.Take(i), std::bad_alloc);
    } else {
      EXPECT_EQ(work.Take(i), static_cast<int>(i));
    }
  }
  EXPECT_GE(aloneRuns.load(), 2);
}

}  // namespace
}  // namespace zra::detail
