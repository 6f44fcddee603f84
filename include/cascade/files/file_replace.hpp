// Replacing a file whole: the new content goes to a fresh file in the same
// folder, is synced, and takes the old file's place in one rename. Readers
// and crashes see either the old file or the new one, never a mixture.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/unique_fd.hpp>

namespace cascade {

// Replaces the file at `path` (following symbolic links) with what `fill`
// writes; a `fill` that fails leaves everything as it was and its error is
// the result. The new file keeps the old one's permission bits (and owner, where
// the process may set it). With `expected` known, a file whose identity,
// size or modification time no longer match is left alone. A path that does
// not exist yet is created with the bits any new file gets: 0666 less the
// umask, or what the folder's default ACL gives. The umask is left alone.
//
// On failure the original is unchanged and no new file remains, except
// when only the final sync of the folder failed, which the message says.
// The same in steps, for writers that fill several files at once: begin()
// creates the new file beside `path`, out() writes to it, commit() moves it
// into place. Destroyed (or discarded) without a commit, the new file goes
// and `path` stays as it was. In a program that called
// remove_new_files_on_signals(), a terminating signal while one is under
// way removes its new file, and exceeding the file-size limit fails a write
// instead of ending the process.
class file_replacement {
 public:
  file_replacement();
  ~file_replacement();
  file_replacement(file_replacement&&) noexcept;
  file_replacement& operator=(file_replacement&&) noexcept;

  // `block`: the size of the blocks written; smaller for small files.
  [[nodiscard]] status begin(const std::string& path, const file_stamp& expected = {},
                             std::size_t block = block_writer::file_block);
  // begin() for `relative` (no "..", not absolute) below the folder `dir`,
  // every symbolic link on the way followed only while it stays below
  // `dir` (one that leads out is refused, naming it) and missing folders
  // made (0777 less the umask, as mkdir makes them): nothing is written
  // outside `dir`.
  [[nodiscard]] status begin_beneath(const std::string& dir, const std::string& relative,
                                     const file_stamp& expected = {},
                                     std::size_t block = block_writer::file_block);
  [[nodiscard]] block_writer& out();  // only between a successful begin() and sync() or commit()
  // Writes `bytes` over the start of what out() wrote (at least as many
  // bytes): a header whose values are known only at the end. Between
  // begin() and sync().
  [[nodiscard]] status overwrite_start(std::string_view bytes);
  // Writes out and syncs the new file, all but moving it into place: for
  // writers that sync several files at once and then commit each. A failed
  // one ends the replacement, as a failed commit does.
  [[nodiscard]] status sync();
  // Syncs (unless sync() did) and moves the new file into place.
  [[nodiscard]] status commit();
  // The new content from its start, for a writer that rewrites what it
  // wrote: only between sync() and commit().
  [[nodiscard]] result<unique_fd> read_back() const;
  void discard() noexcept;
  // True between a successful begin() and commit() or discard().
  [[nodiscard]] bool under_way() const noexcept { return state_ != nullptr; }

 private:
  friend status commit_together(std::span<file_replacement> replacements);
  struct state;
  std::unique_ptr<state> state_;
};

// Commits replacements that belong together (the movies of one run): each
// is synced (unless sync() did) and moved into place in turn, then each
// folder is synced once. The first failure ends it; those moved before stay.
// Every one must be under way.
[[nodiscard]] status commit_together(std::span<file_replacement> replacements);

// For programs whose signals the library may handle (the tools call it
// first thing): from now on, while any replacement is under way, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT remove every new file that has a name before
// the process ends as the signal says, and SIGXFSZ is ignored. Without it
// the library installs no handler: a new file then gets its name only in
// the short step that moves it into place, with those signals held back on
// the calling thread, and the program's own handlers run afterwards.
void remove_new_files_on_signals();

// Holds back SIGINT, SIGTERM, SIGHUP and SIGQUIT on this thread while it
// lives, and (in a program that called remove_new_files_on_signals()) one
// that another thread takes meanwhile; they arrive when it ends. For steps
// that must not be cut in two, such as committing several replacements
// that belong together.
class held_signals {
 public:
  held_signals() noexcept;
  ~held_signals();
  held_signals(const held_signals&) = delete;
  held_signals& operator=(const held_signals&) = delete;

 private:
  sigset_t old_{};
};

[[nodiscard]] status replace_file(const std::string& path, const file_stamp& expected,
                                  const std::function<status(block_writer&)>& fill,
                                  std::size_t block = block_writer::file_block);

}  // namespace cascade
