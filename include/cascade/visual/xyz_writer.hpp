// Writer of multi-frame XYZ files: one frame per call, each cluster drawn as
// its point cloud, labelled with an element symbol by defect type
// (0 Cu, 1 W, 2 Fe, 3 Ag, 4 Au; other types X, the dummy atom).
//
// Frame: the atom count, "sim_time = TIME lattice constant = 3.17", one
// "SYMBOL X Y Z" line per point (lattice coordinates times 3.17, in "%g"),
// then "H 0.0 0.0 0.0" lines up to the atom count.
#pragma once

#include <cstdint>
#include <string_view>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

// The symbol of a defect type in plain XYZ.
std::string_view element_symbol(std::int64_t type) noexcept;

// The species of a defect type in extended XYZ: the same symbols for types
// 0 to 4, and for every other type an element symbol (ASE reads only
// those) other than X, the placeholders', and H: 5, 6, ... are He, Li, ...
// and -1, -2, ... are Og, Ts, ...; distinct for types -56 to 60.
std::string_view extxyz_species(std::int64_t type) noexcept;

// Writes one frame of `state` with `atom_count` atom lines (at least its
// points; placeholders fill the rest). Fails, having written nothing, when
// the frame holds more points than a count can say.
[[nodiscard]] status write_xyz_frame(const run_state& state, double sim_time, std::int32_t atom_count,
                                     block_writer& out);

}  // namespace cascade
