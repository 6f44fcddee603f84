#include <cascade/base/error.hpp>

#include <cstring>

namespace cascade {

std::string error_text(std::string_view where, std::string_view what, int system_error,
                       std::string_view consequence) {
  std::string text = "ERROR: ";
  if (!where.empty()) {
    text += where;
    text += ": ";
  }
  text += what;
  if (system_error != 0) {
    text += ": ";
    text += std::strerror(system_error);
  }
  if (!consequence.empty()) {
    text += "; ";
    text += consequence;
  }
  return text;
}

std::string message_about(const cascade::error& e, std::string_view file) {
  if (e.names_file) return e.message;
  return error_text(file, "this file is rejected:") + "\n" + e.message;
}

cascade::error make_error(error_kind kind, std::string_view where, std::string_view what,
                          int system_error, std::string_view consequence) {
  return {kind, error_text(where, what, system_error, consequence), system_error};
}

}  // namespace cascade
