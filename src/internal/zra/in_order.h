// Work on several threads, results taken strictly in index order on the calling
// thread: what the consumer does, and so everything the user sees, is exactly what one
// thread running job after job would do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "work.h"

namespace zra {

// Runs `work(i)` for i in [0, count) on `threads` threads and hands each result to
// `consume(i, result)` on the calling thread, in index order. Jobs start at most a window
// ahead of the consumer, so results waiting hold little. When `consume` gives false or
// raises, or a job raises, no job starts after it, and those already started are handed
// to `finish` in order (for a job whose result must be undone or kept); what was raised
// then passes on, the first of it if several jobs raised. Each job runs once.
template <class Result>
void RunInOrder(std::size_t count, unsigned threads, const std::function<Result(std::size_t)>& work,
                const std::function<bool(std::size_t, Result&&)>& consume,
                const std::function<void(std::size_t, Result&&)>& finish) {
  if (threads < 2 || count < 2) {
    // Nothing runs ahead, so nothing is left to finish.
    for (std::size_t i = 0; i < count; ++i) {
      if (!consume(i, work(i))) return;
    }
    return;
  }
  typename OrderedWork<Result>::Options options;
  options.workers = threads;
  // OrderedWork's window counts the job being consumed.
  options.window = std::max<std::size_t>(16, std::size_t{threads} * 8) + 1;
  // A job that ran out of memory is not run again: what it did may not bear repeating.
  options.memoryShort = [](const std::exception_ptr&) { return false; };
  OrderedWork<Result> jobs(std::vector<JobPlan>(count), options, work);

  std::exception_ptr failure;
  std::size_t i = 0;
  for (; i < count; ++i) {
    bool keepOn = false;
    try {
      keepOn = consume(i, jobs.Take(i));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!keepOn) break;
  }
  if (i >= count) return;
  const std::size_t begun = jobs.StopStarting();
  for (++i; i < begun; ++i) {
    std::optional<Result> result;
    try {
      result = jobs.TakeBegun(i);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      continue;
    }
    if (result) finish(i, std::move(*result));
  }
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
