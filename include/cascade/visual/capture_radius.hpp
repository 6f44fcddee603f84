// Capture radius of a defect cluster.
#pragma once

namespace cascade {

// (size^(1/3) - 1) * (3/pi)^(1/3) + sqrt(3)/2, and 1.15 times that for type 1.
// A single point defect has radius sqrt(3)/2.
double calculate_capture_radius(float size, int type) noexcept;

}  // namespace cascade
