"""cascade-import's Wigner-Seitz analysis against the script a researcher
would write with SciPy (pandas reads of the data file and the dump,
cKDTree(sites, boxsize=L).query(atoms), bincount, the defects written), on
a damaged bcc crystal of 2,000,000 atoms (some hundreds of vacancies and
interstitials, thermal noise). Both give the same defects (checked: the
same sites, vacancies and interstitials). Also the peak memory of
cascade-import per atom, with the reference file and with the generated
lattice (which needs no search), and by species (of the one species the
file names) against the plain mode. Each is timed as the best of a few
runs.

    /usr/bin/python3 bench/wigner_seitz_bench.py build/cascade-import [CELLS]
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy

A = 2.855324
BASIS = numpy.array([[0, 0, 0], [0.5, 0.5, 0.5]])


def perfect_sites(cells):
    grid = numpy.stack(numpy.meshgrid(*[numpy.arange(cells)] * 3, indexing="ij"), -1).reshape(-1, 3)
    return ((grid[:, None, :] + BASIS[None, :, :]).reshape(-1, 3) * A).astype(numpy.float64)


def make_files(root, cells, seed=1):
    data, dump = root / f"perfect-{cells}.data", root / f"crystal-{cells}.dump"
    if data.exists() and dump.exists():
        return data, dump
    sites = perfect_sites(cells)
    side = cells * A
    with open(data, "w") as out:
        out.write(f"bench crystal\n\n{len(sites)} atoms\n1 atom types\n\n")
        for axis in "xyz":
            out.write(f"0 {side!r} {axis}lo {axis}hi\n")
        out.write("\nMasses\n\n1 55.845\n\nAtoms # atomic\n\n")
        ids = numpy.arange(1, len(sites) + 1)
        numpy.savetxt(out, numpy.column_stack([ids, numpy.ones(len(sites)), sites]),
                      fmt=["%d", "%d", "%.6f", "%.6f", "%.6f"])
    rng = numpy.random.default_rng(seed)
    atoms = numpy.delete(sites, rng.choice(len(sites), 400, replace=False), axis=0)
    atoms = atoms + rng.normal(0, 0.1, atoms.shape)
    extra = sites[rng.choice(len(sites), 400, replace=False)] + rng.uniform(-0.6, 0.6, (400, 3))
    atoms = numpy.mod(numpy.concatenate([atoms, extra]), side)
    with open(dump, "w") as out:
        out.write(f"ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n{len(atoms)}\nITEM: BOX BOUNDS pp pp pp\n")
        out.write(f"0 {side!r}\n0 {side!r}\n0 {side!r}\nITEM: ATOMS id type x y z\n")
        ids = numpy.arange(1, len(atoms) + 1)
        numpy.savetxt(out, numpy.column_stack([ids, numpy.ones(len(atoms)), atoms]),
                      fmt=["%d", "%d", "%.6f", "%.6f", "%.6f"])
    return data, dump


def scipy_script(data, dump, out):
    import pandas
    from scipy.spatial import cKDTree

    with open(data) as f:
        head = f.read(4096).splitlines()
    count = int(next(line for line in head if line.endswith(" atoms")).split()[0])
    start = next(k for k, line in enumerate(head) if line.startswith("Atoms")) + 2
    sites = pandas.read_csv(data, sep=" ", skiprows=start, nrows=count, header=None,
                            names=["id", "type", "x", "y", "z"]).sort_values("id")[["x", "y", "z"]].to_numpy()
    with open(dump) as f:
        lines = [next(f) for _ in range(9)]
    box = numpy.array([float(lines[5 + k].split()[1]) for k in range(3)])
    atoms = pandas.read_csv(dump, sep=" ", skiprows=9, header=None, names=["id", "type", "x", "y", "z"])
    _, nearest = cKDTree(numpy.mod(sites, box), boxsize=box).query(numpy.mod(atoms[["x", "y", "z"]].to_numpy(), box))
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    unit = A / 2
    where = numpy.mod(numpy.rint(sites / unit), numpy.rint(box / unit)).astype(numpy.int64)
    vacancies = numpy.flatnonzero(occupancy == 0)
    crowded = numpy.flatnonzero(occupancy > 1)
    interstitials = numpy.repeat(crowded, occupancy[crowded] - 1)
    rows = numpy.concatenate([numpy.column_stack([where[vacancies], numpy.full(len(vacancies), 1)]),
                              numpy.column_stack([where[interstitials], numpy.full(len(interstitials), 2)])])
    with open(out, "w") as f:
        f.write(f"scipy\n#\n0 {int(box[0] / unit)} {int(box[1] / unit)} {int(box[2] / unit)} 2 2\n")
        numpy.savetxt(f, numpy.column_stack([rows[:, :3], numpy.full(len(rows), 2), numpy.ones(len(rows)), rows[:, 3],
                                             numpy.full(len(rows), 2), numpy.ones(len(rows))]), fmt="%d")
    return sorted(map(tuple, rows.tolist()))


def records_of(path):
    """(x, y, z, type) of each record of a cascade file of two parameters."""
    lines = pathlib.Path(path).read_text().splitlines()
    first = next(k for k, line in enumerate(lines) if "#" in line) + 2
    values = numpy.array([line.split() for line in lines[first:]], dtype=numpy.int64).reshape(-1, 8)
    return sorted(map(tuple, numpy.column_stack([values[:, :3], values[:, 5]]).tolist()))


def best(runs, run):
    elapsed = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = run()
        elapsed = min(elapsed, time.perf_counter() - start)
    return elapsed, result


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "build/cascade-import"
    cells = int(sys.argv[2]) if len(sys.argv) > 2 else 100  # 2 x 100^3 = 2,000,000 atoms
    root = pathlib.Path(tempfile.gettempdir()) / "cascade-ws-bench"
    root.mkdir(exist_ok=True)
    data, dump = make_files(root, cells)
    with open(dump) as f:
        atoms = int([next(f) for _ in range(4)][3])
    lattice = ["--lattice", "bcc", "--lattice-constant", str(A)]
    figures = {}
    # By species, of one species (the LAMMPS type 1): the same defects, named V_1 and I_1.
    by_species = ["--reference", str(data), "--by-species", "--type-map", "V_1=1,I_1=2"]
    for name, reference in (("--reference", ["--reference", str(data)]), ("--reference-lattice", ["--reference-lattice"]),
                            ("--by-species", by_species)):
        out = root / "tool.txt"
        peak = [0]

        def run():
            ran = subprocess.run(["/usr/bin/time", "-f", "%M", tool, str(dump), *reference, *lattice, "-o", str(out)],
                                 check=True, capture_output=True, text=True)
            peak[0] = max(peak[0], int(ran.stderr.strip().splitlines()[-1]))

        elapsed, _ = best(3, run)
        figures[name] = (elapsed, peak[0] * 1024 / atoms, records_of(out))
    theirs, expected = best(3, lambda: scipy_script(data, dump, root / "scipy.txt"))
    for name, (elapsed, per_atom, records) in figures.items():
        print(f"{atoms:,} atoms, cascade-import {name}: {elapsed * 1e3:.0f} ms, peak {per_atom:.0f} bytes/atom; "
              f"SciPy script {theirs * 1e3:.0f} ms ({theirs / elapsed:.1f}x); {len(records)} defects, "
              f"the same defects: {records == expected}")
    plain, species = figures["--reference"][0], figures["--by-species"][0]
    print(f"--by-species / --reference: {species / plain:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
