// Bytes shared by jobs that decode at once: each job holds its share of one budget while
// it works, so that what all of them hold together stays within it whatever the number
// of threads. Not OrderedWork's budget, which chooses which of its own jobs to start: this
// one makes any decode wait, whoever runs it, the gallery's requests in no order included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zra {

class WorkBudget {
 public:
  explicit WorkBudget(std::uint64_t capacity) : capacity_(capacity) {}
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // A share of the budget, given back when it is destroyed or replaced.
  class Hold {
   public:
    Hold() = default;
    Hold(WorkBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (budget_ != nullptr) budget_->Release(bytes_);
    }

   private:
    WorkBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside what others hold, or until nothing is held: a share
  // larger than the whole budget is granted alone. A job holds one share at a time; two
  // jobs each holding a part and waiting for more would wait for ever.
  Hold Acquire(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= capacity_; });
    used_ += bytes;
    return Hold(this, bytes);
  }

 private:
  void Release(std::uint64_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  const std::uint64_t capacity_;
};

}  // namespace zra
