/*
 * Reads a whole cascade file into memory, one plain_record per defect, and then writes it back to
 * the same path in the converted layout. Every check that rejects the file comes before the output
 * is opened, so a rejected file keeps its contents.
 */
#include "baseline_convert.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <vector>

namespace cascade_bench {

namespace {

struct plain_record {
  std::int16_t spare_tag = 0;
  std::vector<float> params;
  std::vector<std::int16_t> param_ids;
  std::vector<std::int16_t> spare_list_a;
  std::int16_t n_params = 0;
  std::int16_t n_types = 0;
  // Unsigned, as coordinates run up to 65535.
  std::array<std::uint16_t, 3> pos{0, 0, 0};
  std::int16_t record_no = -1;
  std::int16_t spare_link_a = -1;
  std::vector<std::int16_t> spare_list_b;
  std::int16_t spare_link_b = -1;
  std::int16_t spare_tail = 0;
};

}  // namespace

bool baseline_convert(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // Drops lines up to and including the first that contains '#'; the numbers start on the line
  // after it.
  while (std::getline(in, line) && line.find('#') == std::string::npos) {
  }
  double start_time = 0;
  int box[3] = {0, 0, 0};
  int ntypes = 0, npara = 0;
  in >> start_time >> box[0] >> box[1] >> box[2] >> ntypes >> npara;
  if (ntypes > npara) return false;
  // The largest type accepted: 3 ntypes give 4, 4 give 5, 5 give 3 * 4 - 1 = 11, and 6 give 23.
  const int max_type = ntypes <= 4 ? ntypes + 1 : 3 * (1 << (ntypes - 3)) - 1;
  std::vector<plain_record> defects;
  std::vector<int> numbers;
  std::vector<float> values;
  for (;;) {
    unsigned short x = 0, y = 0, z = 0;
    // At the end of the input the extraction fails before it touches count, and the -1 left here
    // ends the loop.
    int count = -1;
    in >> x >> y >> z >> count;
    if (count == -1) break;
    numbers.resize(count);
    values.resize(count);
    for (int i = 0; i < count; ++i) {
      in >> numbers[i] >> values[i];
      // The first value of a record is its type, already read when i is 0.
      if (values[0] > static_cast<float>(max_type) || numbers[i] > npara) return false;
    }
    plain_record& d = defects.emplace_back();
    d.record_no = static_cast<std::int16_t>(defects.size());
    d.pos = {x, y, z};
    d.params.resize(npara, 0.0f);
    for (int k = 1; k <= npara; ++k) d.param_ids.push_back(static_cast<std::int16_t>(k));
    // Numbers in the file count from 1. With npara 4, the pairs "1 2" and "3 5.5" give 2, 0, 5.5,
    // 0; a repeated number keeps its last value.
    for (int i = 0; i < count; ++i) d.params[numbers[i] - 1] = values[i];
    d.n_types = static_cast<std::int16_t>(ntypes);
    d.n_params = static_cast<std::int16_t>(npara);
  }
  in.close();

  std::ofstream out(path, std::ios::trunc);
  out << " # hash symbol marks the end of comment lines " << std::endl;
  out << '\t' << start_time << std::endl;
  out << '\t' << double(box[0]) << '\t' << double(box[1]) << '\t' << double(box[2]) << std::endl;
  out << '\t' << defects.size() << std::endl;
  out << '\t' << ntypes << '\t' << npara;
  for (const auto& d : defects) {
    // The line break comes before each record, so none follows the last one.
    out << std::endl << '\t' << d.pos[0] << '\t' << d.pos[1] << '\t' << d.pos[2] << '\t' << d.n_params;
    for (int j = 0; j < d.n_params; ++j) out << '\t' << d.param_ids[j] << "  " << double(d.params[j]);
  }
  out.flush();
  return true;
}

}  // namespace cascade_bench
