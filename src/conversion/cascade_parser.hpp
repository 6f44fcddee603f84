// The parser behind the cascade reader, in two steps: the comment zone and
// header, then the records, handed to a sink one at a time. The readers of
// whole files use both steps once; the parallel converter reads the header
// once and the records in pieces, each starting at a record's first token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <cascade/base/error.hpp>
#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>
#include "conversion/token_stream.hpp"

namespace cascade::detail {

// How a run of records ended.
enum class records_end {
  end_of_data,  // the end of the input
  terminator,   // a record with count -1
  stop_offset,  // the next record starts at or after the offset asked for
};

// What the header says about the records: their number of parameters, the
// largest type, and the blank every record starts from.
struct record_rules {
  std::int32_t nparameters = 0;
  std::int64_t max_type = 0;
  defect_class blank;
};

class cascade_parser {
 public:
  cascade_parser(token_stream& tokens, std::string_view name) : tokens_(tokens), name_(name) {}

  // Skips the comment zone and reads the header into `state` (start time,
  // box, ntypes, nparameters). Afterwards records_follow() says whether
  // the header was whole, so that records may follow.
  status read_header(run_state& state);
  [[nodiscard]] bool records_follow() const noexcept { return records_follow_; }

  [[nodiscard]] const record_rules& rules() const noexcept { return rules_; }

  // For a parser that starts at a record in the middle of a file: the
  // rules that the header of the file gave.
  void use_rules(const record_rules& rules) {
    rules_ = rules;
    records_follow_ = true;
  }

  // Reads records into `sink` until the end of the data, a terminator, or
  // (with stop_offset >= 0) a record whose first token lies at or after
  // stop_offset. Records are numbered from first_record_no.
  status read_records(record_sink& sink, std::int64_t first_record_no, std::int64_t stop_offset = -1);
  [[nodiscard]] records_end how_records_ended() const noexcept { return end_; }
  [[nodiscard]] std::int64_t records_read() const noexcept { return records_read_; }

 private:
  using number_status = token_stream::number_status;

  [[nodiscard]] error reject_at(std::int64_t line, std::string what) const;
  bool take(std::string_view& token);
  template <class T>
  number_status take_number(T& value, std::string_view& token);
  [[nodiscard]] error stream_failure() const;
  [[nodiscard]] status end_of_header() const;
  [[nodiscard]] error bad(const std::string& what, std::string_view token, std::string_view expected) const;
  [[nodiscard]] error bad_field(number_status got, std::int64_t record_no, const std::string& missing,
                                const std::string& field, std::string_view token,
                                std::string_view expected) const;
  [[nodiscard]] status check_pair(std::int32_t i, std::int32_t number, float value,
                                  std::int64_t record_no) const;
  void hint_records(record_sink& sink, std::int64_t records, std::int64_t data_start) const;

  token_stream& tokens_;
  std::string_view name_;
  std::int64_t token_line_ = 1;
  bool records_follow_ = false;
  record_rules rules_;
  records_end end_ = records_end::end_of_data;
  std::int64_t records_read_ = 0;
};

}  // namespace cascade::detail
