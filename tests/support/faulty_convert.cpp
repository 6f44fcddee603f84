// cascade-convert with one system call of the write paths made to fail, as
// CASCADE_TEST_FAULT="CALL:ERRNO" says. For the fault tests only.
#include <cstdlib>
#include <string>

#include <cascade/conversion/process_wide.hpp>
#include <cascade/files/system_calls.hpp>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (const char* fault = std::getenv("CASCADE_TEST_FAULT")) {
    const std::string plan = fault;
    const auto colon = plan.find(':');
    cascade::detail::system_calls::inject_fault(std::stoi(plan.substr(0, colon)), std::stoi(plan.substr(colon + 1)));
  }
  cascade::read_ini_cascade(argv[1]);
  cascade::save_config(argv[1]);
  return 0;
}
