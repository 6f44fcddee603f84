#include <cascade/import/frame_cascade.hpp>

#include <algorithm>
#include <array>
#include <string>

#include <cascade/base/parallel.hpp>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>

namespace cascade {

namespace {

// Sizes up to 2^24 are whole numbers a float holds exactly.
constexpr std::int64_t exact_float_count = std::int64_t{1} << 24;

// A comment line the format holds: control characters and bytes that are
// not UTF-8 escaped, and '#', which would end the comments, written \x23.
std::string comment_line(std::string_view text) {
  std::string shown = shown_bytes(text);
  std::string line;
  for (const char c : shown) {
    if (c == '#') {
      line += "\\x23";
    } else {
      line += c;
    }
  }
  return line;
}

error frame_error(const defect_frame& frame, std::string what) {
  error e =
      make_error(error_kind::rejected, frame.file, "frame " + std::to_string(frame.index) + ": " + what);
  e.line = frame.line;
  return e;
}

}  // namespace

result<cascade_header> frame_header(const defect_frame& frame, const frame_cascade_options& options) {
  cascade_header header;
  header.comment.push_back(comment_line("imported by cascade-import from " + frame.file + ", frame " +
                                        std::to_string(frame.index)));
  for (const std::string& line : options.comment) header.comment.push_back(comment_line(line));
  header.start_time = frame.time ? *frame.time : options.start_time.value_or(0.0);
  header.box = frame.box;
  std::int64_t largest = 1;
  std::size_t largest_at = 0;
  for (std::size_t i = 0; i < frame.type.size(); ++i) {
    if (frame.type[i] > largest) {
      largest = frame.type[i];
      largest_at = i;
    }
  }
  if (options.ntypes) {
    header.ntypes = *options.ntypes;
    const std::optional<std::int64_t> allowed = max_allowed_type(header.ntypes);
    if (!allowed) return frame_error(frame, "--ntypes must be 0 to 64");
    for (std::size_t i = 0; i < frame.type.size(); ++i) {
      if (frame.type[i] > *allowed) {
        return frame_error(frame, "defect " + std::to_string(i + 1) + " has type " +
                                      std::to_string(frame.type[i]) + ", larger than ntypes " +
                                      std::to_string(header.ntypes) + " allows (" + std::to_string(*allowed) +
                                      ")");
      }
    }
  } else {
    if (largest > 64) {
      return frame_error(frame, "defect " + std::to_string(largest_at + 1) + " has type " +
                                    std::to_string(largest) +
                                    ", more than 64 types: give --ntypes (types up to 3 * 2^(ntypes-3) - 1)");
    }
    header.ntypes = static_cast<std::int32_t>(largest);
  }
  header.nparameters = std::max(2, header.ntypes);
  if (std::string problem = cascade_header_problem(header); !problem.empty())
    return frame_error(frame, problem);
  return header;
}

status for_each_frame_record(const defect_frame& frame, const frame_cascade_options& options,
                             const std::function<void(record_batch)>& on_records) {
  bool too_large = false;
  std::int64_t too_large_first = 0;
  const auto checked = [&](record_batch records) {
    for (const cluster_record& r : records) {
      if (r.size > exact_float_count && !too_large) {
        too_large = true;
        too_large_first = r.first;
      }
    }
    on_records(records);
  };
  if (!options.cutoff) {
    // About sixteen batches (each starts its threads), of at least 2^16.
    const std::size_t batch = std::max<std::size_t>(std::size_t{1} << 16, frame.count() / 16 + 1);
    std::vector<cluster_record> records(std::min(batch, frame.count()));
    const unsigned jobs = std::max(options.jobs, 1u);
    for (std::size_t from = 0; from < frame.count(); from += batch) {
      const std::size_t count = std::min(batch, frame.count() - from);
      const std::size_t pieces = std::min<std::size_t>(jobs, (count + 4095) / 4096);
      parallel_for(pieces, jobs, [&](std::size_t piece) {
        for (std::size_t r = count * piece / pieces; r < count * (piece + 1) / pieces; ++r) {
          const std::size_t i = from + r;
          records[r] = cluster_record{.pos = frame.pos[i],
                                      .type = frame.type[i],
                                      .size = frame.size[i],
                                      .first = static_cast<std::int64_t>(i)};
        }
      });
      checked(record_batch(records.data(), count));
    }
  } else {
    const defect_set set{.pos = frame.pos, .type = frame.type, .size = frame.size, .box = frame.box};
    if (status found = for_each_cluster(set, *options.cutoff, options.jobs, checked); !found) {
      error e = std::move(found).error();
      return frame_error(frame, e.what);
    }
  }
  if (too_large) {
    return frame_error(frame,
                       "the record of defect " + std::to_string(too_large_first + 1) +
                           " has a size above 16777216, which its float parameter does not hold exactly");
  }
  return {};
}

status write_frame_cascade(const defect_frame& frame, const frame_cascade_options& options,
                           block_writer& out) {
  result<cascade_header> header = frame_header(frame, options);
  if (!header) return std::move(header).error();
  write_cascade_header(*header, out);
  const auto width = static_cast<std::size_t>(header->nparameters);
  const unsigned jobs = std::max(options.jobs, 1u);
  std::vector<std::string> texts(jobs);
  return for_each_frame_record(frame, options, [&](record_batch records) {
    // Slices of the batch formatted on the threads, written in order.
    const std::size_t slices = std::min<std::size_t>(jobs, (records.size() + 4095) / 4096);
    parallel_for(slices, jobs, [&](std::size_t s) {
      string_sink text;
      text.text.swap(texts[s]);
      text.text.clear();
      {
        block_writer slice(text, block_writer::memory_block);
        std::vector<float> params(width, 0.0F);
        for (std::size_t k = records.size() * s / slices; k < records.size() * (s + 1) / slices; ++k) {
          params[0] = static_cast<float>(records[k].type);
          params[1] = static_cast<float>(records[k].size);
          write_cascade_record(records[k].pos, params.data(), width, slice);
        }
        (void)slice.flush();
      }
      texts[s].swap(text.text);
    });
    for (std::size_t s = 0; s < slices; ++s) out.put_text(texts[s]);
  });
}

}  // namespace cascade
