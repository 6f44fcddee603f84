"""docs/import.md's LAMMPS recipe run as it stands: a real displacement
cascade in Debian's LAMMPS (bcc Fe, the Mendelev potential, 2,000 atoms, a
185 eV primary knock-on atom), then cascade-import's Wigner-Seitz analysis
of its snapshots against the perfect crystal LAMMPS wrote. In every frame
the defects are a NumPy/SciPy nearest-site model's, and vacancies less
interstitials are sites less atoms. The recipe of LAMMPS's own analysis
(compute voronoi/atom occupation) gives, imported, the same defects. Exits 77 (skipped) where LAMMPS or its
potential is absent.

usage: lammps_cascade_test.py BIN_DIR DOC"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
from scipy.spatial import cKDTree

import cascade_tools

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from recipes import recipes  # noqa: E402

POTENTIAL = pathlib.Path("/usr/share/lammps/potentials/Fe_mm.eam.fs")
A = 2.855324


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
    if shutil.which("lmp") is None or not POTENTIAL.exists():
        print("LAMMPS or its Fe potential is absent: skipped")
        return 77
    tools = pathlib.Path(sys.argv[1]).resolve()
    found_recipes = recipes(pathlib.Path(sys.argv[2]))
    assert set(found_recipes) == {"cascade", "voronoi"}, f"recipes in {sys.argv[2]}: {sorted(found_recipes)}"
    work = pathlib.Path(tempfile.mkdtemp())
    try:
        environment = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}")
        for name in ("cascade", "voronoi"):
            subprocess.run(["bash", "-euo", "pipefail", "-c", found_recipes[name]], cwd=work, env=environment,
                           check=True)
        # The velocity is in Angstrom per ps (units box): LAMMPS's own energy of the PKA.
        energy = float((work / "pka.txt").read_text().split()[-2])
        assert 150 < energy < 250, f"the primary knock-on atom has {energy} eV"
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
            got = cascade_tools.read(work / f"cascade-{k:03d}.txt")
            found = sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist()))
            assert found == expected, f"frame {k}: {len(found)} defects, the model {len(expected)}"
            vacancies, interstitials = (got.types == 1).sum(), (got.types == 2).sum()
            assert vacancies - interstitials == len(sites) - len(atoms), f"frame {k}"
            damaged += len(found) > 0
            # LAMMPS's cells are the nearest-site regions: the same defects,
            # a crowded site's interstitials one record of their count.
            theirs = cascade_tools.read(work / f"voronoi-{k:03d}.txt")
            counted = sorted((tuple(p), int(t)) for p, t, n in zip(theirs.positions.tolist(), theirs.types.tolist(),
                                                                   theirs.params[:, 1].tolist()) for _ in range(int(n)))
            assert counted == expected, f"frame {k}: LAMMPS's analysis {len(counted)}, the model {len(expected)}"
        assert damaged >= 3, "the cascade displaced too few atoms to test anything"
        print(f"{k + 1} frames, the last with {len(found)} defects: as the model finds them")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
