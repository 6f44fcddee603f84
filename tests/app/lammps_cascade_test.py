"""docs/import.md's LAMMPS recipe run as it stands: a real displacement
cascade in Debian's LAMMPS (bcc Fe, the Mendelev potential, 2,000 atoms, a
185 eV primary knock-on atom), then cascade-import's Wigner-Seitz analysis
of its snapshots against the perfect crystal LAMMPS wrote. In every frame
the defects are a NumPy/SciPy nearest-site model's, and vacancies less
interstitials are sites less atoms. The recipe of LAMMPS's own analysis
(compute voronoi/atom occupation) gives, imported, the same defects. A
cascade in a crystal equilibrated at 300 K under NPT, whose box is larger
than the 0 K reference's, gives the model's defects with the sites mapped
onto each frame's box. A cascade in hcp Zr, in LAMMPS's orthohexagonal
cell and a lattice unit per axis, gives the model's defects against its
data file and against the generated lattice, clustered within a distance
in Angstrom as the model clusters them, and its movie reads back to its
records. A cascade in a random fcc Cu-Ni alloy, imported --by-species,
gives the model's vacancies, interstitials and antisites by species.
Exits 77 (skipped) where LAMMPS or its potential is absent.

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


def dump_frames(path, with_lo=False):
    """(positions, box) of each frame of a LAMMPS text dump of id type x y z;
    (positions, lo, box) `with_lo`."""
    lines = path.read_text().splitlines()
    k = 0
    while k < len(lines):
        count = int(lines[k + 5])
        bounds = numpy.array([lines[k + 7 + i].split()[:2] for i in range(3)], dtype=float)
        rows = numpy.array([line.split()[2:5] for line in lines[k + 11:k + 11 + count]], dtype=float)
        yield (rows, bounds[:, 0], bounds[:, 1] - bounds[:, 0]) if with_lo else (rows, bounds[:, 1] - bounds[:, 0])
        k += 11 + count


def model_defects(occupancy, where):
    """The defects a nearest-site occupancy gives: (site's lattice point, 1)
    for each empty site, (point, 2) for each atom beyond a site's first."""
    return sorted([(tuple(where[s]), 1) for s in numpy.flatnonzero(occupancy == 0)] +
                  [(tuple(where[s]), 2) for s in numpy.flatnonzero(occupancy > 1) for _ in range(occupancy[s] - 1)])


def records_of(path):
    """A cascade file's (position, type) pairs, sorted."""
    got = cascade_tools.read(path)
    return sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist()))


def perfect_sites(path):
    """The sites of a LAMMPS data file of atom style atomic, in id order."""
    atoms_section = path.read_text().split("Atoms # atomic")[1].split("Velocities")[0]
    rows = numpy.array([line.split()[:5] for line in atoms_section.splitlines() if line.strip()], dtype=float)
    return rows[numpy.argsort(rows[:, 0]), 2:5]


# An NPT-equilibrated crystal at 300 K, then a cascade in it: its box is
# larger than the 0 K crystal's the reference holds.
NPT_RUN = """units metal
atom_style atomic
boundary p p p
lattice bcc 2.855324
region box block 0 10 0 10 0 10
create_box 1 box
create_atoms 1 box
mass 1 55.845
pair_style eam/fs
pair_coeff * * /usr/share/lammps/potentials/Fe_mm.eam.fs Fe
write_data perfect.data
velocity all create 600 4928459 loop geom
fix warm all npt temp 300 300 0.1 iso 0 0 1.0
run 1500
unfix warm
group pka id 1055
velocity pka set 180 140 110 units box
fix 1 all nve
fix 2 all dt/reset 1 1.0e-5 0.001 0.05 units box
dump snapshots all custom 200 cascade.dump id type x y z
dump_modify snapshots time yes
run 1000
"""


