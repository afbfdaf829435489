// Work on several threads, results taken strictly in index order on the calling
// thread: what the consumer does, and so everything the user sees, is exactly what one
// thread running job after job would do.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zra {

// Runs `work(i)` for i in [0, count) on `threads` threads and hands each result to
// `consume(i, result)` on the calling thread, in index order. Jobs start at most a window
// ahead of the consumer, so results waiting hold little. When `consume` gives false or
// raises, no job starts after it, and those already started are handed to `finish` in
// order (for a job whose result must be undone or kept); what `consume` raised then
// passes on. `work` must not throw.
template <class Result>
void RunInOrder(std::size_t count, unsigned threads, const std::function<Result(std::size_t)>& work,
                const std::function<bool(std::size_t, Result&&)>& consume,
                const std::function<void(std::size_t, Result&&)>& finish) {
  if (threads < 2 || count < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!consume(i, work(i))) return;
    }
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
  const auto take = [&](std::size_t i) {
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
    return result;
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

  std::exception_ptr failure;
  std::size_t i = 0;
  for (; i < count; ++i) {
    bool keepOn = false;
    try {
      keepOn = consume(i, take(i));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!keepOn) break;
  }
  if (i >= count) return;
  std::size_t begun = 0;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stop = true;
    begun = shared.next;
  }
  shared.workReady.notify_all();
  for (++i; i < begun; ++i)
    finish(i, take(i));
  if (failure) std::rethrow_exception(failure);
}

// The same for a consumer that never stops the work but by raising, and jobs whose
// results need nothing done when it does.
template <class Result>
void RunInOrder(std::size_t count, unsigned threads, const std::function<Result(std::size_t)>& work,
                const std::function<void(std::size_t, Result&&)>& consume) {
  RunInOrder<Result>(
      count, threads, work,
      [&](std::size_t i, Result&& result) {
        consume(i, std::move(result));
        return true;
      },
      [](std::size_t, Result&&) {});
}

}  // namespace zra
