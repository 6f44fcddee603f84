// The whole public interface: the cascade reader and the configuration
// writer over the process-wide run state, and the two movie writers.
#pragma once

#include "conversion/block_writer.hpp"
#include "conversion/cascade_reader.hpp"
#include "conversion/config_writer.hpp"
#include "conversion/defect_class.hpp"
#include "conversion/number_text.hpp"
#include "conversion/run_state.hpp"
#include "visual/capture_radius.hpp"
#include "visual/cluster_points.hpp"
#include "visual/frame_file.hpp"
#include "visual/lumeno_writer.hpp"
#include "visual/xyz_writer.hpp"