def npt_cascade(tools, work):
    """The frames of a cascade at 300 K under NPT against the 0 K crystal:
    the sites mapped onto each frame's box, as the model maps them."""
    (work / "in.npt").write_text(NPT_RUN)
    subprocess.run(["lmp", "-in", "in.npt", "-log", "none", "-screen", "none"], cwd=work, check=True)
    subprocess.run([tools / "cascade-import", "cascade.dump", "--reference", "perfect.data", "--lattice", "bcc",
                    "--lattice-constant", str(A), "-o", "npt-%03d.txt"], cwd=work, check=True)
    sites = perfect_sites(work / "perfect.data")
    ref_lo, ref_box = numpy.zeros(3), numpy.full(3, 10 * A)
    unit = A / 2
    where = numpy.mod(numpy.rint(sites / unit), 20).astype(int)
    damaged = 0
    for k, (atoms, lo, box) in enumerate(dump_frames(work / "cascade.dump", with_lo=True)):
        factors = box / ref_box
        assert abs(factors[0] - 1) > 5e-4, f"frame {k}: the box did not grow ({factors})"
        mapped = lo + (sites - ref_lo) * factors
        _, nearest = cKDTree(numpy.mod(mapped - lo, box), boxsize=box).query(numpy.mod(atoms - lo, box))
        expected = model_defects(numpy.bincount(nearest, minlength=len(sites)), where)
        found = records_of(work / f"npt-{k:03d}.txt")
        assert found == expected, f"NPT frame {k}: {len(found)} defects, the model {len(expected)}"
        box_written = cascade_tools.read(work / f"npt-{k:03d}.txt").box
        assert box_written == (20, 20, 20), f"NPT frame {k}: the box {box_written}, not the reference's"
        text = (work / f"npt-{k:03d}.txt").read_text()
        assert "mapped onto the frame's box (x %g, %g, %g)" % tuple(factors) in text, text.split("#")[0]
        damaged += len(found) > 0
    assert damaged >= 2, "the NPT cascade displaced too few atoms to test anything"
    return k + 1


# hcp Zr (c/a 1.593) in the orthohexagonal cell x along a, y along
# sqrt(3) a, z along c, and a cascade in it.
ZR_A, ZR_C_OVER_A = 3.232, 1.593
HCP_RUN = f"""units metal
atom_style atomic
boundary p p p
lattice custom {ZR_A} a1 1 0 0 a2 0 1.7320508075688772 0 a3 0 0 {ZR_C_OVER_A} &
  basis 0 0 0 basis 0.5 0.5 0 basis 0.5 0.8333333333333334 0.5 basis 0 0.3333333333333333 0.5
region box block 0 10 0 6 0 6
create_box 1 box
create_atoms 1 box
mass 1 91.224
pair_style eam/fs
pair_coeff * * /usr/share/lammps/potentials/CuZr_mm.eam.fs Zr
write_data perfect.data
velocity all create 50 4928459 loop geom
group pka id 700
velocity pka set 170 130 100 units box
fix 1 all nve
fix 2 all dt/reset 1 1.0e-5 0.001 0.05 units box
dump snapshots all custom 200 cascade.dump id type x y z
dump_modify snapshots time yes
run 1200
"""


def model_clusters(defects, unit, cells, distance):
    """The (type, size) of each cluster of defects ((lattice point, type)
    pairs) joined within `distance` Angstrom through the periodic box, each
    axis's steps `unit` long, and each cluster's members."""
    found = []
    for kind in (1, 2):
        points = numpy.array([p for p, t in defects if t == kind], dtype=float).reshape(-1, 3)
        if not len(points):
            continue
        pairs = cKDTree(points * unit, boxsize=cells * unit).query_pairs(distance * (1 + 1e-9), output_type="ndarray")
        label = list(range(len(points)))

        def root(i):
            while label[i] != i:
                label[i] = label[label[i]]
                i = label[i]
            return i
        for i, j in pairs:
            label[root(i)] = root(j)
        groups = {}
        for i in range(len(points)):
            groups.setdefault(root(i), []).append(tuple(int(v) for v in points[i]))
        found += [(kind, len(members), frozenset(members)) for members in groups.values()]
    return found


