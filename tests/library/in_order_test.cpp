// Results in index order on the caller's thread, and a consumer that stops early or a
// job that raises leaving no begun job unaccounted for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zra/in_order.h"

namespace {

using zra::RunInOrder;

void Busy() {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A move-only result, as the callers' results are.
using Boxed = std::unique_ptr<std::size_t>;

TEST(RunInOrder, HandsEveryResultOverInOrderOnTheCallingThread) {
  for (unsigned threads : {1u, 2u, 8u}) {
    for (std::size_t count : {0u, 1u, 2u, 500u}) {
      const std::thread::id caller = std::this_thread::get_id();
      std::vector<std::size_t> seen;
      bool elsewhere = false;
      RunInOrder<Boxed>(
          count, threads,
          [](std::size_t i) {
            // Some jobs slower than later ones, so that they end out of order, and the
            // first far slower, so that every job it lets start ends before it.
            if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (i % 7 == 0) Busy();
            return std::make_unique<std::size_t>(i * 3);
          },
          [&](std::size_t i, Boxed&& r) {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            seen.push_back(*r == i * 3 ? i : SIZE_MAX);
          });
      std::vector<std::size_t> expected(count);
      for (std::size_t i = 0; i < count; ++i)
        expected[i] = i;
      EXPECT_EQ(seen, expected) << threads << " threads, " << count << " jobs";
      EXPECT_FALSE(elsewhere) << threads << " threads, " << count << " jobs";
    }
  }
}

TEST(RunInOrder, AnEarlyEndHandsEveryBegunJobToFinishInOrder) {
  enum class End { ConsumerStops, ConsumerRaises, JobRaises };
  struct Case {
    End end;
    unsigned threads;
    std::size_t at;  // the job where the run ends
  };
  const Case cases[] = {
      {End::ConsumerStops, 1, 5},  {End::ConsumerStops, 4, 0},   {End::ConsumerStops, 4, 40},
      {End::ConsumerRaises, 1, 5}, {End::ConsumerRaises, 4, 40}, {End::JobRaises, 1, 5},
      {End::JobRaises, 4, 0},      {End::JobRaises, 4, 40},
  };
  constexpr std::size_t kCount = 5000;
  for (const Case& c : cases) {
    const std::string label = "end " + std::to_string(static_cast<int>(c.end)) + ", " +
                              std::to_string(c.threads) + " threads, at " + std::to_string(c.at);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::size_t> started;
    std::vector<std::size_t> consumed;
    std::vector<std::size_t> finished;
    bool elsewhere = false;
    std::string raised;
    try {
      RunInOrder<std::size_t>(
          kCount, c.threads,
          [&](std::size_t i) {
            {
              const std::lock_guard<std::mutex> lock(mutex);
              started.push_back(i);
            }
            Busy();
            if (c.end == End::JobRaises && i == c.at) throw std::runtime_error("job failed");
            return i;
          },
          [&](std::size_t i, std::size_t&& r) {
            EXPECT_EQ(r, i) << label;
            consumed.push_back(i);
            if (i < c.at) return true;
            if (c.end == End::ConsumerRaises) throw std::runtime_error("consumer failed");
            return c.end != End::ConsumerStops;
          },
          [&](std::size_t i, std::size_t&& r) {
            EXPECT_EQ(r, i) << label;
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            finished.push_back(i);
          });
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    const char* const expectedRaise[] = {"", "consumer failed", "job failed"};
    EXPECT_EQ(raised, expectedRaise[static_cast<int>(c.end)]) << label;
    // Consumed up to the end (a job that raised is not), then every job begun after it
    // finished, in order, and nothing else begun.
    const std::size_t consumedEnd = c.end == End::JobRaises ? c.at : c.at + 1;
    ASSERT_EQ(consumed.size(), consumedEnd) << label;
    for (std::size_t k = 0; k < consumed.size(); ++k)
      EXPECT_EQ(consumed[k], k) << label;
    for (std::size_t k = 0; k < finished.size(); ++k)
      EXPECT_EQ(finished[k], c.at + 1 + k) << label;
    if (c.threads < 2) {
      EXPECT_TRUE(finished.empty()) << label;
    }
    EXPECT_FALSE(elsewhere) << label;
    std::sort(started.begin(), started.end());
    std::vector<std::size_t> accounted(c.at + 1 + finished.size());
    for (std::size_t k = 0; k < accounted.size(); ++k)
      accounted[k] = k;
    EXPECT_EQ(started, accounted) << label;
  }
}

TEST(RunInOrder, ResultsWaitingForASlowConsumerStayFew) {
  constexpr unsigned kThreads = 4;
  constexpr std::size_t kCount = 20000;
  std::atomic<long> live{0};
  std::atomic<long> peak{0};
  struct Token {
    std::shared_ptr<void> alive;
  };
  RunInOrder<Token>(
      kCount, kThreads,
      [&](std::size_t) {
        const long now = ++live;
        for (long p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        return Token{std::shared_ptr<void>(nullptr, [&live](void*) { --live; })};
      },
      [&](std::size_t i, Token&&) {
        // Pauses in which workers without a bound would run through every job.
        if (i % 5000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  EXPECT_EQ(live.load(), 0);
  EXPECT_LE(peak.load(), 200);
}

}  // namespace
