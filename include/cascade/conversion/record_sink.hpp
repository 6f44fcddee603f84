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

// A sink that looks at each record as it comes and keeps none itself: the
// parser fills one record, reused for every record, and end_record sees it
// whole (for counting, statistics, arrays of one's own).
class streaming_sink : public record_sink {
 public:
  defect_class& begin_record(const defect_class& blank) final {
    current_ = blank;
    return current_;
  }

 protected:
  // The record being read, or the last one read.
  [[nodiscard]] const defect_class& current() const noexcept { return current_; }

 private:
  defect_class current_;
};

}  // namespace cascade
