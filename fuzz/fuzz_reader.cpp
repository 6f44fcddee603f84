// The cascade reader on arbitrary bytes, read whole and in small pieces,
// then the configuration writer on every accepted input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>

#include "support/trickle_source.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cascade::read_outcome whole = cascade::read_cascade(text);
  // The piece size is 1 to 7, taken from the middle byte so that the input itself varies it: a
  // byte of 20 gives 1 + 20 % 7 = 7. Empty input has no such byte and uses 1.
  test_support::trickle_source source(std::string(text), 1 + (size == 0 ? 0 : data[size / 2] % 7));
  const cascade::read_outcome pieces = cascade::read_cascade(source);

  // Must come first: once both reads agree, testing whole alone decides whether either result may
  // be dereferenced.
  check(whole.ok() == pieces.ok(), "streamed and in-memory reads agree on acceptance");
  if (!whole.ok()) {
    check(cascade::message(whole.error()).rfind("ERROR:", 0) == 0, "a rejection says ERROR:");
    check(cascade::message(whole.error()) == cascade::message(pieces.error()), "the same message either way");
    return 0;
  }
  check(whole->defect == pieces->defect, "the same records either way");
  check(whole->defect_count == static_cast<std::int32_t>(whole->defect.size()),
        "defect_count counts the list");

  const std::string out = cascade::config_text(*whole);
  check(out.rfind(" # hash symbol marks the end of comment lines \n\t", 0) == 0, "the header line");
  std::size_t breaks = 0;
  for (char c : out) breaks += c == '\n';
  // The last line has no break, so five header lines and n records give 4 + n: 2 records make 7
  // lines and 6 breaks.
  check(breaks == 4 + whole->defect.size(), "five header lines and one line per record");
  check(out.back() != '\n', "no line break after the last line");
  // The header's share, 7 tabs; each record adds 4 and one per parameter. Three records of 2
  // parameters make 7 + 3 * 6 = 25.
  std::size_t tabs_expected = 1 + 3 + 1 + 2;
  for (const auto& d : whole->defect) {
    check(d.n_params == whole->nparameters, "every record lists every parameter");
    tabs_expected += 4 + static_cast<std::size_t>(d.n_params);
  }
  std::size_t tabs = 0;
  for (char c : out) tabs += c == '\t';
  check(tabs == tabs_expected, "one tab before every field");
  return 0;
}
