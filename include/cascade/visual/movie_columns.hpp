// The per-particle columns of cascade-movie's extended XYZ and LAMMPS
// frames, as the movie writers write them and cascade-import reads them
// back. Each particle carries its cluster (the record number it draws, from
// 1), type, size, capture radius and a transparency; the frames are padded
// to one atom count with placeholders, of cluster 0, fully transparent at
// the box centre, which hold no defect.
#pragma once

#include <cstdint>
#include <string_view>

namespace cascade::movie_columns {

constexpr std::string_view cluster = "cluster";
constexpr std::string_view transparency = "transparency";
// A movie's file has both columns: a cluster column alone is someone else's.
constexpr std::int64_t placeholder_cluster = 0;

constexpr std::string_view extxyz_properties =
    "Properties=species:S:1:pos:R:3:cluster:I:1:type:I:1:size:I:1:radius:R:1:transparency:R:1";

// LAMMPS types are 1 and up: defect type t is LAMMPS type t + 2, and
// LAMMPS type 1 is the placeholders'.
constexpr std::string_view lammps_atoms = "id type x y z cluster size radius transparency";
constexpr std::int64_t lammps_type_offset = 2;
constexpr std::int64_t lammps_placeholder_type = 1;

}  // namespace cascade::movie_columns
