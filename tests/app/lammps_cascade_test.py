"""A real displacement cascade in Debian's LAMMPS (bcc Fe, the Mendelev
potential, 2,000 atoms, a 200 eV primary knock-on atom, 0.1 ps or so), then
cascade-import's Wigner-Seitz analysis of its snapshots against the perfect
crystal LAMMPS wrote: in every frame the defects are a NumPy/SciPy
nearest-site model's, and vacancies less interstitials are sites less atoms.
Exits 77 (skipped) where LAMMPS or its potential is absent.

usage: lammps_cascade_test.py BIN_DIR"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
from scipy.spatial import cKDTree

import cascade_tools

POTENTIAL = pathlib.Path("/usr/share/lammps/potentials/Fe_mm.eam.fs")
A = 2.855324

SCRIPT = f"""
units metal
atom_style atomic
boundary p p p
lattice bcc {A}
region box block 0 10 0 10 0 10
create_box 1 box
create_atoms 1 box
mass 1 55.845
pair_style eam/fs
pair_coeff * * {POTENTIAL} Fe
write_data perfect.data
velocity all create 20 4928459 loop geom
group pka id 1055
velocity pka set 180 140 110
fix 1 all nve
fix 2 all dt/reset 1 1.0e-5 0.001 0.05 units box
dump d all custom 200 cascade.dump id type x y z
dump_modify d time yes
run 1200
"""


def dump_frames(path):
    """(positions, box) of each frame of a LAMMPS text dump of id type x y z."""
    lines = path.read_text().splitlines()
    k = 0
    while k < len(lines):
        count = int(lines[k + 5])
        box = numpy.array([float(lines[k + 7 + i].split()[1]) - float(lines[k + 7 + i].split()[0]) for i in range(3)])
        rows = numpy.array([line.split()[2:5] for line in lines[k + 11:k + 11 + count]], dtype=float)
        yield rows, box
        k += 11 + count


def main():
    lmp = shutil.which("lmp")
    if lmp is None or not POTENTIAL.exists():
        print("LAMMPS or its Fe potential is absent: skipped")
        return 77
    tools = pathlib.Path(sys.argv[1]).resolve()
    work = pathlib.Path(tempfile.mkdtemp())
    try:
        (work / "in.cascade").write_text(SCRIPT)
        subprocess.run([lmp, "-in", "in.cascade", "-log", "none", "-screen", "none"], cwd=work, check=True)
        subprocess.run([tools / "cascade-import", "cascade.dump", "--reference", "perfect.data", "--lattice", "bcc",
                        "--lattice-constant", str(A), "--defects", "defects.xyz", "-o", "cascade-%d.txt"],
                       cwd=work, check=True)
        atoms_section = (work / "perfect.data").read_text().split("Atoms # atomic")[1].split("Velocities")[0]
        rows = numpy.array([line.split()[:5] for line in atoms_section.splitlines() if line.strip()], dtype=float)
        sites = rows[numpy.argsort(rows[:, 0]), 2:5]
        unit = A / 2
        damaged = 0
        for k, (atoms, box) in enumerate(dump_frames(work / "cascade.dump")):
            _, nearest = cKDTree(numpy.mod(sites, box), boxsize=box).query(numpy.mod(atoms, box))
            occupancy = numpy.bincount(nearest, minlength=len(sites))
            where = numpy.mod(numpy.rint(sites / unit), numpy.rint(box / unit)).astype(int)
            expected = sorted([(tuple(where[s]), 1) for s in numpy.flatnonzero(occupancy == 0)] +
                              [(tuple(where[s]), 2) for s in numpy.flatnonzero(occupancy > 1)
                               for _ in range(occupancy[s] - 1)])
            got = cascade_tools.read(work / f"cascade-{k}.txt")
            found = sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist()))
            assert found == expected, f"frame {k}: {len(found)} defects, the model {len(expected)}"
            vacancies, interstitials = (got.types == 1).sum(), (got.types == 2).sum()
            assert vacancies - interstitials == len(sites) - len(atoms), f"frame {k}"
            damaged += len(found) > 0
        assert damaged >= 3, "the cascade displaced too few atoms to test anything"
        print(f"{k + 1} frames, the last with {len(found)} defects: as the model finds them")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
