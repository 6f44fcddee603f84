/*
 * Starts a program by fork and exec and reports how it ended. One path drains both output streams
 * through pipes until they close, then reaps the child; the other discards standard output and
 * lets the caller act on the process after a delay before reaping it. In both, the child restores
 * default signals and runs the caller's hook before exec, and a failed exec shows up as status
 * 127.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// As from a terminal, whatever the tests were started from: a background
// job ignores SIGINT and SIGQUIT, and its children inherit that.
void default_signals() {
  for (const int sig : {SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
}

}  // namespace

process_result run(const std::vector<std::string>& argv, const process_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  // dup2 clears close-on-exec on its copies, so the program keeps descriptors 1 and 2 but not the
  // original pipe ends.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // 126 tells a bad folder from a failed exec; _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    default_signals();
    if (options.in_child) options.in_child();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  process_result result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are polled together, since a child blocked on one full pipe would never close the
  // other. The parent's own write ends must be closed by now, or end of file would never come.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and zeroes its revents. Any event counts, as a hang-up
      // may arrive without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Reaped only after draining: a child stuck on a full pipe would never exit.
  int wstatus = 0;
  rusage usage{};
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

process_result run_while(const std::vector<std::string>& argv, std::chrono::microseconds delay,
                         const std::function<void(pid_t)>& meanwhile, const process_options& options) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    default_signals();
    if (options.in_child) options.in_child();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(delay);
  // The child is not reaped yet, so its pid cannot have been reused even if it has already ended.
  meanwhile(pid);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  process_result result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

}  // namespace test_support