def hcp_cascade(tools, work):
    """The frames of a cascade in hcp Zr against its data file and the
    generated lattice, as the model finds them; the clusters within 3.8
    Angstrom; the movie's round trip."""
    if not pathlib.Path("/usr/share/lammps/potentials/CuZr_mm.eam.fs").exists():
        return 0
    (work / "in.hcp").write_text(HCP_RUN)
    subprocess.run(["lmp", "-in", "in.hcp", "-log", "none", "-screen", "none"], cwd=work, check=True)
    hcp = ["--lattice", "hcp", "--lattice-constant", str(ZR_A), "--c-over-a", str(ZR_C_OVER_A)]
    subprocess.run([tools / "cascade-import", "cascade.dump", "--reference", "perfect.data", *hcp,
                    "-o", "hcp-%03d.txt"], cwd=work, check=True)
    subprocess.run([tools / "cascade-import", "cascade.dump", "--reference-lattice", *hcp,
                    "-o", "generated-%03d.txt"], cwd=work, check=True)
    subprocess.run([tools / "cascade-import", "cascade.dump", "--reference", "perfect.data", *hcp,
                    "--cluster-distance", "3.8", "-o", "clusters-%03d.txt"], cwd=work, check=True)
    sites = perfect_sites(work / "perfect.data")
    unit = numpy.array([ZR_A / 2, numpy.sqrt(3) * ZR_A / 6, ZR_C_OVER_A * ZR_A / 2])
    cells = numpy.array([20, 36, 12])
    steps = sites / unit
    assert numpy.abs(steps - numpy.rint(steps)).max() < 1e-6, "the hcp sites are not on the three units"
    where = numpy.mod(numpy.rint(steps), cells).astype(int)
    assert len({tuple(w) for w in where}) == len(sites), "two hcp sites share a lattice point"
    damaged = joined = 0
    for k, (atoms, box) in enumerate(dump_frames(work / "cascade.dump")):
        _, nearest = cKDTree(numpy.mod(sites, box), boxsize=box).query(numpy.mod(atoms, box))
        expected = model_defects(numpy.bincount(nearest, minlength=len(sites)), where)
        for name in ("hcp", "generated"):
            found = records_of(work / f"{name}-{k:03d}.txt")
            assert found == expected, f"hcp frame {k} ({name}): {len(found)} defects, the model {len(expected)}"
            assert cascade_tools.read(work / f"{name}-{k:03d}.txt").box == tuple(cells)
        clusters = model_clusters(expected, unit, cells, 3.8)
        got = cascade_tools.read(work / f"clusters-{k:03d}.txt")
        records = sorted(zip(got.types.tolist(), got.params[:, 1].astype(int).tolist(), map(tuple, got.positions.tolist())))
        assert sorted((t, n) for t, n, _ in records) == sorted((t, n) for t, n, _ in clusters), f"hcp frame {k}"
        for t, n, p in records:
            assert any(t == kind and n == size and p in members for kind, size, members in clusters), (t, n, p)
        damaged += len(expected) > 0
        joined += len(records) < len(expected)
    text = (work / f"clusters-{k:03d}.txt").read_text()
    assert "lattice unit %s %s %s Angstrom, counted from 0 0 0" % tuple(repr(float(u)) for u in unit) in text, \
        text.split("#")[0]
    assert damaged >= 2 and joined >= 1, "the hcp cascade displaced too few atoms to test anything"
    # The movie at the three units, read back to its records.
    subprocess.run([tools / "cascade-movie", "--format", "extxyz", "--clusters", "spheres", "movie",
                    f"clusters-{k:03d}.txt"], cwd=work, check=True)
    subprocess.run([tools / "cascade-import", "movie.xyz", "-o", "again.txt"], cwd=work, check=True)
    assert records_of(work / "again.txt") == records_of(work / f"clusters-{k:03d}.txt")
    assert cascade_tools.read(work / "again.txt").box == tuple(cells)
    return k + 1


