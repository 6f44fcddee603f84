/*
 * Measures a program's peak resident memory by running it under /usr/bin/time in a forked child.
 * peak_bytes wraps the command and run_quietly executes it; since standard output is discarded,
 * the figure comes back through a temporary file, which is removed before returning.
 */
#include "peak_memory.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace cascade_bench {

bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  // raw points into args, so args must stay alive and unchanged until execv.
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double peak_bytes(const std::vector<std::string>& argv) {
  char report[] = "/tmp/cascade-peak-XXXXXX";
  const int fd = ::mkstemp(report);
  if (fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report};
  args.insert(args.end(), argv.begin(), argv.end());
  const bool ran = run_quietly(args);
  std::ifstream in(report);
  double kib = -1;
  in >> kib;
  ::unlink(report);
  if (!ran || kib < 0) return -1;
  // %M is in KiB: a report of 2048 becomes 2097152 bytes.
  return kib * 1024.0;
}

}  // namespace cascade_bench
