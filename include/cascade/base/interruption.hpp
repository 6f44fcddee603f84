// Stopping long work when the program wants to see a signal (Ctrl-C in
// Python): the readers ask a check, set for the calling thread, between
// blocks and whenever a read is interrupted, and stop with an error when it
// says so.
#pragma once

namespace cascade {

// True when the work should stop. Called on the thread that set it.
using interruption_check = bool (*)();

// Sets `check` for this thread while it lives.
class interruption_scope {
 public:
  explicit interruption_scope(interruption_check check) noexcept;
  ~interruption_scope();
  interruption_scope(const interruption_scope&) = delete;
  interruption_scope& operator=(const interruption_scope&) = delete;

 private:
  interruption_check previous_;
};

// What the check of this thread says; false when none is set.
[[nodiscard]] bool interrupted() noexcept;

}  // namespace cascade
