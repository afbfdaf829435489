// Jobs computed ahead on worker threads and taken by one consumer strictly in index
// order, within a memory budget, so that what the consumer does is exactly what a
// single thread running job after job would do.
#pragma once

#include <algorithm>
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

namespace zra::detail {

struct JobPlan {
  std::int64_t cost = 0;       // bytes the job holds from its start until it is taken
  bool afterPrevious = false;  // start only once every earlier job has been taken
};

// Work in flight is bounded by this many bytes, or by a multiple of the largest job.
inline constexpr std::int64_t kMemoryBudgetFloor = 448LL << 20;

template <class Result>
class OrderedWork {
 public:
  // Computes job i. Whatever it throws reaches the consumer from Take(i), in its turn,
  // except a failure that `memoryShort` calls a lack of memory met while other jobs
  // were in flight: the job then runs again with nothing else in flight, and only what
  // it throws there counts.
  using Run = std::function<Result(std::size_t index)>;
  using MemoryShort = std::function<bool(const std::exception_ptr&)>;

  static bool IsBadAlloc(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // `workers` below 2 runs every job on the consumer's thread when it is taken. Jobs in
  // index order start at most `window` jobs past the consumer's; a short window suits
  // jobs quicker than the consumer's share of the work, a long one jobs slower than it.
  OrderedWork(std::vector<JobPlan> plan, unsigned workers, std::size_t window, Run run,
              MemoryShort memoryShort = IsBadAlloc)
      : plan_(std::move(plan)),
        run_(std::move(run)),
        memoryShort_(std::move(memoryShort)),
        slots_(plan_.size()),
        window_(window),
        wakeBatch_(std::clamp<std::size_t>(window / 2, 1, 64)) {
    if (workers < 2 || plan_.empty()) return;
    std::int64_t total = 0;
    for (const JobPlan& p : plan_) {
      largest_ = std::max(largest_, p.cost);
      total += p.cost;
    }
    budget_ = std::max(kMemoryBudgetFloor, largest_ * 2 + largest_ / 4);
    // Big jobs start first, largest first, so that none is left running alone at the
    // end; the rest start in index order, a bounded way ahead of the consumer. A job is
    // big when it holds a fair share of all the work, or more than the workers' share of
    // the work after it: started in its turn, it would still run when the rest is done.
    const auto share = static_cast<std::int64_t>(workers);
    const std::int64_t bigThreshold = std::max<std::int64_t>(1, total / (4 * share));
    std::int64_t after = 0;
    for (std::size_t i = plan_.size(); i-- > 0;) {
      const std::int64_t cost = plan_[i].cost;
      if (cost >= bigThreshold || cost * share > after) big_.push_back(i);
      after += cost;
    }
    std::sort(big_.begin(), big_.end(), [&](std::size_t a, std::size_t b) {
      return plan_[a].cost != plan_[b].cost ? plan_[a].cost > plan_[b].cost : a < b;
    });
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
    if (index > 0) used_ -= plan_[index - 1].cost;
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
    std::optional<Result> result;
    std::exception_ptr failure;
  };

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
        used_ -= plan_[j].cost;
      }
    }
    bigStart_ = 0;
    slots_[index].state = State::Running;
    used_ += plan_[index].cost;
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
      if (i != frontier_ && Startable(i) && used_ + plan_[i].cost <= budget_ - largest_) return i;
    }
    const std::size_t end = std::min(slots_.size() - next_, window_) + next_;
    for (std::size_t i = frontier_; i < end; ++i) {
      if (slots_[i].state != State::Pending) continue;
      if (!Startable(i)) return std::nullopt;  // later jobs wait behind it
      const std::int64_t limit = i == frontier_ ? budget_ : budget_ - largest_;
      return used_ + plan_[i].cost <= limit ? std::optional<std::size_t>(i) : std::nullopt;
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
      used_ += plan_[i].cost;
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
      lock.lock();
      --running_;
      if (!retry) {
        slots_[i].result = std::move(r);
        slots_[i].failure = std::move(failure);
        slots_[i].state = State::Done;
      } else {
        slots_[i].state = State::Pending;
        slots_[i].needsAlone = true;
        used_ -= plan_[i].cost;
      }
      if (i == next_ || alone_) resultReady_.notify_one();
    }
  }

  std::vector<JobPlan> plan_;
  Run run_;
  MemoryShort memoryShort_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> big_;  // indices of big jobs, largest first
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

}  // namespace zra::detail
