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

// Raised by OrderedWork's Job::Hold when the memory a running job asks for is not to be
// had beside the others: the job is to give up, by letting it pass, and it runs again
// when the memory can be had. Not a std::exception, so that handlers of failures leave
// it alone.
struct MemoryRefused {};

template <class Result>
class OrderedWork {
 public:
  // What a running job may ask of the work that runs it.
  class Job {
   public:
    // True when nothing else is in flight.
    bool alone() const { return alone_; }

    // Asks to hold `wanted` bytes in all from now on instead of what it holds (at first
    // its plan's memory), content with `atLeast`. Returns the bytes granted, from
    // `atLeast` to `wanted`. Giving bytes back is always granted. When memory is short
    // it raises MemoryRefused, and the job runs again in its turn; the job the consumer
    // waits for is never refused: when memory is short, the results ahead of it are
    // dropped and it goes on alone.
    std::int64_t Hold(std::int64_t atLeast, std::int64_t wanted) {
      return work_->Hold(*this, atLeast, wanted);
    }

   private:
    friend class OrderedWork;
    Job(OrderedWork* work, std::size_t index, bool alone)
        : work_(work), index_(index), alone_(alone) {}
    OrderedWork* work_;
    std::size_t index_;
    bool alone_;
  };

  // Computes job i. Whatever it throws reaches the consumer from Take(i), in its turn,
  // except a failure that `memoryShort` calls a lack of memory met while other jobs
  // were in flight: the job then runs again with nothing else in flight, and only what
  // it throws there counts. The same holds for a result that `memoryShortResult` calls
  // one, for jobs that keep their failures in their results.
  using Run = std::function<Result(std::size_t index)>;
  // The same, for a job that may ask for more memory while it runs.
  using JobRun = std::function<Result(std::size_t index, Job& job)>;
  using MemoryShort = std::function<bool(const std::exception_ptr&)>;
  using MemoryShortResult = std::function<bool(const Result&)>;
  // The bytes a finished result still holds until it is taken (less than the job held
  // when it freed its input). Must not throw.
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
    MemoryShortResult memoryShortResult;  // unset: no result is one
    Held held;                            // unset: a result holds what its job held
    Estimate estimate;                    // run on the workers before any job starts
    // A job is big, and starts ahead of its turn, when its time passes this part of
    // one worker's share of all the work. A small part keeps every processor busy to
    // the end when times vary; a larger one suits a consumer slower than the workers,
    // for whom results ahead only hold memory.
    double bigPart = 1.0 / 32;
  };

  OrderedWork(std::vector<JobPlan> plan, unsigned workers, std::size_t window, Run run)
      : OrderedWork(std::move(plan), MakeOptions(workers, window), std::move(run)) {}

  OrderedWork(std::vector<JobPlan> plan, Options options, Run run)
      : OrderedWork(
            std::move(plan), std::move(options),
            JobRun([run = std::move(run)](std::size_t index, Job&) { return run(index); })) {}

  OrderedWork(std::vector<JobPlan> plan, Options options, JobRun run)
      : plan_(std::move(plan)),
        shared_(options.workers >= 2 && !plan_.empty()),
        run_(std::move(run)),
        memoryShort_(std::move(options.memoryShort)),
        memoryShortResult_(std::move(options.memoryShortResult)),
        held_(std::move(options.held)),
        slots_(plan_.size()),
        window_(options.window),
        wakeBatch_(std::clamp<std::size_t>(options.window / 2, 1, 64)) {
    if (!shared_) return;
    const unsigned workers = options.workers;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
      slots_[i].need = plan_[i].memory;
      largest_ = std::max(largest_, plan_[i].memory);
    }
    budget_ = std::max(kMemoryBudgetFloor, largest_ * 2 + largest_ / 4);
    if (options.estimate) EstimateWork(options.estimate, workers);
    OrderBigJobs(workers, options.bigPart);
    // Without big jobs, every job started and not yet taken lies within a window of the
    // consumer's, so a window's worth of outcomes is all that is ever kept.
    ringed_ = big_.empty() && window_ > 0 && window_ < plan_.size();
    outcomes_.resize(ringed_ ? window_ : plan_.size());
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

  // Starts no job from now on, for a consumer that stops early but must still see what
  // the jobs already begun did; those running go on. Returns one past the last job
  // begun. Only TakeBegun may follow.
  std::size_t StopStarting() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopStarting_ = true;
    std::size_t end = 0;
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i].state != State::Pending) {
        end = i + 1;
        break;
      }
    }
    return end;
  }

  // After StopStarting: the result of job `index` once it ends, or what it threw, or
  // nothing for a job that never began or whose work was given up (to be done again,
  // which now it never is). Called in increasing order past the last Take.
  std::optional<Result> TakeBegun(std::size_t index) {
    if (!shared_) return std::nullopt;  // jobs run only when taken
    std::unique_lock<std::mutex> lock(mutex_);
    if (index > 0) Release(slots_[index - 1]);
    next_ = index;
    Slot& slot = slots_[index];
    resultReady_.wait(lock, [&] { return slot.state != State::Running; });
    if (slot.state != State::Done) return std::nullopt;
    slot.state = State::Taken;
    Outcome& outcome = OutcomeOf(index);
    if (outcome.failure) std::rethrow_exception(std::exchange(outcome.failure, nullptr));
    std::optional<Result> r = std::move(outcome.result);
    outcome.result.reset();
    return r;
  }

  // The result of job `index`, waiting for it as needed, or what the job threw. Called
  // for 0, 1, 2, ... in turn; the previous result's memory counts as released by then.
  Result Take(std::size_t index) {
    if (!shared_) {
      Job job(this, index, true);
      return run_(index, job);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (index > 0) Release(slots_[index - 1]);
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
        Outcome& outcome = OutcomeOf(index);
        if (outcome.failure) std::rethrow_exception(std::exchange(outcome.failure, nullptr));
        Result r = std::move(*outcome.result);
        outcome.result.reset();
        return r;
      }
      // With nothing running, nothing but this thread frees memory: a job that does not
      // fit now never will while the results ahead are kept.
      if (slot.state == State::Pending &&
          (slot.needsAlone || (running_ == 0 && used_ + Charge(index) > budget_))) {
        return RunAlone(lock, index);
      }
      resultReady_.wait(lock);
    }
  }

 private:
  enum class State { Pending, Running, Done, Taken };
  // Why a running job's last Hold was refused.
  enum class Refusal { None, MadeWay, Turn };
  struct Slot {
    State state = State::Pending;
    bool needsAlone = false;
    bool waitsForTurn = false;  // outgrew the memory ahead of its turn: starts in it
    Refusal refusal = Refusal::None;
    std::int64_t held = 0;  // bytes counted in used_ for it
    std::int64_t need = 0;  // the most it is known to hold: its plan, or what it grew to
  };
  // What a finished job gave, kept apart from its slot so that only the jobs in flight
  // need one.
  struct Outcome {
    std::optional<Result> result;
    std::exception_ptr failure;
  };

  Outcome& OutcomeOf(std::size_t i) { return outcomes_[ringed_ ? i % outcomes_.size() : i]; }

  static Options MakeOptions(unsigned workers, std::size_t window) {
    Options options;
    options.workers = workers;
    options.window = window;
    return options;
  }

  void Release(Slot& slot) {
    used_ -= slot.held;
    slot.held = 0;
  }

  // What starting job `i` counts against the budget: what it is known to need, within
  // half the budget, so that others can still run beside it; the job asks for more as
  // it grows.
  std::int64_t Charge(std::size_t i) const {
    return std::max(plan_[i].memory, std::min(slots_[i].need, budget_ / 2));
  }

  // Job `i` was found to need `bytes`; it will be charged that when it starts again, and
  // room is kept for it beside the others.
  void Learn(std::size_t i, std::int64_t bytes) {
    slots_[i].need = std::max(slots_[i].need, bytes);
    largest_ = std::max(largest_, Charge(i));
  }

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
  // last big ones run. A job is big when it takes more than `bigPart` of one worker's
  // share of all the work, so that the rest are too short to leave much of a tail, or
  // more than the workers' share of the work after it: started in its turn, it would
  // still run when the rest is done.
  // Jobs whose time is unknown are given one in proportion to their memory, at the rate
  // the estimated jobs show.
  void OrderBigJobs(unsigned workers, double bigPart) {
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
    const double bigThreshold = total / share * bigPart;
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

  void DropResult(std::size_t j) {
    Slot& slot = slots_[j];
    OutcomeOf(j).result.reset();
    OutcomeOf(j).failure = nullptr;
    slot.state = State::Pending;
    Learn(j, slot.held);
    Release(slot);
    frontier_ = std::min(frontier_, j);
  }

  // The job whose result the consumer needs next.
  std::size_t FirstUntaken() const {
    return slots_[next_].state == State::Taken ? next_ + 1 : next_;
  }

  // Drops the results that ran ahead of job `index`; their jobs will run again.
  void DropResultsAfter(std::size_t index) {
    for (std::size_t j = index + 1; j < slots_.size(); ++j) {
      if (slots_[j].state == State::Done) DropResult(j);
    }
    bigStart_ = 0;
  }

  // Runs job `index` with nothing else in flight: results that ran ahead are dropped,
  // and no other job starts until it is done.
  Result RunAlone(std::unique_lock<std::mutex>& lock, std::size_t index) {
    alone_ = true;
    resultReady_.wait(lock, [&] { return running_ == 0; });
    DropResultsAfter(index);
    Slot& slot = slots_[index];
    slot.state = State::Running;
    slot.held = Charge(index);
    used_ += slot.held;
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
    Job job(this, index, true);
    return run_(index, job);
  }

  std::int64_t Hold(Job& job, std::int64_t atLeast, std::int64_t wanted) {
    if (!shared_) return wanted;  // nothing shares the memory
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[job.index_];
    const auto grant = [&](std::int64_t bytes) {
      const bool freed = bytes < slot.held;
      used_ += bytes - slot.held;
      slot.held = bytes;
      slot.refusal = Refusal::None;
      if (freed && idle_ > 0) workReady_.notify_one();
      return bytes;
    };
    if (job.alone_ || wanted <= slot.held) return grant(wanted);
    if (alone_) {
      slot.refusal = Refusal::MadeWay;  // another job needs the memory alone
      Learn(job.index_, atLeast);
      throw MemoryRefused{};
    }
    // As when jobs start: only the job wanted next may use the room kept for the largest.
    const bool first = job.index_ == FirstUntaken();
    const auto room = [&] { return (first ? budget_ : budget_ - largest_) - (used_ - slot.held); };
    if (room() >= wanted) return grant(wanted);
    if (room() >= atLeast) return grant(room());
    if (!first) {
      slot.refusal = Refusal::Turn;
      Learn(job.index_, atLeast);
      throw MemoryRefused{};
    }
    // The consumer waits for this job, and results ahead hold the memory it needs: they
    // are dropped, the farthest first, since they are needed last.
    for (std::size_t j = slots_.size(); j-- > job.index_ + 1 && room() < atLeast;) {
      if (slots_[j].state == State::Done) DropResult(j);
    }
    bigStart_ = 0;
    if (room() >= atLeast) return grant(std::min(room(), wanted));
    // Jobs still running hold the rest, or the budget can't hold this job at all: it
    // goes on alone, as a job run alone from the start would, keeping its work.
    alone_ = true;
    resultReady_.wait(lock, [&] { return running_ == 1; });
    DropResultsAfter(job.index_);
    job.alone_ = true;
    aloneInPlace_ = job.index_;
    return grant(wanted);
  }

  bool Startable(std::size_t i) const {
    const Slot& s = slots_[i];
    return s.state == State::Pending && !s.needsAlone &&
           ((!plan_[i].afterPrevious && !s.waitsForTurn) || i == next_);
  }

  // The next job to start, or nothing. The lowest pending job may use the whole budget;
  // others leave room for the largest job, so the consumer's next job can always start.
  std::optional<std::size_t> PickJob() {
    if (alone_ || stopStarting_) return std::nullopt;
    while (frontier_ < slots_.size() && slots_[frontier_].state != State::Pending)
      ++frontier_;
    while (bigStart_ < big_.size() && slots_[big_[bigStart_]].state != State::Pending)
      ++bigStart_;
    for (std::size_t k = bigStart_; k < big_.size(); ++k) {
      const std::size_t i = big_[k];
      if (i != frontier_ && Startable(i) && used_ + Charge(i) <= budget_ - largest_) return i;
    }
    const std::size_t end = std::min(slots_.size() - next_, window_) + next_;
    for (std::size_t i = frontier_; i < end; ++i) {
      if (slots_[i].state != State::Pending) continue;
      if (!Startable(i)) {
        // Later jobs wait behind one that must follow its predecessors, not behind one
        // that merely waits for memory in its turn.
        if (slots_[i].waitsForTurn && !slots_[i].needsAlone && !plan_[i].afterPrevious) continue;
        return std::nullopt;
      }
      const std::int64_t limit = i == frontier_ ? budget_ : budget_ - largest_;
      return used_ + Charge(i) <= limit ? std::optional<std::size_t>(i) : std::nullopt;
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
      Slot& slot = slots_[i];
      slot.state = State::Running;
      slot.waitsForTurn = false;
      slot.held = Charge(i);
      used_ += slot.held;
      ++running_;
      // There may be more to start than the one wake-up that brought this worker.
      if (idle_ > 0) workReady_.notify_one();
      lock.unlock();
      Job job(this, i, false);
      std::optional<Result> r;
      std::exception_ptr failure;
      try {
        r.emplace(run_(i, job));
      } catch (...) {
        failure = std::current_exception();
      }
      // Short of memory among others, the job runs again alone; one that went on alone
      // in place keeps what it found.
      const bool shortAmongOthers =
          !job.alone_ && ((failure && memoryShort_(failure)) ||
                          (r && memoryShortResult_ && memoryShortResult_(*r)));
      lock.lock();
      --running_;
      const Refusal refusal = std::exchange(slot.refusal, Refusal::None);
      if (refusal == Refusal::None && !shortAmongOthers) {
        // A result that holds less than its job did frees the rest at once; a failed
        // job holds nothing.
        std::int64_t held = 0;
        if (r) held = held_ ? std::clamp<std::int64_t>(held_(*r), 0, slot.held) : slot.held;
        const bool freed = held < slot.held;
        used_ -= slot.held - held;
        slot.held = held;
        OutcomeOf(i).result = std::move(r);
        OutcomeOf(i).failure = std::move(failure);
        slot.state = State::Done;
        if (freed && idle_ > 0) workReady_.notify_one();
      } else {
        slot.state = State::Pending;
        Release(slot);
        // A job refused memory runs again: freely when it made way for one running
        // alone, in its turn when it outgrew the memory ahead of it, and alone itself
        // when it found memory short in fact.
        if (refusal == Refusal::Turn) {
          slot.waitsForTurn = true;
        } else if (refusal == Refusal::None) {
          slot.needsAlone = true;
        }
        frontier_ = std::min(frontier_, i);
        if (idle_ > 0) workReady_.notify_one();  // what it held may let another start
      }
      if (aloneInPlace_ == i) {
        aloneInPlace_.reset();
        alone_ = false;
        workReady_.notify_all();
      }
      // Two may wait here: the consumer, and a job waiting to go on alone.
      if (i == next_ || alone_ || running_ == 0) resultReady_.notify_all();
    }
  }

  std::vector<JobPlan> plan_;
  const bool shared_;  // workers run jobs beside the consumer
  JobRun run_;
  MemoryShort memoryShort_;
  MemoryShortResult memoryShortResult_;
  Held held_;
  std::vector<Slot> slots_;
  std::vector<Outcome> outcomes_;  // job i's in outcome i, or i % window when ringed_
  bool ringed_ = false;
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
  std::optional<std::size_t> aloneInPlace_;  // a running job that went on alone
  bool stop_ = false;
  bool stopStarting_ = false;  // the consumer takes only what already began
  std::vector<std::thread> threads_;
};

}  // namespace zra
