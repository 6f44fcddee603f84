// Clusters of defects: defects of one type whose periodic distance (between
// their lattice coordinates, minimum image, each axis's steps `step` long)
// is at most the cutoff belong to one cluster, transitively. Each cluster
// becomes one record: its type, its size (the sum of its members'), and
// its position, the member nearest the cluster's centre, the unweighted
// mean of its members unwrapped across the periodic boundaries along the
// links that joined them. With steps of one length, nearest is exact, in
// integers: the member p that minimises |n p - sum of the members|^2 for n
// members; ties go to the first in input order. With steps that differ
// (hcp's), distances are measured in doubles, each axis's difference times
// its step, and a pair within the cutoff to a relative 1e-9 is near: a
// cutoff equal to a neighbour distance takes the neighbours, whatever the
// rounding.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>

namespace cascade {

struct defect_set {
  std::span<const std::array<std::uint16_t, 3>> pos;  // each inside the box
  std::span<const std::int32_t> type;
  std::span<const std::int64_t> size;  // may be empty: 1 each
  std::array<std::int32_t, 3> box{0, 0, 0};
  // The length of a step along each axis, in the cutoff's units: 1 each
  // for a cutoff in lattice units, the lattice unit (Angstrom) for one in
  // Angstrom.
  std::array<double, 3> step{1, 1, 1};
};

struct cluster_record {
  std::array<std::uint16_t, 3> pos{};
  std::int32_t type = 0;
  std::int64_t size = 0;
  std::int64_t first = 0;  // its first member, by input index
};

// The clusters found, in the order of each cluster's first member; record
// k may be read on any thread. It reads the positions and types of the
// defects it was found in, which must outlive it.
class cluster_table {
 public:
  // A cluster: its record is that of defect `centre` (input index), with
  // the first member `first` and the size `total`.
  struct entry {
    std::uint32_t centre = 0, first = 0;
    std::int64_t total = 0;
  };

  cluster_table(const defect_set& defects, big_array<entry> clusters) noexcept
      : pos_(defects.pos), type_(defects.type), clusters_(std::move(clusters)) {}

  [[nodiscard]] std::size_t size() const noexcept { return clusters_.size(); }
  [[nodiscard]] cluster_record operator[](std::size_t k) const noexcept {
    const entry& e = clusters_[k];
    return cluster_record{.pos = pos_[e.centre], .type = type_[e.centre], .size = e.total, .first = e.first};
  }

 private:
  std::span<const std::array<std::uint16_t, 3>> pos_;
  std::span<const std::int32_t> type_;
  big_array<entry> clusters_;
};

// Finds the clusters of `defects` for `cutoff` (in the steps' units, less
// than half the box's shortest side) on the runtime's threads; the same
// whatever their number. `labels`, when given, gets each defect's cluster
// number (from 0, in the table's order). Linear in the number of defects: a
// grid of cells at least the cutoff wide, and a union-find that keeps each
// defect's offset from its cluster's root, so that a cluster that links to
// itself across the box (it would wrap onto itself: no centre) is told
// exactly and refused.
result<cluster_table> find_clusters(const defect_set& defects, double cutoff, const runtime& run,
                                    std::vector<std::int32_t>* labels = nullptr);

// Records handed on in order, a batch at a time.
using record_batch = std::span<const cluster_record>;

// find_clusters, its records handed to `on_records` in order, in batches.
status for_each_cluster(const defect_set& defects, double cutoff, const runtime& run,
                        const std::function<void(record_batch)>& on_records,
                        std::vector<std::int32_t>* labels = nullptr);

}  // namespace cascade
