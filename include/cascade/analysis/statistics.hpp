// Cluster statistics of a cascade, per defect type, and their three
// printed forms (an aligned table, JSON, CSV).
//
// Per type (the first parameter, truncated toward zero): the number of
// clusters (records), the number of defects (the sum of the truncated sizes,
// negative sizes counted 0), the largest size (0 when none is above 0), and
// the histogram of the truncated sizes (the second parameter; a record with
// fewer than two parameters has size 0), and the fraction of the defects in
// records of size 2 or more (clustered).
//
// Per file, the spread of the defects: the principal variances of their
// positions in Angstrom^2 (the eigenvalues of their covariance, largest
// first; a record of size n counted n times, one of size 0 or less not at
// all; divided by the number of defects), each axis unwrapped first about
// its circular mean on the box's side, rounded to a whole step c: a
// coordinate x becomes ((x - c + floor(L/2)) mod L) - floor(L/2), then is
// scaled by the axis's lattice unit. Their linearity v1/(v1+v2+v3) and
// planarity (v1+v2)/(v1+v2+v3) tell a cascade along a line or in a plane.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

struct type_statistics {
  std::int64_t clusters = 0;
  std::int64_t defects = 0;
  std::int64_t largest = 0;
  std::map<std::int64_t, std::int64_t> sizes;  // size -> records of that size
};

// The fraction of a type's defects in records of size 2 or more; none
// where it has no defects.
std::optional<double> clustered(const type_statistics& t);

struct cascade_statistics {
  std::int64_t records = 0;
  std::int32_t ntypes = 0;
  std::int32_t nparameters = 0;
  double start_time = 0;
  double box[3] = {0, 0, 0};
  std::map<std::int64_t, type_statistics> types;
  std::array<double, 3> variances{0, 0, 0};  // principal, in Angstrom^2, largest first
};

// v1/(v1+v2+v3) and (v1+v2)/(v1+v2+v3) of the variances; none where their
// sum is 0.
std::optional<double> linearity(const cascade_statistics& s);
std::optional<double> planarity(const cascade_statistics& s);

// Adds `from`'s figures to `into`: records, clusters and defects summed
// (saturating), the largest the larger, the histograms summed. The header
// values of `into` stay, and its variances (a file's own).
void merge_statistics(cascade_statistics& into, const cascade_statistics& from);

// Adds records one at a time, for readers that do not keep them. Counts
// the small sizes in arrays, so that a record costs no map lookup.
class statistics_builder {
 public:
  // The header values of the file, and the lattice unit its comment zone
  // notes (else 3.17 Angstrom, cascade-movie's default).
  void set_header(const run_state& header);
  // The lattice unit the variances are in, where the caller chooses it.
  void set_unit(const axis_units& unit) noexcept { unit_ = unit; }
  // The unit the variances are in.
  [[nodiscard]] const axis_units& unit() const noexcept { return unit_; }
  // A record at `pos` whose parameters are `params[0..count)`.
  void add(const std::array<std::uint16_t, 3>& pos, const float* params, std::size_t count);
  // Adds the records `other` was given (a piece of the same file).
  void merge(statistics_builder&& other);
  // The figures, the spread's sums on the runtime's threads (the same
  // figures whatever their number); on this thread alone.
  [[nodiscard]] cascade_statistics result(const runtime& run) const;
  [[nodiscard]] cascade_statistics result() const;

 private:
  static constexpr std::int64_t dense_sizes = 1024;  // sizes 0..dense_sizes-1 counted in an array
  struct type_counts {
    std::int64_t clusters = 0;
    std::int64_t defects = 0;
    std::int64_t largest = 0;
    std::vector<std::int64_t> small;             // by size, below dense_sizes
    std::map<std::int64_t, std::int64_t> other;  // the other sizes
  };
  type_counts& counts_of(std::int64_t type);

