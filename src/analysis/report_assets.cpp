/*
 * Lists the page's libraries in a static array, so the returned span stays valid after the call.
 */
#include "analysis/report_assets.hpp"

namespace cascade::detail {

std::span<const report_library> report_libraries() {
  static constexpr report_library libraries[] = {
      {"three.min.js", CASCADE_THREE_JS, "libjs-three"},
      {"OrbitControls.js", CASCADE_ORBIT_CONTROLS_JS, "libjs-three"},
      {"plotly.js", CASCADE_PLOTLY_JS, "python3-plotly"},
  };
  return libraries;
}

}  // namespace cascade::detail
