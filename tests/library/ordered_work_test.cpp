// The work queue as extraction uses it: jobs that give up when memory is short, and
// jobs that ask for more memory as they run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "zra/work.h"

namespace {

using zra::JobPlan;
using zra::OrderedWork;

JobPlan Planned(std::int64_t memory) {
  JobPlan plan;
  plan.memory = memory;
  return plan;
}

// Counts the bytes that results hold from a job's start until the consumer drops them.
struct Ledger {
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> peak{0};
  std::atomic<int> running{0};
  void Add(std::int64_t n) {
    std::int64_t now = held += n;
    for (std::int64_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
  }
};

struct Held {
  std::size_t index = 0;
  std::shared_ptr<void> release;  // gives the bytes back when the last copy goes
};

Held Hold(Ledger& ledger, std::size_t index, std::int64_t cost) {
  return {index, std::shared_ptr<void>(nullptr, [&ledger, cost](void*) { ledger.held -= cost; })};
}

void Busy() {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(OrderedWork, GivesEveryResultInIndexOrderWhateverTheWorkers) {
  for (unsigned workers : {1u, 2u, 8u}) {
    std::vector<JobPlan> plan(300);
    for (std::size_t i = 0; i < plan.size(); ++i)
      plan[i].memory = static_cast<std::int64_t>(i % 17);
    OrderedWork<std::size_t> work(std::move(plan), workers, 16, [](std::size_t i) {
      if (i % 13 == 0) Busy();
      return i * 3;
    });
    for (std::size_t i = 0; i < 300; ++i)
      ASSERT_EQ(work.Take(i), i * 3) << workers;
  }
}

TEST(OrderedWork, KeepsWorkInFlightWithinTheBudget) {
  // Large jobs at the end start first and wait for the consumer: without a bound their
  // results would pile up.
  constexpr std::int64_t kMiB = 1 << 20;
  std::vector<JobPlan> plan(200);
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    plan[i].memory = (i >= 150 ? 90 : 5) * kMiB + static_cast<std::int64_t>(i);
    largest = std::max(largest, plan[i].memory);
  }
  Ledger ledger;
  {
    std::vector<JobPlan> copy = plan;
    OrderedWork<Held> work(std::move(copy), 8, SIZE_MAX, [&](std::size_t i) {
      ledger.Add(plan[i].memory);
      Busy();
      return Hold(ledger, i, plan[i].memory);
    });
    for (std::size_t i = 0; i < plan.size(); ++i) {
      Held h = work.Take(i);
      ASSERT_EQ(h.index, i);
      Busy();
    }
  }
  EXPECT_LE(ledger.peak.load(), std::max(zra::kMemoryBudgetFloor, largest * 9 / 4));
  EXPECT_EQ(ledger.held.load(), 0);
}

TEST(OrderedWork, RunsAJobThatGaveUpAgainWithNothingElseInFlight) {
  std::atomic<int> running{0};
  std::atomic<int> aloneRuns{0};
  std::atomic<int> crowded{0};
  // A job gives up by a result that says memory was short: -1.
  OrderedWork<int>::Options options;
  options.workers = 6;
  options.window = 20;
  options.memoryShortResult = [](const int& r) { return r < 0; };
  OrderedWork<int> work(std::vector<JobPlan>(100, Planned(1000)), options,
                        [&](std::size_t i, OrderedWork<int>::Job& job) {
                          int now = ++running;
                          Busy();
                          const bool alone = job.alone();
                          if (alone) {
                            ++aloneRuns;
                            if (now != 1) ++crowded;
                          }
                          --running;
                          return alone || i % 10 != 7 ? static_cast<int>(i) : -1;
                        });
  for (std::size_t i = 0; i < 100; ++i)
    ASSERT_EQ(work.Take(i), static_cast<int>(i));
  EXPECT_EQ(aloneRuns.load(), 10);
  EXPECT_EQ(crowded.load(), 0);
}

// Jobs planned at 1 MiB that each come to hold `wants(i)` bytes once running, counted in
// `ledger`; every run of each job is counted in `runs`, and a job refused memory gives up
// by letting the refusal pass.
struct GrowingJobs {
  static constexpr std::int64_t kPlanned = 1 << 20;
  std::function<std::int64_t(std::size_t)> wants;
  Ledger ledger;
  std::vector<std::atomic<int>> runs;
  std::atomic<int> crowdedBeyondTheBudget{0};  // jobs held past the budget among others
  explicit GrowingJobs(std::size_t count, std::function<std::int64_t(std::size_t)> w)
      : wants(std::move(w)), runs(count) {}