# A random 50/50 fcc Cu-Ni alloy, and a cascade in it; the dump names each
# atom's element.
CUNI_A = 3.56
ALLOY_RUN = f"""units metal
atom_style atomic
boundary p p p
lattice fcc {CUNI_A}
region box block 0 8 0 8 0 8
create_box 2 box
create_atoms 1 box
set type 1 type/fraction 2 0.5 12345
mass 1 63.546
mass 2 58.6934
pair_style eam/alloy
pair_coeff * * /usr/share/lammps/potentials/CuNi.eam.alloy Cu Ni
write_data perfect.data
velocity all create 50 4928459 loop geom
group pka id 1000
velocity pka set 250 190 150 units box
fix 1 all nve
fix 2 all dt/reset 1 1.0e-5 0.001 0.05 units box
dump snapshots all custom 200 cascade.dump id type element x y z
dump_modify snapshots element Cu Ni time yes
run 1500
"""

ALLOY_TYPES = {"V_Cu": 1, "V_Ni": 2, "I_Cu": 3, "I_Ni": 4, "A_Cu_Ni": 5, "A_Ni_Cu": 6}


def alloy_frames(path):
    """(elements, positions, box) of each frame of a dump of id type element x y z."""
    lines = path.read_text().splitlines()
    k = 0
    while k < len(lines):
        count = int(lines[k + 5])
        bounds = numpy.array([lines[k + 7 + i].split()[:2] for i in range(3)], dtype=float)
        rows = [line.split() for line in lines[k + 11:k + 11 + count]]
        yield ([row[2] for row in rows], numpy.array([row[3:6] for row in rows], dtype=float),
               bounds[:, 1] - bounds[:, 0])
        k += 11 + count


def model_species_defects(elements, atoms, box, sites, site_elements):
    """The defects by species that a nearest-site model gives, as (site, name)."""
    distance, nearest = cKDTree(numpy.mod(sites, box), boxsize=box).query(numpy.mod(atoms, box))
    on_site = {}
    for i, s in enumerate(nearest):
        on_site.setdefault(int(s), []).append(i)
    found = []
    for s in range(len(sites)):
        held, own = on_site.get(s, []), site_elements[s]
        if not held:
            found.append((s, f"V_{own}"))
            continue
        fills = next((i for i in held if elements[i] == own), None)
        if fills is None:
            fills = min(held, key=lambda i: (distance[i], i))
            found.append((s, f"A_{elements[fills]}_{own}"))
        found += [(s, f"I_{elements[i]}") for i in held if i != fills]
    return found


def alloy_cascade(tools, work):
    """The frames of a cascade in a random Cu-Ni alloy, by species, as the
    model finds them."""
    if not pathlib.Path("/usr/share/lammps/potentials/CuNi.eam.alloy").exists():
        return 0
    (work / "in.alloy").write_text(ALLOY_RUN)
    subprocess.run(["lmp", "-in", "in.alloy", "-log", "none", "-screen", "none"], cwd=work, check=True)
    type_map = ",".join(f"{name}={t}" for name, t in ALLOY_TYPES.items())
    subprocess.run([tools / "cascade-import", "cascade.dump", "--reference", "perfect.data", "--lattice", "fcc",
                    "--lattice-constant", str(CUNI_A), "--by-species", "--species", "1=Cu,2=Ni",
                    "--type-map", type_map, "--defects", "defects.xyz", "-o", "alloy-%03d.txt"], cwd=work, check=True)
    atoms_section = (work / "perfect.data").read_text().split("Atoms # atomic")[1].split("Velocities")[0]
    rows = numpy.array([line.split()[:5] for line in atoms_section.splitlines() if line.strip()], dtype=float)
    rows = rows[numpy.argsort(rows[:, 0])]
    sites, site_elements = rows[:, 2:5], ["Cu" if t == 1 else "Ni" for t in rows[:, 1]]
    assert 0.4 < site_elements.count("Ni") / len(sites) < 0.6, "the alloy is not random 50/50"
    where = numpy.mod(numpy.rint(sites / (CUNI_A / 2)), 16).astype(int)
    import ase.io
    shown = ase.io.read(work / "defects.xyz", index=":")
    antisites = 0
    for k, (elements, atoms, box) in enumerate(alloy_frames(work / "cascade.dump")):
        model = model_species_defects(elements, atoms, box, sites, site_elements)
        expected = sorted((tuple(where[s]), ALLOY_TYPES[name]) for s, name in model)
        found = records_of(work / f"alloy-{k:03d}.txt")
        assert found == expected, f"alloy frame {k}: {len(found)} defects, the model {len(expected)}"
        text = (work / f"alloy-{k:03d}.txt").read_text()
        for name in ALLOY_TYPES:
            count = sum(1 for _, n in model if n == name)
            assert (f" {count} {name}={ALLOY_TYPES[name]}" in text) == (count > 0), (name, text.split("#")[0])
        assert sorted(shown[k].arrays["defect"]) == sorted(n for _, n in model)
        assert sorted(shown[k].get_chemical_symbols()) == sorted({"V": "V", "I": "I", "A": "X"}[n[0]] for _, n in model)
        antisites += sum(1 for _, n in model if n.startswith("A_"))
    assert antisites >= 2, "the alloy cascade made too few antisites to test anything"
    return k + 1


