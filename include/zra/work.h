// Jobs computed ahead on worker threads and taken by one consumer strictly in index
// order, within a memory budget, so that what the consumer does is exactly what a
// single thread running job after job would do.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zra/error.h"

namespace zra {

struct JobPlan {
  std::int64_t memory = 0;     // bytes the job holds from its start until it is taken
  double work = -1;            // its predicted time in any unit; negative: unknown
  bool estimate = false;       // the queue asks the Estimate function for `work`
  bool afterPrevious = false;  // start only once every earlier job has been taken
};

// Work in flight is bounded by this many bytes, or by a multiple of the largest job.
inline constexpr std::int64_t kMemoryBudgetFloor = 448LL << 20;

// True for a failure that more memory might have avoided: std::bad_alloc, or an Error
// whose code is Errc::OutOfMemory.
inline bool IsMemoryShort(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const Error& e) {
    return e.code() == Errc::OutOfMemory;
  } catch (...) {
    return false;
  }
}

template <class Result>
class OrderedWork {
 public:
  // Computes job i. Whatever it throws reaches the consumer from Take(i), in its turn,
  // except a failure that `memoryShort` calls a lack of memory met while other jobs
  // were in flight: the job then runs again with nothing else in flight, and only what
  // it throws there counts.
  using Run = std::function<Result(std::size_t index)>;
  using MemoryShort = std::function<bool(const std::exception_ptr&)>;
  // The bytes a finished result still holds until it is taken (less than its plan's
  // memory when the job freed its input). Must not throw.
  using Held = std::function<std::int64_t(const Result&)>;
  // The predicted time of job i, for the jobs whose plan asks for one. A failure leaves
  // the job's time unknown.
  using Estimate = std::function<double(std::size_t index)>;

  struct Options {
    // Below 2, every job runs on the consumer's thread when it is taken.
    unsigned workers = 1;
    // Jobs in index order start at most this many jobs past the consumer's; a short
    // window suits jobs quicker than the consumer's share of the work, a long one jobs
    // slower than it.
    std::size_t window = SIZE_MAX;
    MemoryShort memoryShort = IsMemoryShort;
    Held held;          // unset: a result holds its plan's memory until taken
    Estimate estimate;  // run on the workers before any job starts
  };

  OrderedWork(std::vector<JobPlan> plan, unsigned workers, std::size_t window, Run run,
              MemoryShort memoryShort = IsMemoryShort)
      : OrderedWork(std::move(plan), Options{workers, window, std::move(memoryShort), {}, {}},
                    std::move(run)) {}

