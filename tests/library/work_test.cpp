// The library's ordered work queue: results and failures reach the consumer in index
// order, and a job short of memory among others runs again on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zra/work.h"

namespace zra {
namespace {

std::vector<JobPlan> Plan(std::size_t jobs, std::int64_t cost) {
  std::vector<JobPlan> plan(jobs);
  for (JobPlan& p : plan)
    p.memory = cost;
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

// Sizes alike, times not: the jobs predicted longest start first, one wave of them per
// worker, whatever their place; a failed estimate only leaves its job's time unknown.
TEST(OrderedWork, StartsThePredictedLongestJobsFirst) {
  constexpr std::size_t kJobs = 30;
  std::vector<JobPlan> plan = Plan(kJobs, 1 << 20);
  for (JobPlan& p : plan)
    p.estimate = true;
  std::mutex mutex;
  std::vector<std::size_t> started;
  OrderedWork<int>::Options options;
  options.workers = 3;
  options.estimate = [](std::size_t i) -> double {
    if (i == 7) throw std::runtime_error("unreadable");
    return i == 4 || i == 17 || i == 25 ? 100.0 : 1.0;
  };
  std::condition_variable threeStarted;
  OrderedWork<int> work(plan, options, [&](std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    started.push_back(i);
    // No worker picks a second job before each has picked its first.
    threeStarted.notify_all();
    threeStarted.wait_for(lock, std::chrono::seconds(20), [&] { return started.size() >= 3; });
    return static_cast<int>(i);
  });
  for (std::size_t i = 0; i < kJobs; ++i)
    EXPECT_EQ(work.Take(i), static_cast<int>(i));
  ASSERT_EQ(started.size(), kJobs);
  EXPECT_EQ(std::set<std::size_t>(started.begin(), started.begin() + 3),
            (std::set<std::size_t>{4, 17, 25}));
}

// A finished result that holds less than its job did gives the rest back at once, so
// work goes on ahead of a consumer that is slow to take it.
TEST(OrderedWork, AResultHoldsOnlyWhatItReportsUntilTaken) {
  constexpr std::size_t kJobs = 12;
  // Two such jobs fill the memory budget while they run.
  std::vector<JobPlan> plan = Plan(kJobs, 200LL << 20);
  std::atomic<std::size_t> finished{0};
  OrderedWork<int>::Options options;
  options.workers = 4;
  options.held = [](const int&) { return std::int64_t{1000}; };
  OrderedWork<int> work(plan, options, [&](std::size_t i) {
    ++finished;
    return static_cast<int>(i);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished < kJobs && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(finished.load(), kJobs);
  for (std::size_t i = 0; i < kJobs; ++i)
    EXPECT_EQ(work.Take(i), static_cast<int>(i));
}

}  // namespace
}  // namespace zra
