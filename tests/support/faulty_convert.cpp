// cascade-convert with one system call of the read and write paths made to
// fail, as CASCADE_TEST_FAULT="CALL:ERRNO" (or "NAME:CALL:ERRNO", counting
// the calls of that name only) says. For the fault tests only. With
// CASCADE_TEST_PIECES=JOBS set, the file is converted as cascade-convert
// converts large files, in pieces on JOBS threads; with CASCADE_TEST_PENDING
// set, as it converts many small files, written first and committed after;
// otherwise read whole. It handles signals as the tool does, unless
// CASCADE_TEST_LIBRARY_SIGNALS is set: then as a program that embeds the
// library and keeps its own signal handling. It ends by telling the calls
// made on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/process_wide.hpp>
#include <cascade/files/file_replace.hpp>
#include "files/system_calls.hpp"

namespace {

// The calls made, on standard error as the run ends: a run that succeeds
// must not have passed over the call armed to fail.
struct calls_noted {
  ~calls_noted() { std::fprintf(stderr, "calls made: %d\n", cascade::detail::system_calls::calls_made()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const calls_noted noted;
  if (const char* fault = std::getenv("CASCADE_TEST_FAULT")) {
    // CALL:ERRNO, or NAME:CALL:ERRNO to count only the calls of that name.
    static std::string only;
    std::string plan = fault;
    if (plan.find(':') != plan.rfind(':')) {
      only = plan.substr(0, plan.find(':'));
      plan.erase(0, only.size() + 1);
    }
    const auto colon = plan.find(':');
    cascade::detail::system_calls::inject_fault(std::stoi(plan.substr(0, colon)),
                                                std::stoi(plan.substr(colon + 1)),
                                                only.empty() ? nullptr : only.c_str());
  }
  if (std::getenv("CASCADE_TEST_LIBRARY_SIGNALS") == nullptr) cascade::remove_new_files_on_signals();
  const std::string path = argv[1];
  if (const char* jobs = std::getenv("CASCADE_TEST_PIECES")) {
    const auto outcome = cascade::convert_file(
        path, path, cascade::runtime(static_cast<unsigned>(std::atoi(jobs))),
        {.on_valid = [&] { std::printf("creating configuration input file format = %s\n", path.c_str()); }});
    if (!outcome.ok()) std::printf("%s\n", cascade::message(outcome.error()).c_str());
    return outcome.ok() ? 0 : 1;
  }
  if (std::getenv("CASCADE_TEST_PENDING") != nullptr) {
    cascade::file_replacement pending;
    auto outcome = cascade::prepare_conversion(
        path, path, pending, cascade::runtime(),
        {.on_valid = [&] { std::printf("creating configuration input file format = %s\n", path.c_str()); }});
    if (outcome.ok() && !pending.under_way()) {
      std::printf("nothing left to commit\n");
      return 3;
    }
    cascade::status done = outcome.as_status();
    if (done) done = pending.commit();
    if (!done) std::printf("%s\n", cascade::message(done.error()).c_str());
    return done ? 0 : 1;
  }
  cascade::read_ini_cascade(path);
  cascade::save_config(path);
  return 0;
}
