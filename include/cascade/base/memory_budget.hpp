// Memory that work under way at once shares: the copies of decompressed
// files a batch holds while it converts them, say. Each part takes what it
// holds and gives it back when it ends, so that together they stay within
// the total, however many run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace cascade {

class memory_budget {
 public:
  explicit memory_budget(std::uint64_t total) noexcept : total_(total) {}
  memory_budget(const memory_budget&) = delete;
  memory_budget& operator=(const memory_budget&) = delete;

  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

  // What one part holds of a budget, given back as it ends.
  class share {
   public:
    share() noexcept = default;
    explicit share(memory_budget& budget) noexcept : budget_(&budget) {}
    share(share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    share& operator=(share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~share() { release(); }

    // Takes `bytes` more; false (and nothing taken) where the budget has
    // not that much left.
    [[nodiscard]] bool grow(std::uint64_t bytes) noexcept {
      if (budget_ == nullptr || !budget_->take(bytes)) return false;
      bytes_ += bytes;
      return true;
    }
    // Gives back all it holds.
    void release() noexcept {
      if (budget_ != nullptr) budget_->give(bytes_);
      bytes_ = 0;
    }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    memory_budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

 private:
  bool take(std::uint64_t bytes) noexcept {
    std::uint64_t now = taken_.load(std::memory_order_relaxed);
    do {
      if (bytes > total_ - now) return false;
    } while (!taken_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::uint64_t bytes) noexcept { taken_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::uint64_t total_;
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace cascade
