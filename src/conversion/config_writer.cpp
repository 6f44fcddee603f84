#include "conversion/config_writer.hpp"

#include <cstdio>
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

  const auto count = static_cast<std::size_t>(state.defect_count > 0 ? state.defect_count : 0);
  for (std::size_t i = 0; i < count && i < state.defect.size(); ++i) {
    const defect_class& d = state.defect[i];
    out.room();
    out.put("\n\t");
    out.put_int(d.pos[0]);
    out.put('\t');
    out.put_int(d.pos[1]);
    out.put('\t');
    out.put_int(d.pos[2]);
    out.put('\t');
    out.put_int(d.n_params);
    // n_params may exceed what a hand-built record holds; never read past it.
    const std::uint32_t n = std::min<std::uint32_t>(
        d.n_params > 0 ? static_cast<std::uint32_t>(d.n_params) : 0,
        std::min(d.params.size(), d.param_ids.size()));
    for (std::uint32_t j = 0; j < n; ++j) {
      out.room();
      out.put('\t');
      out.put_int(d.param_ids[j]);
      out.put(' ');
      out.put(' ');
      out.put_g(d.params[j]);
    }
  }
}

std::string config_text(const run_state& state) {
  string_sink sink;
  block_writer out(sink);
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