def main():
    if shutil.which("lmp") is None or not POTENTIAL.exists():
        print("LAMMPS or its Fe potential is absent: skipped")
        return 77
    tools = pathlib.Path(sys.argv[1]).resolve()
    found_recipes = recipes(pathlib.Path(sys.argv[2]))
    assert set(found_recipes) == {"cascade", "voronoi", "round-trip"}, \
        f"recipes in {sys.argv[2]}: {sorted(found_recipes)}"
    work = pathlib.Path(tempfile.mkdtemp())
    try:
        environment = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}")
        for name in ("cascade", "voronoi"):
            subprocess.run(["bash", "-euo", "pipefail", "-c", found_recipes[name]], cwd=work, env=environment,
                           check=True)
        # The velocity is in Angstrom per ps (units box): LAMMPS's own energy of the PKA.
        energy = float((work / "pka.txt").read_text().split()[-2])
        assert 150 < energy < 250, f"the primary knock-on atom has {energy} eV"
        sites = perfect_sites(work / "perfect.data")
        unit = A / 2
        damaged = 0
        for k, (atoms, box) in enumerate(dump_frames(work / "cascade.dump")):
            _, nearest = cKDTree(numpy.mod(sites, box), boxsize=box).query(numpy.mod(atoms, box))
            occupancy = numpy.bincount(nearest, minlength=len(sites))
            where = numpy.mod(numpy.rint(sites / unit), numpy.rint(box / unit)).astype(int)
            expected = model_defects(occupancy, where)
            got = cascade_tools.read(work / f"cascade-{k:03d}.txt")
            found = records_of(work / f"cascade-{k:03d}.txt")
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
        # The movie's round trip, as the docs give it, on the last frame's file.
        shutil.copy(work / f"cascade-{k:03d}.txt", work / "cascade.txt")
        subprocess.run(["bash", "-euo", "pipefail", "-c", found_recipes["round-trip"]], cwd=work, env=environment,
                       check=True)
        drawn, again = cascade_tools.read(work / "cascade.txt"), cascade_tools.read(work / "again.txt")
        assert again.box == drawn.box == (20, 20, 20), (again.box, drawn.box)
        assert records_of(work / "again.txt") == found
        print(f"{k + 1} frames, the last with {len(found)} defects: as the model finds them")
        npt = work / "npt"
        npt.mkdir()
        print(f"NPT at 300 K: {npt_cascade(tools, npt)} frames against the 0 K crystal, as the model finds them")
        hcp = work / "hcp"
        hcp.mkdir()
        print(f"hcp Zr: {hcp_cascade(tools, hcp)} frames, as the model finds them")
        alloy = work / "alloy"
        alloy.mkdir()
        print(f"Cu-Ni alloy by species: {alloy_cascade(tools, alloy)} frames, as the model finds them")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
