// The whole public interface of the cascade library.
//
//   base/        numbers as text, containers, output buffers, errors,
//                threads, interruption
//   files/       whole-file replacement, frame appends, file stamps,
//                descriptors and the retry rule, compressed-file signatures
//   conversion/  the defect record, the run state, the cascade reader (and
//                its record sink) and the configuration writer
//   visual/      capture radius, cluster points, the movie formats, the
//                frame plan and the frame writers
//   analysis/    cluster statistics per defect type
//
// process_wide.hpp in conversion/ and visual/ hold the process-wide state
// and the calls that work on it; everything else takes its state as
// arguments. Internal headers (the token stream and parser, the frame
// pieces, the system-call seam) stay in the source tree.
#pragma once

#include <cascade/analysis/groups.hpp>
#include <cascade/analysis/report.hpp>
#include <cascade/analysis/statistics.hpp>
#include <cascade/base/big_array.hpp>
#include <cascade/base/block_writer.hpp>
#include <cascade/base/byte_source.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/interruption.hpp>
#include <cascade/base/io_waiter.hpp>
#include <cascade/base/lattice_coordinate.hpp>
#include <cascade/base/memory_budget.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/base/small_vector.hpp>
#include <cascade/base/thin_vector.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/cascade_writer.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/file_pieces.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/process_wide.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/conversion/type_names.hpp>
#include <cascade/files/compression.hpp>
#include <cascade/files/decompress.hpp>
#include <cascade/files/fd_sink.hpp>
#include <cascade/files/file_list.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/frame_append.hpp>
#include <cascade/files/output_place.hpp>
#include <cascade/files/retry.hpp>
#include <cascade/files/unique_fd.hpp>
#include <cascade/import/clustering.hpp>
#include <cascade/import/defect_frame.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/species.hpp>
#include <cascade/import/wigner_seitz.hpp>
#include <cascade/version.hpp>
#include <cascade/visual/capture_radius.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/lumeno_writer.hpp>
#include <cascade/visual/movie_columns.hpp>
#include <cascade/visual/movie_format.hpp>
#include <cascade/visual/process_wide.hpp>
#include <cascade/visual/xyz_writer.hpp>