  cascade_statistics header_;
  std::int64_t records_ = 0;
  std::map<std::int64_t, type_counts> types_;
  std::int64_t last_type_ = 0;
  type_counts* last_ = nullptr;  // types_[last_type_], the type records mostly repeat
  // The positions and counts of the records of size 1 or more, for the
  // variances (16 bytes each: the spread takes two passes over them), in
  // blocks that pieces hand on whole, without a copy.
  static constexpr std::size_t block_records = 8192;
  struct weighted {
    std::array<std::uint16_t, 3> pos;
    std::int64_t weight;
    auto operator<=>(const weighted&) const = default;
  };
  std::vector<std::vector<weighted>> blocks_;
  axis_units unit_ = same_units(3.17);
};

// The statistics of the first defect_count records of `state`.
cascade_statistics statistics_of(const run_state& state);

// One file's statistics, named as the user named the file.
struct named_statistics {
  std::string file;
  cascade_statistics stats;
};

// The aligned table of one file: a header line with its records, counts,
// start time and box, then one line per type.
std::string statistics_table(const named_statistics& entry);

// A JSON array with one object per file, keys "file", "records", "ntypes",
// "nparameters", "start_time", "box", "types" (by type, as a decimal
// string: "clusters", "defects", "largest", "sizes" by size).
std::string statistics_json(const std::vector<named_statistics>& entries);

// CSV with a header line and one row per file, type and size.
std::string statistics_csv(const std::vector<named_statistics>& entries);

enum class statistics_form { table, json, csv };

// The statistics of the cascade file at `path`: a large regular file read
// in pieces on the runtime's threads, any other read whole as a stream;
// only the records' positions are kept, for the variances, which are in
// `unit` where it is given (else the unit the file notes, else 3.17).
// Header values as the file gives them.
result<cascade_statistics> file_statistics(const std::string& path, const runtime& run,
                                           const std::optional<axis_units>& unit = std::nullopt);

// The entry over many files: their statistics merged, and how many.
struct total_statistics {
  std::int64_t files = 0;
  cascade_statistics stats;
};

// The table, JSON and CSV forms of a total: a "total: N files, R records"
// line with the type table; a JSON object with "file": null and "files": N
// (for an array of its own or after the files'); CSV rows with an empty
// file field.
std::string total_table(const total_statistics& total);
std::string total_json_entry(const total_statistics& total);
std::string total_csv(const total_statistics& total);

struct statistics_options {
  statistics_form form = statistics_form::table;
  bool total = false;       // one more entry over every file read
  bool total_only = false;  // only that entry
  // The lattice unit of the variances; none: each file's own (file_statistics).
  std::optional<axis_units> lattice_unit;
  // Groups of files, each named by the first group of this regular
  // expression (ECMAScript) searched in its path: each file's entry names
  // its group, and each group's summaries come after the files (JSON and
  // the table only).
  std::optional<std::string> group_by;
  // When given, counts the files done and their bytes (for a progress display).
  std::atomic<std::size_t>* files_done = nullptr;
  std::atomic<std::int64_t>* bytes_done = nullptr;
};

// What cascade-stats prints for `files`, handed to emit(out, err) as each
// file is read, in their order: standard output, and standard error (a
// rejected file's messages: on standard output with the table, on standard
// error otherwise, which keeps JSON and CSV parseable). Memory does not
// grow with the files' sizes. The exit status: 1 when any file was rejected
// or could not be opened. Files (and the pieces of large ones) are read on
// the runtime's threads.
int write_statistics(const std::vector<std::string>& files, const statistics_options& options,
                     const runtime& run,
                     const std::function<void(std::string_view out, std::string_view err)>& emit);

// The same, gathered.
struct statistics_report {
  std::string out;
  std::string err;
  int status = 0;
};
statistics_report report_statistics(const std::vector<std::string>& files, const statistics_options& options,
                                    const runtime& run);

}  // namespace cascade
