// Where a reader hands the records of a cascade file, one at a time, for
// programs that keep them their own way (arrays, figures, a stream of
// lines) rather than as a list of defect_class.
#pragma once

#include <cstddef>

#include <cascade/conversion/defect_class.hpp>

namespace cascade {

// Receives the records as they are read.
class record_sink {
 public:
  virtual ~record_sink() = default;
  // Room for the next record, which starts as a copy of `blank` (every
  // parameter 0, the numbers 1..nparameters); the parser fills it in.
  virtual defect_class& begin_record(const defect_class& blank) = 0;
  // The record is whole and valid.
  virtual void end_record(defect_class& record) = 0;
  // About this many records are to come in all; a hint.
  virtual void expect_records(std::size_t) {}
};

}  // namespace cascade
