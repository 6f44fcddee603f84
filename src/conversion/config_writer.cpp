#include "conversion/config_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <string_view>

#include "conversion/file_replace.hpp"

namespace cascade {

void write_config(const run_state& state, block_writer& out) {
  out.room();
  out.put(" # hash symbol marks the end of comment lines \n");
  out.put('\t');
  out.put_g(state.start_time);
  out.put("\n\t");
  out.put_g(state.sx);
  out.put('\t');
  out.put_g(state.sy);
  out.put('\t');
  out.put_g(state.sz);
  out.put("\n\t");
  out.put_int(state.defect_count);
  out.put("\n\t");
  out.put_int(state.ntypes);
  out.put('\t');
  out.put_int(state.nparameters);

  // The "\tID  " before each value: the same for every record that numbers
  // its parameters 1, 2, ..., so made once. Eight bytes fit any 16-bit id.
  struct prefix {
    char text[8];
    std::uint8_t size;
  };
  std::vector<prefix> prefixes(static_cast<std::size_t>(std::max(state.nparameters, 0)));
  for (std::size_t k = 0; k < prefixes.size(); ++k) {
    char* end = put_chars(prefixes[k].text, "\t");
    end = format_int(end, static_cast<std::int64_t>(k + 1));
    end = put_chars(end, "  ");
    prefixes[k].size = static_cast<std::uint8_t>(end - prefixes[k].text);
  }

  const auto count = static_cast<std::size_t>(state.defect_count > 0 ? state.defect_count : 0);
  for (std::size_t i = 0; i < count && i < state.defect.size(); ++i) {
    const defect_class& d = state.defect[i];
    char* p = out.reserve();
    p = put_chars(p, "\n\t");
    p = format_int(p, d.pos[0]);
    *p++ = '\t';
    p = format_int(p, d.pos[1]);
    *p++ = '\t';
    p = format_int(p, d.pos[2]);
    *p++ = '\t';
    p = format_int(p, d.n_params);
    // n_params may exceed what a hand-built record holds; never read past it.
    const std::uint32_t n = std::min<std::uint32_t>(
        d.n_params > 0 ? static_cast<std::uint32_t>(d.n_params) : 0,
        std::min(d.params.size(), d.param_ids.size()));
    const float* values = d.params.data();
    const std::int16_t* ids = d.param_ids.data();
    for (std::uint32_t j = 0; j < n; ++j) {
      if ((j & 7) == 7) {  // eight pairs stay well inside the slack
        out.commit(p);
        p = out.reserve();
      }
      if (j < prefixes.size() && ids[j] == static_cast<std::int16_t>(j + 1)) {
        std::memcpy(p, prefixes[j].text, sizeof prefixes[j].text);
        p += prefixes[j].size;
      } else {
        *p++ = '\t';
        p = format_int(p, ids[j]);
        p = put_chars(p, "  ");
      }
      p = format_g(p, values[j]);
    }
    out.commit(p);
  }
}

std::string config_text(const run_state& state) {
  string_sink sink;
  block_writer out(sink, std::size_t{64} << 10);  // memory to memory: small blocks do
  write_config(state, out);
  out.flush();
  return std::move(sink.text);
}

void save_config(std::string path) {
  const std::string notice = "creating configuration input file format = " + path + "\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);

  const auto error = replace_file(path, run.source, [](block_writer& out) {
    write_config(run, out);
  });
  if (error) {
    const std::string text = *error + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
}

}  // namespace cascade