  void TakeAll(unsigned workers, std::size_t window) {
    using Work = OrderedWork<Held>;
    Work::Options options;
    options.workers = workers;
    options.window = window;
    options.bigPart = 1.0 / 4;  // as extraction has it: only the tail's jobs start early
    Work work(std::vector<JobPlan>(runs.size(), Planned(kPlanned)), options,
              [this](std::size_t i, Work::Job& job) {
                ++runs[i];
                const int now = ++ledger.running;
                ledger.Add(kPlanned);
                Busy();
                const std::int64_t wanted = wants(i);
                std::int64_t granted = 0;
                try {
                  granted = job.Hold(wanted / 2, wanted);
                } catch (const zra::MemoryRefused&) {
                  ledger.held -= kPlanned;
                  --ledger.running;
                  throw;
                }
                EXPECT_GE(granted, wanted / 2);
                EXPECT_LE(granted, wanted);
                ledger.Add(granted - kPlanned);
                if (granted > zra::kMemoryBudgetFloor && ledger.running.load() != 1) {
                  ++crowdedBeyondTheBudget;
                }
                (void)now;
                Busy();
                --ledger.running;
                return Hold(ledger, i, granted);
              });
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Held h = work.Take(i);
      ASSERT_EQ(h.index, i);
    }
  }
};

// Output beyond a job's plan grows on its worker while the budget holds it: no job is
// given up and run again.
TEST(OrderedWork, JobsGrowPastTheirPlanWithinTheBudget) {
  GrowingJobs jobs(200, [](std::size_t i) { return (i % 7 + 2) * GrowingJobs::kPlanned; });
  jobs.TakeAll(8, 16);
  for (std::size_t i = 0; i < jobs.runs.size(); ++i)
    EXPECT_EQ(jobs.runs[i].load(), 1) << i;
  EXPECT_LE(jobs.ledger.peak.load(), zra::kMemoryBudgetFloor);
  EXPECT_EQ(jobs.ledger.held.load(), 0);
}

// Jobs that outgrow what the budget leaves them give up and run again in their turn, at
// most once; a job the budget can't hold at all goes on alone, with nothing else held.
TEST(OrderedWork, JobsOutgrowingTheBudgetRunAgainInTheirTurnOrGoOnAlone) {
  constexpr std::int64_t kMiB = 1 << 20;
  GrowingJobs jobs(60, [](std::size_t i) {
    if (i == 30) return zra::kMemoryBudgetFloor * 2;  // more than the whole budget
    return (i % 3 == 0 ? 150 : 2) * kMiB;
  });
  jobs.TakeAll(8, 60);
  for (std::size_t i = 0; i < jobs.runs.size(); ++i) {
    EXPECT_GE(jobs.runs[i].load(), 1) << i;
    // Given up for lack of memory, or dropped to make room for the job the consumer
    // waits for, but not again and again.
    EXPECT_LE(jobs.runs[i].load(), 3) << i;
  }
  EXPECT_EQ(jobs.crowdedBeyondTheBudget.load(), 0);
  EXPECT_EQ(jobs.ledger.held.load(), 0);
}

TEST(OrderedWork, StartsAJobAfterItsPredecessorsOnlyOnceTheyAreTaken) {
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> early{false};
  std::vector<JobPlan> plan(50);
  plan[30].afterPrevious = true;
  OrderedWork<std::size_t> work(std::move(plan), 4, SIZE_MAX, [&](std::size_t i) {
    if (i == 30 && taken.load() != 30) early = true;
    return i;
  });
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_EQ(work.Take(i), i);
    taken = i + 1;
  }
  EXPECT_FALSE(early.load());
}

TEST(OrderedWork, StopsCleanlyWhenTheConsumerLeavesEarly) {
  std::atomic<int> started{0};
  {
    OrderedWork<int> work(std::vector<JobPlan>(1000), 4, 8, [&](std::size_t) {
      ++started;
      Busy();
      return 1;
    });
    EXPECT_EQ(work.Take(0), 1);
  }
  EXPECT_LT(started.load(), 1000);
}

}  // namespace
