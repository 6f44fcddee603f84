// A file's data synced by the kernel (an fdatasync through io_uring, run
// on the kernel's own threads) while its writer goes on writing it. A
// disk that writes back only when asked (a virtual machine's, whose host
// then writes everything at once) would otherwise write the whole file
// during the final fsync, after the writing; synced as it grows, that
// fsync finds little left.
//
// Each sync covers what was written before it started. The final fsync
// still decides success, but a sync here that fails fails the file too:
// the error it reported would not be reported again to a later fsync of the
// same open file.
#pragma once

namespace cascade::detail {

class background_sync {
 public:
  explicit background_sync(int fd) noexcept : fd_(fd) {}
  ~background_sync();
  background_sync(const background_sync&) = delete;
  background_sync& operator=(const background_sync&) = delete;

  // Starts a sync unless one is under way. Where the kernel cannot (no
  // io_uring, or none allowed here), none starts, and the final fsync does
  // all the work, as without this.
  void start() noexcept;
  // Waits for the sync under way: 0, or the first error a sync met.
  [[nodiscard]] int finish() noexcept;

 private:
  struct ring;
  bool set_up() noexcept;
  // Takes the outcome of the sync under way if it has ended (or, with
  // `wait`, once it has).
  void collect(bool wait) noexcept;

  int fd_;
  ring* ring_ = nullptr;
  bool under_way_ = false;
  bool unavailable_ = false;
  int failed_ = 0;
};

}  // namespace cascade::detail
