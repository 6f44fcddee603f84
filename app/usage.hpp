// The tools' usage errors, as coreutils gives them: what is wrong, then
// where the help is, and status 2.
#pragma once

#include <string>
#include <string_view>

namespace cascade_app {

inline constexpr int usage_status = 2;

// "TOOL: WHY\nTry 'TOOL --help' for more information.\n"
inline std::string usage_error_text(std::string_view tool, std::string_view why) {
  std::string text(tool);
  text.append(": ").append(why).append("\nTry '").append(tool).append(" --help' for more information.\n");
  return text;
}

}  // namespace cascade_app
