"""cascade-import against the script a researcher would write with SciPy
(the dump read with pandas, cKDTree(boxsize=...) pairs within the cutoff,
connected_components, the records written with NumPy), on the same LAMMPS
dump of realistic clustering: half the defects alone, the rest in compact
clusters of 2 to 2,000 (a power law), cutoff 2 lattice units. Both give the
same clusters (checked: their number and their sizes). Also the peak memory
of cascade-import per defect. Each is timed as the best of a few runs, the
outputs written to the same folder (cascade-import syncs its output to the
disk before it moves it into place; the script does not).

    /usr/bin/python3 bench/import_bench.py build/cascade-import [DEFECTS ...]
"""
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy

A = 3.17



def records_start(path):
    """The line a cascade file's records begin on: after its comment zone's
    "#" and its header line."""
    with open(path) as f:
        for k, line in enumerate(f):
            if line.strip() == "#":
                return k + 2
    raise ValueError(f"{path}: no comment zone")

def make_dump(path, defects, seed=1):
    if path.exists():
        return
    rng = numpy.random.default_rng(seed)
    side = int(round((defects * 40) ** (1 / 3)))  # about 1 defect in 40 sites
    chunks, types, left = [], [], defects
    alone = defects // 2
    chunks.append(rng.integers(0, side, (alone, 3)))
    types.append(rng.integers(1, 3, alone))
    left -= alone
    while left > 0:
        size = min(left, int(min(2000, 2 * (1 - rng.random()) ** (-1 / 1.2))))
        reach = max(1, int(round((2 * size) ** (1 / 3))))
        centre = rng.integers(0, side, 3)
        chunks.append((centre + rng.integers(0, reach, (size, 3))) % side)
        types.append(numpy.full(size, rng.integers(1, 3)))
        left -= size
    pos = numpy.concatenate(chunks)
    typ = numpy.concatenate(types)
    with open(path, "w") as out:
        out.write(f"ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n{len(pos)}\nITEM: BOX BOUNDS pp pp pp\n")
        out.write(f"0 {side * A}\n0 {side * A}\n0 {side * A}\nITEM: ATOMS id type x y z\n")
        ids = numpy.arange(1, len(pos) + 1)
        numpy.savetxt(out, numpy.column_stack([ids, typ, pos * A]), fmt=["%d", "%d", "%.6f", "%.6f", "%.6f"])


def scipy_import(dump, out, cutoff):
    import pandas

    with open(dump) as f:
        head = [next(f) for _ in range(9)]
    side = round(float(head[5].split()[1]) / A)
    atoms = pandas.read_csv(dump, sep=" ", skiprows=9, header=None, names=["id", "type", "x", "y", "z"])
    return cluster_and_write(atoms, side, out, cutoff)


def cluster_and_write(atoms, side, out, cutoff):
    """The script's clustering of what pandas read, and its output."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    from scipy.spatial import cKDTree

    pos = numpy.floor(atoms[["x", "y", "z"]].to_numpy() / A + 0.5).astype(numpy.int64) % side
    types = atoms["type"].to_numpy()
    labels = numpy.empty(len(pos), numpy.int64)
    base = 0
    for t in numpy.unique(types):
        members = numpy.flatnonzero(types == t)
        tree = cKDTree(pos[members], boxsize=side)
        pairs = tree.query_pairs(cutoff, output_type="ndarray")
        graph = coo_matrix((numpy.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(members),) * 2)
        count, comp = connected_components(graph, directed=False)
        labels[members] = comp + base
        base += count
    sizes = numpy.bincount(labels)
    _, first = numpy.unique(labels, return_index=True)
    records = numpy.column_stack([pos[first], numpy.full(len(first), 2), numpy.ones(len(first)),
                                  types[first], numpy.full(len(first), 2), sizes[labels[first]]])
    with open(out, "w") as f:
        f.write(f"scipy\n#\n0 {side} {side} {side} 2 2\n")
        numpy.savetxt(f, records, fmt="%d")
    return numpy.sort(sizes)


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "build/cascade-import"
    counts = [int(n) for n in sys.argv[2:]] or [1_000_000]
    root = pathlib.Path(tempfile.gettempdir()) / "cascade-import-bench"
    root.mkdir(exist_ok=True)
    for n in counts:
        dump = root / f"defects-{n}.dump"
        make_dump(dump, n)
        out = root / "tool.txt"
        runs = 3 if n <= 1_000_000 else 2  # the best of each, alike for both
        ours, peak_kib = float("inf"), 0
        for _ in range(runs):
            start = time.perf_counter()
            ran = subprocess.run(["/usr/bin/time", "-f", "%M", tool, "--cluster-cutoff", "2", str(dump), "-o",
                                  str(out)], check=True, capture_output=True, text=True)
            ours = min(ours, time.perf_counter() - start)
            peak_kib = max(peak_kib, int(ran.stderr.strip().splitlines()[-1]))
        theirs = float("inf")
        for _ in range(runs):
            start = time.perf_counter()
            theirs_sizes = scipy_import(dump, root / "scipy.txt", 2)
            theirs = min(theirs, time.perf_counter() - start)
        ours_sizes = numpy.sort(numpy.loadtxt(out, skiprows=records_start(out), usecols=7, dtype=numpy.int64, ndmin=1))
        same = numpy.array_equal(ours_sizes, theirs_sizes)
        print(f"{n:,} defects: cascade-import {ours * 1e3:.0f} ms, peak {peak_kib * 1024 / n:.0f} bytes/defect; "
              f"SciPy script {theirs * 1e3:.0f} ms ({theirs / ours:.1f}x); {len(ours_sizes):,} clusters, "
              f"same clusters: {same}")


if __name__ == "__main__":
    sys.exit(main())