  OrderedWork(std::vector<JobPlan> plan, Options options, Run run)
      : plan_(std::move(plan)),
        run_(std::move(run)),
        memoryShort_(std::move(options.memoryShort)),
        held_(std::move(options.held)),
        slots_(plan_.size()),
        window_(options.window),
        wakeBatch_(std::clamp<std::size_t>(options.window / 2, 1, 64)) {
    const unsigned workers = options.workers;
    if (workers < 2 || plan_.empty()) return;
    for (const JobPlan& p : plan_)
      largest_ = std::max(largest_, p.memory);
    budget_ = std::max(kMemoryBudgetFloor, largest_ * 2 + largest_ / 4);
    if (options.estimate) EstimateWork(options.estimate, workers);
    OrderBigJobs(workers);
    const std::size_t count = std::min<std::size_t>(workers, plan_.size());
    for (std::size_t w = 0; w < count; ++w)
      threads_.emplace_back([this] { WorkerLoop(); });
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Stops the workers; work that ran ahead is discarded.
  ~OrderedWork() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : threads_)
      t.join();
  }

  // The result of job `index`, waiting for it as needed, or what the job threw. Called
  // for 0, 1, 2, ... in turn; the previous result's memory counts as released by then.
  Result Take(std::size_t index) {
    if (threads_.empty()) return run_(index);
    std::unique_lock<std::mutex> lock(mutex_);
    if (index > 0) used_ -= std::exchange(slots_[index - 1].held, 0);
    next_ = index;
    // Memory came back and the window moved, so more jobs may start. A wake-up costs
    // this thread more than a small job costs a worker: while the results ahead last,
    // wake one worker (it wakes the next while work remains) only once half the window
    // is free, and at once when the job wanted now has not started.
    ++sinceWake_;
    if (idle_ > 0 && (sinceWake_ >= wakeBatch_ || slots_[index].state == State::Pending)) {
      sinceWake_ = 0;
      workReady_.notify_one();
    }
    for (;;) {
      Slot& slot = slots_[index];
      if (slot.state == State::Done) {
        slot.state = State::Taken;
        if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
        Result r = std::move(*slot.result);
        slot.result.reset();
        return r;
      }
      if (slot.state == State::Pending && slot.needsAlone) return RunAlone(lock, index);
      resultReady_.wait(lock);
    }
  }

 private:
  enum class State { Pending, Running, Done, Taken };
  struct Slot {
    State state = State::Pending;
    bool needsAlone = false;
    std::int64_t held = 0;  // bytes counted in used_ for this job
    std::optional<Result> result;
    std::exception_ptr failure;
  };

  // Asks for the predicted time of every job that wants one, on `workers` threads, this
  // one among them. A failed estimate leaves the time unknown (OrderBigJobs fills it in).
  void EstimateWork(const Estimate& estimate, unsigned workers) {
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
      if (plan_[i].estimate) asked.push_back(i);
    }
    std::atomic<std::size_t> nextAsked{0};
    auto estimateLoop = [&] {
      for (std::size_t k; (k = nextAsked++) < asked.size();) {
        try {
          plan_[asked[k]].work = estimate(asked[k]);
        } catch (...) {
          plan_[asked[k]].work = -1;
        }
      }
    };
    std::vector<std::thread> estimators;
    const std::size_t count = std::min<std::size_t>(workers, asked.size());
    for (std::size_t w = 1; w < count; ++w)
      estimators.emplace_back(estimateLoop);
    if (!asked.empty()) estimateLoop();
    for (std::thread& t : estimators)
      t.join();
  }

  // Big jobs start first, longest first, so that none is left running alone at the
  // end (bytes alone can't tell which are long, hence the estimates); the rest start in
  // index order, a bounded way ahead of the consumer, and fill the processors while the
  // last big ones run. A job is big when it takes more than a thirty-second of one
  // worker's share of all the work, so that the rest are too short to leave much of a
  // tail, or more than the workers' share of the work after it: started in its turn, it
  // would still run when the rest is done.
  // Jobs whose time is unknown are given one in proportion to their memory, at the rate
  // the estimated jobs show.
  void OrderBigJobs(unsigned workers) {
    double knownWork = 0;
    double knownMemory = 0;
    for (const JobPlan& p : plan_) {
      if (p.work < 0) continue;
      knownWork += p.work;
      knownMemory += static_cast<double>(p.memory);
    }
    const double rate = knownWork > 0 && knownMemory > 0 ? knownWork / knownMemory : 1.0;
    double total = 0;
    for (JobPlan& p : plan_) {
      if (p.work < 0) p.work = static_cast<double>(p.memory) * rate;
      total += p.work;
    }
    const auto share = static_cast<double>(workers);
    const double bigThreshold = total / (32 * share);
    double after = 0;
    for (std::size_t i = plan_.size(); i-- > 0;) {
      const double work = plan_[i].work;
      if (work > 0 && (work >= bigThreshold || work * share > after)) big_.push_back(i);
      after += work;
    }
    std::sort(big_.begin(), big_.end(), [&](std::size_t a, std::size_t b) {
      return plan_[a].work != plan_[b].work ? plan_[a].work > plan_[b].work : a < b;
    });
    // Jobs of one wave, as many as there are workers, take about as long as each other,
    // so starting them in index order costs the balance little; it lets them end
    // nearly in the consumer's order, which then writes each as it comes instead of
    // all of them at the end.
    for (std::size_t k = 0; k < big_.size(); k += workers) {
      std::sort(big_.begin() + static_cast<std::ptrdiff_t>(k),
                big_.begin() +
                    static_cast<std::ptrdiff_t>(std::min<std::size_t>(k + workers, big_.size())));
    }
  }

  // Runs job `index` with nothing else in flight: results that ran ahead are dropped
  // (their jobs will run again), and no other job starts until it is done.
  Result RunAlone(std::unique_lock<std::mutex>& lock, std::size_t index) {
    alone_ = true;
    resultReady_.wait(lock, [&] { return running_ == 0; });
    for (std::size_t j = index + 1; j < slots_.size(); ++j) {
      if (slots_[j].state == State::Done) {
        slots_[j].result.reset();
        slots_[j].failure = nullptr;
        slots_[j].state = State::Pending;
        used_ -= std::exchange(slots_[j].held, 0);
      }
    }
    bigStart_ = 0;
    slots_[index].state = State::Running;
    slots_[index].held = plan_[index].memory;
    used_ += plan_[index].memory;
    lock.unlock();
    // Whatever happens, the others may start again once this job is over.
    struct Resume {
      OrderedWork& work;
      std::unique_lock<std::mutex>& lock;
      std::size_t index;
      ~Resume() {
        if (!lock.owns_lock()) lock.lock();
        work.slots_[index].state = State::Taken;
        work.alone_ = false;
        work.frontier_ = std::min(work.frontier_, index + 1);
        work.workReady_.notify_all();
      }
    } resume{*this, lock, index};
    return run_(index);
  }

  bool Startable(std::size_t i) const {
    const Slot& s = slots_[i];
    return s.state == State::Pending && !s.needsAlone && (!plan_[i].afterPrevious || i == next_);
  }

  // The next job to start, or nothing. The lowest pending job may use the whole budget;
  // others leave room for the largest job, so the consumer's next job can always start.
  std::optional<std::size_t> PickJob() {
    if (alone_) return std::nullopt;
    while (frontier_ < slots_.size() && slots_[frontier_].state != State::Pending)
      ++frontier_;
    while (bigStart_ < big_.size() && slots_[big_[bigStart_]].state != State::Pending)
      ++bigStart_;
    for (std::size_t k = bigStart_; k < big_.size(); ++k) {
      const std::size_t i = big_[k];
      if (i != frontier_ && Startable(i) && used_ + plan_[i].memory <= budget_ - largest_) {
        return i;
      }
    }
    const std::size_t end = std::min(slots_.size() - next_, window_) + next_;
    for (std::size_t i = frontier_; i < end; ++i) {
      if (slots_[i].state != State::Pending) continue;
      if (!Startable(i)) return std::nullopt;  // later jobs wait behind it
      const std::int64_t limit = i == frontier_ ? budget_ : budget_ - largest_;
      return used_ + plan_[i].memory <= limit ? std::optional<std::size_t>(i) : std::nullopt;
    }
    return std::nullopt;
  }

  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_) return;
      std::optional<std::size_t> picked = PickJob();
      if (!picked) {
        ++idle_;
        workReady_.wait(lock);
        --idle_;
        continue;
      }
      const std::size_t i = *picked;
      slots_[i].state = State::Running;
      slots_[i].held = plan_[i].memory;
      used_ += plan_[i].memory;
      ++running_;
      // There may be more to start than the one wake-up that brought this worker.
      if (idle_ > 0) workReady_.notify_one();
      lock.unlock();
      std::optional<Result> r;
      std::exception_ptr failure;
      try {
        r.emplace(run_(i));
      } catch (...) {
        failure = std::current_exception();
      }
      const bool retry = failure && memoryShort_(failure);
      // A failed job holds nothing; a result may hold less than the job did.
      std::int64_t held = 0;
      if (r)
        held = held_ ? std::clamp<std::int64_t>(held_(*r), 0, plan_[i].memory) : plan_[i].memory;
      lock.lock();
      --running_;
      used_ -= slots_[i].held - held;
      slots_[i].held = held;
      if (!retry) {
        slots_[i].result = std::move(r);
        slots_[i].failure = std::move(failure);
        slots_[i].state = State::Done;
      } else {
        slots_[i].state = State::Pending;
        slots_[i].needsAlone = true;
      }
      // Memory that came back may let another job start.
      if (held < plan_[i].memory && idle_ > 0) workReady_.notify_one();
      if (i == next_ || alone_) resultReady_.notify_one();
    }
  }

  std::vector<JobPlan> plan_;
  Run run_;
  MemoryShort memoryShort_;
  Held held_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> big_;  // indices of big jobs, longest wave first
  std::size_t bigStart_ = 0;      // no big job before this one is pending
  std::int64_t largest_ = 0;
  std::int64_t budget_ = 0;
  std::size_t window_;
  std::size_t wakeBatch_;  // jobs taken between the consumer's wake-ups

  std::mutex mutex_;
  std::condition_variable workReady_;    // workers wait here for a job to start
  std::condition_variable resultReady_;  // the consumer waits here for its job
  std::int64_t used_ = 0;
  unsigned running_ = 0;
  unsigned idle_ = 0;
  std::size_t next_ = 0;       // the job the consumer takes next
  std::size_t frontier_ = 0;   // no job below this is pending
  std::size_t sinceWake_ = 0;  // jobs taken since the consumer last woke a worker
  bool alone_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zra
