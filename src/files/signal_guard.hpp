// What a terminating signal does to the new files under way: while a new
// file has a name, the signal removes it before the process ends. The names
// are kept in a table of slots that the handler reads without a lock; the
// handlers are installed while any replacement is under way, in a program
// that asked for them (remove_new_files_on_signals).
#pragma once

#include <csignal>
#include <string>

#include <cascade/files/file_replace.hpp>

namespace cascade::detail {

// A slot for one new file's name. A slot is claimed before its name is
// made, then filled and armed with its folder, and disarmed before the
// rename, so the handler never removes anything else and no name is ever
// unguarded.

// Claims a free slot; -1 when the table is full (the caller then makes no name).
int claim_slot() noexcept;
// Arms a claimed slot: from now on a signal removes `name` in `dir`.
void arm_slot(int slot, int dir, const std::string& name) noexcept;
// Back to claimed: the name is about to go (a rename), and may be armed again.
void unarm_slot(int slot) noexcept;
// Frees the slot (if any) and sets it to -1.
void free_slot(int& slot) noexcept;

// Our handlers are in place while any of these lives, on whichever thread,
// in a program that asked for them: the first installs them, the last puts
// back what was there before. A full disk, or the file-size limit, then
// shows as a failed write rather than SIGXFSZ.
class signal_guard {
 public:
  signal_guard();
  ~signal_guard();
  signal_guard(const signal_guard&) = delete;
  signal_guard& operator=(const signal_guard&) = delete;

  // True when a signal would remove the new file's name: it may have one
  // from the start. Otherwise it is named only while signals are held.
  [[nodiscard]] bool active() const noexcept { return active_; }

 private:
  bool active_;
};

// A step that makes, moves or removes a new file's name: it runs with the
// signals held on its own thread, and a signal handled on another thread
// meanwhile waits for it to end (a few quick system calls), so that it sees
// every name the step leaves, and steps that would start after it do not.
class naming_step {
 public:
  naming_step() noexcept;
  ~naming_step();
  naming_step(const naming_step&) = delete;
  naming_step& operator=(const naming_step&) = delete;
  // True when a signal is ending the process: the step must not begin.
  [[nodiscard]] static bool process_ending() noexcept;

 private:
  const held_signals held_;  // first held, then counted; counted off, then released
};

}  // namespace cascade::detail
