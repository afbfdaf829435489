// Work on several threads, results taken strictly in index order on the calling
// thread: what the consumer does, and so everything the user sees, is exactly what one
// thread running job after job would do.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zra::cli {

// Runs `work(i)` for i in [0, count) on `threads` threads and hands each result to
// `consume(i, result)` on the calling thread, in index order. Jobs start at most a window
// ahead of the consumer, so results waiting hold little. `work` must not throw; when
// `consume` throws, the workers stop and the exception passes on.
template <class Result>
void RunInOrder(std::size_t count, unsigned threads, const std::function<Result(std::size_t)>& work,
                const std::function<void(std::size_t, Result&&)>& consume) {
  if (threads < 2 || count < 2) {
    for (std::size_t i = 0; i < count; ++i)
      consume(i, work(i));
    return;
  }
  const std::size_t window = std::max<std::size_t>(16, std::size_t{threads} * 8);
  struct Shared {
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable resultReady;
    std::vector<std::optional<Result>> slots;  // job i in slot i % window
    std::size_t next = 0;                      // the next job to start
    std::size_t taken = 0;                     // jobs the consumer has taken
    bool stop = false;
  } shared;
  shared.slots.resize(window);

  auto workerLoop = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.workReady.wait(lock, [&] {
          return shared.stop || shared.next >= count || shared.next < shared.taken + window;
        });
        if (shared.stop || shared.next >= count) return;
        index = shared.next++;
      }
      Result result = work(index);
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.slots[index % window] = std::move(result);
      }
      shared.resultReady.notify_one();
    }
  };

  std::vector<std::thread> workers;
  const std::size_t started = std::min<std::size_t>(threads, count);
  // Joins the workers however the consumer ends.
  struct Joiner {
    Shared& shared;
    std::vector<std::thread>& workers;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stop = true;
      }
      shared.workReady.notify_all();
      for (std::thread& t : workers)
        t.join();
    }
  } joiner{shared, workers};
  for (std::size_t w = 0; w < started; ++w)
    workers.emplace_back(workerLoop);

  for (std::size_t i = 0; i < count; ++i) {
    Result result;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      std::optional<Result>& slot = shared.slots[i % window];
      shared.resultReady.wait(lock, [&] { return slot.has_value(); });
      result = std::move(*slot);
      slot.reset();
      shared.taken = i + 1;
    }
    shared.workReady.notify_one();
    consume(i, std::move(result));
  }
}

}  // namespace zra::cli
