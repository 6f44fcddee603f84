"""Lattice units: bcc and fcc sites are whole numbers only in half lattice
constants. Defects on crystals that ASE builds, imported with the unit of
their lattice, cluster as an independent SciPy model says; read with the
lattice constant alone they are refused, not merged. And the Wigner-Seitz
analysis of such crystals against SciPy's nearest sites."""
import os
import pathlib
import subprocess

import ase.build
import ase.io
import numpy
import pytest
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import cascade_tools

TOOLS = pathlib.Path(os.environ["CASCADE_BIN_DIR"])


def defects_of(lattice, a, cells, count, seed, jitter=0.0):
    """`count` sites of an ASE crystal, as vacancies V, with their box."""
    crystal = ase.build.bulk("Fe", lattice, a=a, cubic=True).repeat((cells,) * 3)
    rng = numpy.random.default_rng(seed)
    chosen = rng.choice(len(crystal), count, replace=False)
    defects = crystal[chosen]
    defects.set_chemical_symbols(["V"] * count)
    defects.positions += rng.normal(0, jitter, defects.positions.shape)
    return defects, crystal.cell.lengths()


def model_clusters(sites, box, cutoff):
    """Cluster sizes of an independent model: periodic pairs within the cutoff."""
    tree = cKDTree(numpy.mod(sites, box), boxsize=box)
    pairs = tree.query_pairs(cutoff + 1e-9, output_type="ndarray")
    n = len(sites)
    graph = numpy.zeros((n, n), bool)
    graph[pairs[:, 0], pairs[:, 1]] = True
    _, labels = connected_components(graph, directed=False)
    return sorted(numpy.bincount(labels).tolist())


@pytest.mark.parametrize("lattice, a", [("bcc", 2.855324), ("fcc", 3.615)])
def test_crystal_sites_cluster_with_the_unit_of_their_lattice(tmp_path, lattice, a):
    defects, box = defects_of(lattice, a, 12, 400, seed=7)
    path = tmp_path / "defects.xyz"
    ase.io.write(path, defects, format="extxyz")
    unit = cascade_tools.lattice_unit(lattice, a)
    assert unit == a / 2
    out = tmp_path / "out.txt"
    r = subprocess.run([TOOLS / "cascade-import", path, "--lattice", lattice, "--lattice-constant", str(a),
                        "--type-map", "V=1", "--cluster-cutoff", "1.8", "-o", out], capture_output=True)
    assert r.returncode == 0, r.stderr
    got = cascade_tools.read(out)
    assert sorted(got.sizes.tolist()) == model_clusters(defects.positions / unit, box / unit, 1.8)
    assert b"options: --lattice %s --lattice-constant %s (lattice unit %s)" % (
        lattice.encode(), str(a).encode(), repr(a / 2).encode()) in out.read_bytes()
    # The same from Python.
    [frame] = cascade_tools.import_frames(path, lattice=lattice, lattice_constant=a, type_map={"V": 1},
                                          cutoff=1.8)
    assert sorted(frame.sizes.tolist()) == sorted(got.sizes.tolist())
    # With the lattice constant alone, the centres would round onto the
    # corners: refused, naming the lattice options, and nothing written.
    out.unlink()
    r = subprocess.run([TOOLS / "cascade-import", path, "--lattice-constant", str(a), "--type-map", "V=1",
                        "-o", out], capture_output=True)
    assert r.returncode == 1 and not out.exists()
    assert b"defects lie halfway between lattice steps" in r.stderr and b"--lattice bcc|fcc|sc" in r.stderr
    with pytest.raises(cascade_tools.CascadeError, match="halfway between lattice steps"):
        list(cascade_tools.import_frames(path, lattice_constant=a, type_map={"V": 1}))


def test_thermal_noise_around_whole_steps_is_not_refused(tmp_path):
    defects, _ = defects_of("sc", 3.0, 13, 150, seed=3, jitter=0.15)
    path = tmp_path / "sc.xyz"
    ase.io.write(path, defects, format="extxyz")
    [frame] = cascade_tools.import_frames(path, lattice_constant=3.0, type_map={"V": 1})
    assert len(frame) == 150


@pytest.mark.parametrize("arguments, says", [
    (dict(lattice="bcc"), "needs its lattice_constant"),
    (dict(lattice="hex", lattice_constant=3), "lattice must be"),
    (dict(lattice="bcc", lattice_constant=3, c_over_a=1.6), "needs lattice='hcp'"),
    (dict(unit=(1, 2)), "one number or three"),
    (dict(lattice="bcc", lattice_constant=3, unit=1.5), "not both"),
    (dict(unit=-1), "not above 0"),
])
def test_lattice_unit_refuses_what_gives_no_unit(arguments, says):
    with pytest.raises(ValueError, match=says):
        cascade_tools.lattice_unit(**arguments)


def test_movies_take_the_lattice_unit(tmp_path):
    cascade = tmp_path / "c.txt"
    cascade.write_text("#\n0 10 10 10 2 2\n2 4 6 2 1 1 2 1\n")
    for options, factor in ((["--lattice", "bcc", "--lattice-constant", "2.8"], 1.4),
                            (["--lattice-unit", "1.4"], 1.4), (["--lattice-constant", "2.8"], 2.8), ([], 3.17)):
        r = subprocess.run([TOOLS / "cascade-movie", "--format", "extxyz", "--clusters", "spheres", *options,
                            tmp_path / "m", cascade], capture_output=True)
        assert r.returncode == 0, r.stderr
        atoms = ase.io.read(tmp_path / "m.xyz")
        numpy.testing.assert_allclose(atoms.positions[0], numpy.array([2, 4, 6]) * factor)
        numpy.testing.assert_allclose(atoms.cell.lengths(), [10 * factor] * 3)
        ase_atoms = cascade_tools.read(cascade).to_ase(clusters="spheres", lattice_unit=factor)
        numpy.testing.assert_allclose(ase_atoms.positions, atoms.positions)
    r = subprocess.run([TOOLS / "cascade-movie", "--lattice", "bcc", tmp_path / "m", cascade], capture_output=True)
    assert r.returncode == 2 and b"--lattice needs --lattice-constant" in r.stderr


def test_wigner_seitz_gives_scipys_nearest_sites():
    rng = numpy.random.default_rng(11)
    box = numpy.array([23.0, 17.0, 31.0])
    sites = rng.uniform(0, 1, (3000, 3)) * box
    atoms = rng.uniform(-5, 40, (2900, 3))
    vacancies, interstitials, occupancy = cascade_tools.wigner_seitz(atoms, sites, box, jobs=3)
    _, nearest = cKDTree(sites, boxsize=box).query(numpy.mod(atoms, box))
    expected = numpy.bincount(nearest, minlength=len(sites))
    numpy.testing.assert_array_equal(occupancy, expected)
    numpy.testing.assert_array_equal(vacancies, sites[expected == 0])
    assert len(interstitials) == (expected - 1).clip(0).sum()
    assert len(vacancies) - len(interstitials) == len(sites) - len(atoms)


def test_wigner_seitz_of_a_damaged_bcc_crystal():
    crystal = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((6, 6, 6))
    sites = crystal.positions.copy()
    atoms = crystal.copy()
    del atoms[[5, 77, 300]]  # three vacancies
    atoms.positions += numpy.random.default_rng(2).normal(0, 0.1, atoms.positions.shape)
    extra = sites[[40, 41]] + [0.6, 0.6, 0]  # two atoms pushed near sites 40 and 41: dumbbells
    positions = numpy.concatenate([atoms.positions, extra])
    vacancies, interstitials, occupancy = cascade_tools.wigner_seitz(positions, sites, crystal.cell.lengths())
    numpy.testing.assert_allclose(vacancies, sites[[5, 77, 300]])
    numpy.testing.assert_allclose(interstitials, sites[[40, 41]])
    assert occupancy.sum() == len(positions)
    with pytest.raises(ValueError, match="box side"):
        cascade_tools.wigner_seitz(positions, sites, (0, 1, 1))


def damaged_crystal(lattice, a, cells, seed):
    """An ASE crystal with some atoms gone, some doubled near their sites
    and thermal noise: its atoms, its sites and its box."""
    crystal = ase.build.bulk("Fe", lattice, a=a, cubic=True).repeat((cells,) * 3)
    sites = crystal.positions.copy()
    rng = numpy.random.default_rng(seed)
    atoms = crystal.copy()
    del atoms[rng.choice(len(atoms), 12, replace=False)]
    atoms.positions += rng.normal(0, 0.08, atoms.positions.shape)
    extra = sites[rng.choice(len(sites), 7, replace=False)] + rng.uniform(-0.5, 0.5, (7, 3))
    atoms += ase.Atoms("Fe" * 7, positions=extra)
    atoms.info["Time"] = 2.5
    return atoms, sites, crystal.cell.lengths()


def write_dump(path, atoms, box, lo=(0.0, 0.0, 0.0), flags="pp pp pp"):
    positions = atoms.positions if hasattr(atoms, "positions") else atoms
    lines = ["ITEM: TIMESTEP", "100", "ITEM: TIME", "2.5", "ITEM: NUMBER OF ATOMS", str(len(positions)),
             f"ITEM: BOX BOUNDS {flags}", *(f"{low!r} {low + side!r}" for low, side in zip(lo, box)),
             "ITEM: ATOMS id type x y z"]
    lines += [f"{k + 1} 1 {x!r} {y!r} {z!r}" for k, (x, y, z) in enumerate(positions)]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("lattice, a", [("bcc", 2.855324), ("fcc", 3.615)])
def test_reference_lattice_gives_the_nearest_site_models_defects(tmp_path, lattice, a):
    atoms, sites, box = damaged_crystal(lattice, a, 7, seed=5)
    _, nearest = cKDTree(sites, boxsize=box).query(numpy.mod(atoms.positions, box))
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    unit = a / 2
    on_lattice = numpy.rint(sites / unit).astype(int)
    expected = sorted([(tuple(on_lattice[s]), 1) for s in numpy.flatnonzero(occupancy == 0)] +
                      [(tuple(on_lattice[s]), 2) for s in numpy.flatnonzero(occupancy > 1)
                       for _ in range(occupancy[s] - 1)])
    ase.io.write(tmp_path / "crystal.xyz", atoms, format="extxyz")
    write_dump(tmp_path / "crystal.dump", atoms, box)
    for name in ("crystal.xyz", "crystal.dump"):
        out = tmp_path / (name + ".txt")
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / name, "--reference-lattice", "--lattice", lattice,
                            "--lattice-constant", str(a), "--defects", tmp_path / "defects.xyz", "-o", out],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        got = cascade_tools.read(out)
        assert sorted((tuple(p), t) for p, t in zip(got.positions.tolist(), got.types.tolist())) == expected
        vacancies, interstitials = (got.types == 1).sum(), (got.types == 2).sum()
        assert vacancies - interstitials == len(sites) - len(atoms)
        assert got.start_time == 2.5
        text = out.read_text()
        assert f"{len(sites)} sites, {len(atoms)} atoms ({len(atoms) - len(sites):+d})" in text
        assert f"{vacancies} vacancies V=1, {interstitials} interstitials I=2" in text
        shown = ase.io.read(tmp_path / "defects.xyz")
        assert sorted(shown.get_chemical_symbols()) == sorted(["V"] * vacancies + ["I"] * interstitials)
        numpy.testing.assert_allclose(sorted(map(tuple, numpy.rint(shown.positions / unit))),
                                      sorted(p for p, _ in expected))
        assert shown.info["Time"] == 2.5 and set(shown.arrays["occupancy"]) <= {0, 2, 3}
        # The same from Python.
        [frame] = cascade_tools.import_frames(tmp_path / name, lattice=lattice, lattice_constant=a,
                                              reference_lattice=True)
        numpy.testing.assert_array_equal(frame.positions, got.positions)
        numpy.testing.assert_array_equal(frame.params, got.params)
    # The same crystal without a reference: refused as a whole crystal.
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--lattice", lattice,
                        "--lattice-constant", str(a), "-o", tmp_path / "whole.txt"], capture_output=True)
    assert r.returncode == 1 and b"a whole crystal, not its defects; give --reference-lattice" in r.stderr
    assert not (tmp_path / "whole.txt").exists()


def test_reference_lattice_reads_large_frames_in_pieces_to_the_same_bytes(tmp_path):
    atoms, _, box = damaged_crystal("bcc", 2.855324, 22, seed=9)  # over 20,000 atoms: read on threads
    write_dump(tmp_path / "big.dump", atoms, box)
    outputs = []
    for jobs in ("1", "2", "15"):
        out = tmp_path / f"big-{jobs}.txt"
        r = subprocess.run([TOOLS / "cascade-import", "-j", jobs, tmp_path / "big.dump", "--reference-lattice",
                            "--lattice", "bcc", "--lattice-constant", "2.855324", "--cluster-cutoff", "2", "-o", out],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]
    assert b"21296 sites, 21291 atoms (-5)" in outputs[0]
    # A reference data file as large, its Atoms read in pieces too.
    perfect = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((22, 22, 22))
    ase.io.write(tmp_path / "big.data", perfect, format="lammps-data")
    lattice = ["--lattice", "bcc", "--lattice-constant", "2.855324"]
    subprocess.run([TOOLS / "cascade-import", tmp_path / "big.dump", "--reference-lattice", *lattice, "-o",
                    tmp_path / "each.txt"], check=True)
    generated = cascade_tools.read(tmp_path / "each.txt")
    # The same Atoms with the ids shuffled: put in id order again; an id
    # that comes twice is refused, naming it.
    head, atoms_lines = (tmp_path / "big.data").read_text().split("Atoms \n\n")
    rows = atoms_lines.strip("\n").split("\n")
    shuffled = [rows[k] for k in numpy.random.default_rng(3).permutation(len(rows))]
    (tmp_path / "shuffled.data").write_text(head + "Atoms\n\n" + "\n".join(shuffled) + "\n")
    twice = list(rows)
    twice[7000] = "5000 " + twice[7000].split(maxsplit=1)[1]
    (tmp_path / "twice.data").write_text(head + "Atoms\n\n" + "\n".join(twice) + "\n")
    for jobs, data in (("1", "big.data"), ("15", "big.data"), ("1", "shuffled.data"), ("15", "shuffled.data")):
        out = tmp_path / f"listed-{jobs}.txt"
        r = subprocess.run([TOOLS / "cascade-import", "-j", jobs, tmp_path / "big.dump", "--reference",
                            tmp_path / data, *lattice, "-o", out],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        listed = cascade_tools.read(out)
        assert sorted(zip(map(tuple, listed.positions.tolist()), listed.types.tolist())) == \
            sorted(zip(map(tuple, generated.positions.tolist()), generated.types.tolist()))
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "big.dump", "--reference", tmp_path / "twice.data",
                        *lattice, "-o", tmp_path / "twice.txt"], capture_output=True)
    assert r.returncode == 1 and b"atom id 5000 comes twice" in r.stderr, r.stderr
    assert not (tmp_path / "twice.txt").exists()


def test_reference_files_give_what_the_generated_lattice_gives(tmp_path):
    atoms, sites, box = damaged_crystal("bcc", 2.855324, 6, seed=4)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    perfect = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((6, 6, 6))
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")  # "Atoms # atomic", as write_data
    ase.io.write(tmp_path / "ref.xyz", perfect, format="extxyz")
    # As write_data lays it out: a title, the header, Masses, "Atoms # atomic"
    # with image flags in any order of ids, then Velocities.
    order = numpy.random.default_rng(1).permutation(len(perfect))
    text = ["LAMMPS data file via write_data, version 29 Aug 2024, timestep = 0, units = metal", "",
            f"{len(perfect)} atoms", "1 atom types", "",
            *(f"0 {side!r} {axis}lo {axis}hi" for side, axis in zip(perfect.cell.lengths(), "xyz")), "",
            "Masses", "", "1 55.845", "", "Atoms # atomic", ""]
    text += [f"{k + 1} 1 {x!r} {y!r} {z!r} 0 0 0" for k in order for x, y, z in [perfect.positions[k]]]
    text += ["", "Velocities", ""] + [f"{k + 1} 0 0 0" for k in range(len(perfect))]
    (tmp_path / "written.data").write_text("\n".join(text) + "\n")
    lattice = ["--lattice", "bcc", "--lattice-constant", "2.855324"]
    runs = {"generated": ["--reference-lattice"], "data": ["--reference", tmp_path / "ref.data"],
            "xyz": ["--reference", tmp_path / "ref.xyz"], "written": ["--reference", tmp_path / "written.data"]}
    records = {}
    for name, reference in runs.items():
        out = tmp_path / f"{name}.txt"
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", *reference, *lattice, "-o", out],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        got = cascade_tools.read(out)
        records[name] = sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist()))
    assert records["data"] == records["generated"] == records["xyz"] == records["written"]
    [frame] = cascade_tools.import_frames(tmp_path / "crystal.dump", lattice="bcc", lattice_constant=2.855324,
                                          reference=tmp_path / "written.data")
    assert sorted(zip(map(tuple, frame.positions.tolist()), frame.types.tolist())) == records["written"]
    assert b"Wigner-Seitz against the sites of " in (tmp_path / "data.txt").read_bytes()
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference", tmp_path / "ref.data",
                        "-o", tmp_path / "x.txt"], capture_output=True)
    assert r.returncode == 2 and b"--reference needs the lattice unit" in r.stderr


def test_lattice_origin_moves_the_generated_sites(tmp_path):
    atoms, _, box = damaged_crystal("fcc", 3.615, 5, seed=6)
    shift = numpy.array([0.4, 0.9, 1.3])
    atoms.positions = numpy.mod(atoms.positions + shift, box)
    write_dump(tmp_path / "moved.dump", atoms, box)
    perfect = ase.build.bulk("Fe", "fcc", a=3.615, cubic=True).repeat((5, 5, 5))
    perfect.positions = numpy.mod(perfect.positions + shift, box)
    ase.io.write(tmp_path / "ref.xyz", perfect, format="extxyz")
    records = []
    for reference in (["--reference-lattice", "--lattice-origin", "0.4,0.9,1.3"], ["--reference", tmp_path / "ref.xyz"]):
        out = tmp_path / "out.txt"
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / "moved.dump", *reference, "--lattice", "fcc",
                            "--lattice-constant", "3.615", "-o", out], capture_output=True)
        assert r.returncode == 0, r.stderr
        got = cascade_tools.read(out)
        records.append(sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist())))
    assert records[0] == records[1] and len(records[0]) > 12


def test_the_reference_is_an_input_and_defects_start_when_the_cascade_does(tmp_path):
    atoms, _, box = damaged_crystal("bcc", 2.855324, 5, seed=2)
    write_dump(tmp_path / "crystal.dump", atoms, box)  # its frame's time is 2.5
    perfect = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((5, 5, 5))
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")
    kept = (tmp_path / "ref.data").read_bytes()
    (tmp_path / "link.data").symlink_to("ref.data")
    common = [TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference", tmp_path / "ref.data",
              "--lattice", "bcc", "--lattice-constant", "2.855324"]
    for outputs in (["-o", tmp_path / "ref.data"], ["-o", tmp_path / "out.txt", "--defects", tmp_path / "link.data"]):
        r = subprocess.run([*common, *outputs], capture_output=True)
        assert r.returncode == 1 and b"it is the --reference of this run, which is not written over" in r.stderr
        assert (tmp_path / "ref.data").read_bytes() == kept and not (tmp_path / "out.txt").exists()
    r = subprocess.run([*common, "--time-zero", "2", "-o", tmp_path / "out.txt", "--defects", tmp_path / "d.xyz"],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert cascade_tools.read(tmp_path / "out.txt").start_time == 0.5
    assert ase.io.read(tmp_path / "d.xyz").info["Time"] == 0.5


def records_of(path):
    got = cascade_tools.read(path)
    return sorted(zip(map(tuple, got.positions.tolist()), got.types.tolist()))


def data_file(perfect, atoms_header, rows, tilt=None, box_lines=True):
    text = ["LAMMPS data file", "", f"{len(perfect)} atoms", "1 atom types", ""]
    if box_lines:
        text += [f"0 {side!r} {axis}lo {axis}hi" for side, axis in zip(perfect.cell.lengths(), "xyz")]
    if tilt is not None:
        text.append(f"{tilt} 0 0 xy xz yz")
    return "\n".join(text + ["", "Masses", "", "1 55.845", "", atoms_header, "", *rows]) + "\n"


@pytest.mark.parametrize("header, row, says", [
    ("Atoms # atomic", "{k} 1 {x!r} {y!r} {z!r}", None),
    ("Atoms", "{k} 1 {x!r} {y!r} {z!r} 0 0 0", None),
    ("Atoms", "{k} 1 1 0.0 {x!r} {y!r} {z!r} 0 0 0", None),  # full, with image flags
    ("Atoms", "{k} 1 0.5 {x!r} {y!r} {z!r}", None),  # charge
    ("Atoms", "{k} 1 {x!r} {y!r}", b"the Atoms section names no style, and its lines of 4 fields are none of"),
])
def test_an_atoms_section_without_its_style_is_read_by_its_fields(tmp_path, header, row, says):
    atoms, _, box = damaged_crystal("bcc", 2.855324, 4, seed=3)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    perfect = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((4, 4, 4))
    rows = [row.format(k=k + 1, x=x, y=y, z=z) for k, (x, y, z) in enumerate(perfect.positions)]
    (tmp_path / "ref.data").write_text(data_file(perfect, header, rows))
    lattice = ["--lattice", "bcc", "--lattice-constant", "2.855324"]
    out = tmp_path / "out.txt"
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference", tmp_path / "ref.data",
                        *lattice, "-o", out], capture_output=True)
    if says:
        assert r.returncode == 1 and says in r.stderr, r.stderr
        return
    assert r.returncode == 0, r.stderr
    subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference-lattice", *lattice, "-o",
                    tmp_path / "generated.txt"], check=True)
    assert records_of(out) == records_of(tmp_path / "generated.txt") != []


def test_a_reference_box_that_is_triclinic_or_missing_is_refused(tmp_path):
    atoms, _, box = damaged_crystal("bcc", 2.855324, 4, seed=3)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    perfect = ase.build.bulk("Fe", "bcc", a=2.855324, cubic=True).repeat((4, 4, 4))
    rows = [f"{k + 1} 1 {x!r} {y!r} {z!r}" for k, (x, y, z) in enumerate(perfect.positions)]
    for name, text, says in [
            ("tilted", data_file(perfect, "Atoms # atomic", rows, tilt=3), b"the box is triclinic (3 0 0 xy xz yz)"),
            ("untilted", data_file(perfect, "Atoms # atomic", rows, tilt=0), None),
            ("boxless", data_file(perfect, "Atoms # atomic", rows, box_lines=False),
             b"its header gives no \"xlo xhi\" line")]:
        (tmp_path / f"{name}.data").write_text(text)
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference",
                            tmp_path / f"{name}.data", "--lattice", "bcc", "--lattice-constant", "2.855324", "-o",
                            tmp_path / f"{name}.txt"], capture_output=True)
        if says is None:
            assert r.returncode == 0, r.stderr
        else:
            assert r.returncode == 1 and says in r.stderr, r.stderr
            assert not (tmp_path / f"{name}.txt").exists()


@pytest.mark.parametrize("scale, flags", [(1.003, "pp pp pp"), (1.02, "pp pp pp"), ((1.01, 0.995, 1.0), "pp pp ss")])
def test_frames_of_a_breathing_box_are_compared_with_their_own_crystal(tmp_path, scale, flags):
    a, cells = 2.855324, 8
    perfect = ase.build.bulk("Fe", "bcc", a=a, cubic=True).repeat((cells,) * 3)
    ref_lo = numpy.array([-11.0, 3.5, 0.25])
    perfect.positions += ref_lo
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")
    text = (tmp_path / "ref.data").read_text().splitlines()
    for k, axis in enumerate("xyz"):  # ASE writes the box from 0: put its low corner back
        text = [f"{ref_lo[k]!r} {ref_lo[k] + a * cells!r} {axis}lo {axis}hi" if line.endswith(f"{axis}lo {axis}hi")
                else line for line in text]
    (tmp_path / "ref.data").write_text("\n".join(text) + "\n")
    sites, ref_box = perfect.positions, numpy.full(3, a * cells)
    factors = numpy.broadcast_to(numpy.asarray(scale, dtype=float), (3,))
    periodic = numpy.array([flag == "pp" for flag in flags.split()])
    frame_lo = ref_lo - numpy.array([0.4, 0.1, 0.0])
    frame_box = numpy.where(periodic, ref_box * factors, ref_box * 1.05)  # a shrink-wrapped side follows its atoms
    mapped = numpy.where(periodic, frame_lo + (sites - ref_lo) * factors, sites)
    rng = numpy.random.default_rng(11)
    keep = numpy.ones(len(sites), bool)
    keep[rng.choice(len(sites), 9, replace=False)] = False
    atoms = mapped[keep] + rng.normal(0, 0.07, (keep.sum(), 3))
    atoms = numpy.concatenate([atoms, mapped[rng.choice(len(sites), 4, replace=False)] + 0.7])
    write_dump(tmp_path / "frame.dump", atoms, frame_box, lo=frame_lo, flags=flags)
    _, nearest = cKDTree(numpy.mod(mapped - frame_lo, frame_box), boxsize=frame_box).query(
        numpy.mod(atoms - frame_lo, frame_box))
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    unit = a / 2
    where = numpy.mod(numpy.rint((sites - ref_lo) / unit), numpy.rint(ref_box / unit)).astype(int)
    expected = sorted([(tuple(where[s]), 1) for s in numpy.flatnonzero(occupancy == 0)] +
                      [(tuple(where[s]), 2) for s in numpy.flatnonzero(occupancy > 1) for _ in range(occupancy[s] - 1)])
    assert len(expected) == 9 + 4
    out = tmp_path / "out.txt"
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "frame.dump", "--reference", tmp_path / "ref.data",
                        "--lattice", "bcc", "--lattice-constant", str(a), "-o", out], capture_output=True)
    assert r.returncode == 0, r.stderr
    got = cascade_tools.read(out)
    assert records_of(out) == expected
    assert got.box == (2 * cells,) * 3  # the reference's cells, not the frame's
    assert "mapped onto the frame's box (x %g, %g, %g)" % tuple(numpy.where(periodic, factors, 1.0)) in out.read_text()


@pytest.mark.parametrize("crystal, unit, says", [
    (("Cu", "fcc", dict(a=3.615, cubic=True), (4, 4, 4)), ["--lattice", "sc", "--lattice-constant", "3.615"],
     b"lies 0.5 of a step off the lattice points of unit 3.615 Angstrom; fcc and bcc sites lie at half lattice"),
    (("Cu", "fcc", dict(a=3.615, cubic=True), (4, 4, 4)), ["--lattice-unit", "3.615"], b"need U = a/2"),
    (("Zr", "hcp", dict(a=3.232, c=5.147, orthorhombic=True), (4, 3, 3)), ["--lattice-unit", "1.616"],
     b"lies 0.267949 of a step off the lattice points of unit 1.616 Angstrom"),
])
def test_reference_sites_that_do_not_fit_the_unit_are_refused(tmp_path, crystal, unit, says):
    symbol, kind, shape, cells = crystal
    perfect = ase.build.bulk(symbol, kind, **shape).repeat(cells)
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")
    ase.io.write(tmp_path / "frame.xyz", perfect, format="extxyz")
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "frame.xyz", "--reference", tmp_path / "ref.data", *unit,
                        "-o", tmp_path / "out.txt"], capture_output=True)
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert not (tmp_path / "out.txt").exists()
    with pytest.raises(cascade_tools.CascadeError, match="of a step off the lattice points"):
        list(cascade_tools.import_frames(tmp_path / "frame.xyz", reference=tmp_path / "ref.data",
                                         lattice_unit=float(unit[-1])))


@pytest.mark.parametrize("frame, reference, says", [
    ("crystal.dump", ["--reference-lattice", "--lattice", "bcc", "--lattice-constant", "3.615"],
     b"its 495 atoms are not the 250 sites of the bcc lattice of constant 3.615 in its box to within a tenth"),
    ("crystal.dump", ["--reference-lattice", "--lattice", "sc", "--lattice-constant", "1.8075"],
     b"atoms are not the 1000 sites of the sc lattice"),
    ("crystal.dump", ["--reference-lattice", "--lattice", "fcc", "--lattice-constant", "3.615", "--lattice-origin",
                      "0.9,0,0"],
     b"atoms lie farther than a quarter of the sites' spacing (2.55619 Angstrom) from their sites, more than half"),
    ("crystal.dump", ["--reference-lattice", "--lattice", "sc", "--lattice-constant", "0.0451875"],
     b"atoms are not the 64000000 sites of"),
    ("crystal.dump", ["--reference", "small.data", "--lattice", "fcc", "--lattice-constant", "3.615"],
     b"atoms are not the 256 sites of small.data"),
    ("crowded.dump", ["--reference", "perfect.data", "--lattice", "fcc", "--lattice-constant", "3.615"],
     b"60 of its 500 sites are empty, more than a tenth: this frame is not this crystal; check the lattice"),
])
def test_a_frame_that_cannot_be_the_crystal_is_refused(tmp_path, frame, reference, says):
    atoms, _, box = damaged_crystal("fcc", 3.615, 5, seed=8)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    ase.io.write(tmp_path / "small.data", ase.build.bulk("Cu", "fcc", a=3.615, cubic=True).repeat((4, 4, 4)),
                 format="lammps-data")
    perfect = ase.build.bulk("Cu", "fcc", a=3.615, cubic=True).repeat((5, 5, 5))
    ase.io.write(tmp_path / "perfect.data", perfect, format="lammps-data")
    crowded = perfect.positions.copy()
    moved = numpy.random.default_rng(1).permutation(len(crowded))[:120]
    crowded[moved[:60]] = crowded[moved[60:]] + 0.3  # 60 sites left, 60 crowded
    write_dump(tmp_path / "crowded.dump", crowded, box)
    r = subprocess.run([TOOLS / "cascade-import", frame, *reference, "-o", "out.txt"], capture_output=True,
                       cwd=tmp_path)
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert f"{frame}:1: frame 0: ".encode() in r.stderr and not (tmp_path / "out.txt").exists()


def test_defects_of_one_type_are_counted_by_what_they_are(tmp_path):
    atoms, sites, box = damaged_crystal("bcc", 2.855324, 5, seed=2)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference-lattice", "--lattice", "bcc",
                        "--lattice-constant", "2.855324", "--type-map", "V=1,I=1", "-o", tmp_path / "out.txt"],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    _, nearest = cKDTree(sites, boxsize=box).query(numpy.mod(atoms.positions, box))
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    vacancies, interstitials = (occupancy == 0).sum(), numpy.maximum(occupancy - 1, 0).sum()
    assert vacancies > 0 and interstitials > 0
    text = (tmp_path / "out.txt").read_text()
    assert f"{vacancies} vacancies V=1, {interstitials} interstitials I=1" in text
    assert len(cascade_tools.read(tmp_path / "out.txt")) == vacancies + interstitials
    # A key the analysis never finds is refused, not echoed and ignored.
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference-lattice", "--lattice", "bcc",
                        "--lattice-constant", "2.855324", "--type-map", "vac=3,sia=4", "-o", tmp_path / "x.txt"],
                       capture_output=True)
    assert r.returncode == 2 and b"--type-map: vac is not a defect the analysis finds (V, I)" in r.stderr
    with pytest.raises(ValueError, match="'vac' is not a defect the analysis finds"):
        next(cascade_tools.import_frames(tmp_path / "crystal.dump", lattice="bcc", lattice_constant=2.855324,
                                         reference_lattice=True, type_map={"vac": 3}))


def test_an_exact_tie_goes_to_the_lowest_lattice_coordinate_whatever_the_order_of_the_sites(tmp_path):
    a, cells = 2.875, 6  # a and its halves and quarters are exact: the ties are exact
    perfect = ase.build.bulk("Fe", "bcc", a=a, cubic=True).repeat((cells,) * 3)
    sites = perfect.positions.copy()
    side = a * cells
    unit = a / 2
    coords = numpy.rint(sites / unit).astype(int) % (2 * cells)
    rng = numpy.random.default_rng(4)
    atoms = sites.copy()
    used, expected = set(), []
    for s in rng.permutation(len(sites)):
        if len(expected) >= 30 or s in used:
            continue
        step = rng.choice([-1, 1], 3) * a / 2
        target = numpy.mod(sites[s] + step, side)
        n = int(numpy.flatnonzero((numpy.abs(sites - target) < 1e-9).all(axis=1))[0])
        if n in used:
            continue
        used.update((s, n))
        atoms[s] = numpy.mod(sites[s] + step / 2, side)  # halfway between s and n
        if tuple(coords[n]) < tuple(coords[s]):
            expected += [(tuple(coords[s]), 1), (tuple(coords[n]), 2)]
        else:
            expected.append(None)
    expected = sorted(e for e in expected if e is not None)
    assert len(expected) >= 10
    write_dump(tmp_path / "ties.dump", atoms, [side] * 3)
    order = rng.permutation(len(perfect))
    rows = [f"{k + 1} 1 {x!r} {y!r} {z!r}" for k, (x, y, z) in zip(order, perfect.positions[order])]
    (tmp_path / "shuffled.data").write_text(data_file(perfect, "Atoms # atomic", rows))
    lattice = ["--lattice", "bcc", "--lattice-constant", str(a)]
    runs = {"generated": ["--reference-lattice"], "moved origin": ["--reference-lattice", "--lattice-origin",
                                                                    f"{a},{-2 * a},{3 * a}"],
            "file": ["--reference", tmp_path / "shuffled.data"]}
    written = {}
    for name, reference in runs.items():
        for cutoff in ([], ["--cluster-cutoff", "2"]):
            out = tmp_path / "out.txt"
            r = subprocess.run([TOOLS / "cascade-import", tmp_path / "ties.dump", *reference, *lattice, *cutoff,
                                "-o", out], capture_output=True)
            assert r.returncode == 0, (name, r.stderr)
            if not cutoff:
                assert records_of(out) == expected, name
            # The records, past the comment zone: the same bytes in every mode.
            written.setdefault(bool(cutoff), set()).add(out.read_text().split("\n#\n", 1)[1])
    assert len(written[False]) == 1 and len(written[True]) == 1


@pytest.mark.parametrize("flags", ["pp pp ss", "pp pp ff", "extxyz"])
def test_a_side_that_is_not_periodic_is_not_wrapped(tmp_path, flags):
    a, cells = 3.615, 5
    perfect = ase.build.bulk("Cu", "fcc", a=a, cubic=True).repeat((cells,) * 3)
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")
    sites, side = perfect.positions, a * cells
    atoms = sites.copy()
    top = int(numpy.argmax(sites[:, 2]))
    bottom = int(numpy.argmin(numpy.where(sites[:, 2] < 1e-9, sites[:, 0] + sites[:, 1], numpy.inf)))
    atoms[top, 2] += 3.0        # lifted off the surface: still nearest its own site
    atoms = numpy.delete(atoms, [bottom], axis=0)  # one vacancy on the bottom face
    high = max(side, atoms[:, 2].max()) + 0.1  # a shrink-wrapped box follows its atoms
    if flags == "extxyz":
        frame = ase.Atoms("Cu" * len(atoms), positions=atoms, cell=[side, side, high], pbc=[True, True, False])
        ase.io.write(tmp_path / "frame.xyz", frame, format="extxyz")
        name = "frame.xyz"
    else:
        write_dump(tmp_path / "frame.dump", atoms, [side, side, high], flags=flags)
        name = "frame.dump"
    # The model: periodic along x and y only.
    tree = cKDTree(numpy.c_[sites[:, :2], sites[:, 2] + side], boxsize=[side, side, 4 * side])
    _, nearest = tree.query(numpy.c_[numpy.mod(atoms[:, :2], side), atoms[:, 2] + side])
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    assert list(numpy.flatnonzero(occupancy != 1)) == [bottom]
    out = tmp_path / "out.txt"
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / name, "--reference", tmp_path / "ref.data", "--lattice",
                        "fcc", "--lattice-constant", str(a), "--defects", tmp_path / "d.xyz", "-o", out],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert records_of(out) == [(tuple(int(c) for c in numpy.rint(sites[bottom] / (a / 2))), 1)]
    assert 'pbc="T T F"' in (tmp_path / "d.xyz").read_text()
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / name, "--reference-lattice", "--lattice", "fcc",
                        "--lattice-constant", str(a), "-o", tmp_path / "gen.txt"], capture_output=True)
    assert r.returncode == 1 and b"its box is not periodic along axis 3" in r.stderr


def test_clusters_do_not_join_across_a_side_that_is_not_periodic(tmp_path):
    lines = ["ITEM: TIMESTEP", "0", "ITEM: NUMBER OF ATOMS", "2", "ITEM: BOX BOUNDS {}", "0 31.7", "0 31.7", "0 31.7",
             "ITEM: ATOMS id type x y z", "1 1 3.17 3.17 0", "2 1 3.17 3.17 28.53"]
    for flags, records in (("pp pp pp", 1), ("pp pp ss", 2)):
        (tmp_path / "d.dump").write_text("\n".join(lines).replace("{}", flags) + "\n")
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / "d.dump", "--cluster-cutoff", "1.5", "-o",
                            tmp_path / "c.txt"], capture_output=True)
        assert r.returncode == 0, r.stderr
        assert len(cascade_tools.read(tmp_path / "c.txt")) == records, flags


def test_an_origin_far_away_is_the_same_lattice(tmp_path):
    a = 2.855324
    atoms, _, box = damaged_crystal("bcc", a, 5, seed=12)
    write_dump(tmp_path / "crystal.dump", atoms, box)
    written = set()
    # Sites of this crystal all: a times a power of two is exact, 2^55 a is about 1e17.
    for origin in ((0, 0, 0), (10 * a, 0, -3 * a), (a * 2**55, -a * 2**40, a * 2**50)):
        r = subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference-lattice", "--lattice",
                            "bcc", "--lattice-constant", str(a), "--lattice-origin", ",".join(map(repr, origin)),
                            "-o", tmp_path / "o.txt"], capture_output=True)
        assert r.returncode == 0, (origin, r.stderr)
        written.add(tuple(records_of(tmp_path / "o.txt")))
    assert len(written) == 1 and len(next(iter(written))) > 10


def test_the_unit_and_the_corner_travel_from_import_to_movie_and_back(tmp_path):
    a, cells = 2.855324, 6
    lo = numpy.array([-11.0, 3.5, 0.25])
    perfect = ase.build.bulk("Fe", "bcc", a=a, cubic=True).repeat((cells,) * 3)
    atoms, _, box = damaged_crystal("bcc", a, cells, seed=21)
    write_dump(tmp_path / "crystal.dump", atoms.positions + lo, box, lo=lo)
    perfect.positions += lo
    ase.io.write(tmp_path / "crystal.xyz", perfect, format="extxyz")  # no Origin: fix it below
    text = (tmp_path / "crystal.xyz").read_text().split("\n")
    text[1] = text[1].replace("Properties=", 'Origin="%r %r %r" Properties=' % tuple(lo))
    (tmp_path / "ref.xyz").write_text("\n".join(text))
    lattice = ["--lattice", "bcc", "--lattice-constant", str(a)]
    subprocess.run([TOOLS / "cascade-import", tmp_path / "crystal.dump", "--reference", tmp_path / "ref.xyz", *lattice,
                    "--defects", tmp_path / "defects.xyz", "-o", tmp_path / "c.txt"], check=True)
    assert "lattice unit 1.427662 Angstrom, counted from -11 3.5 0.25" in (tmp_path / "c.txt").read_text()
    defects = ase.io.read(tmp_path / "defects.xyz")
    # Each record drawn as a sphere where its defect lies in the crystal.
    subprocess.run([TOOLS / "cascade-movie", "--format", "extxyz,lammps", "--clusters", "spheres", tmp_path / "m",
                    tmp_path / "c.txt"], check=True)
    movie = ase.io.read(tmp_path / "m.xyz")
    numpy.testing.assert_allclose(sorted(map(tuple, movie.positions)), sorted(map(tuple, defects.positions)),
                                  atol=1e-9)
    numpy.testing.assert_allclose(movie.cell.lengths(), box)
    # Labelled as the import named the types (V and I), as the defects file is.
    assert sorted(movie.get_chemical_symbols()) == sorted(defects.get_chemical_symbols())
    assert "\ntype names 1=V 2=I\n" in (tmp_path / "c.txt").read_text()
    subprocess.run([TOOLS / "cascade-movie", "--format", "extxyz", "--clusters", "spheres", "--type-names", "1=Xe",
                    tmp_path / "n", tmp_path / "c.txt"], check=True)
    assert set(ase.io.read(tmp_path / "n.xyz").get_chemical_symbols()) == {"Xe", "Fe"}
    dump = (tmp_path / "m.lammpstrj").read_text().split("\n")
    bounds = numpy.array([line.split() for line in dump[5:8]], dtype=float)
    numpy.testing.assert_allclose(bounds[:, 0], lo)
    numpy.testing.assert_allclose(bounds[:, 1] - bounds[:, 0], box)
    # And back: the box and the records of the file it was drawn from.
    for drawn in ("m.xyz", "m.lammpstrj"):
        unit = [] if drawn == "m.xyz" else ["--lattice-unit", str(a / 2)]  # a dump notes no unit
        subprocess.run([TOOLS / "cascade-import", tmp_path / drawn, *unit, "-o", tmp_path / "again.txt"], check=True)
        again, first = cascade_tools.read(tmp_path / "again.txt"), cascade_tools.read(tmp_path / "c.txt")
        assert again.box == first.box == (12, 12, 12)
        assert records_of(tmp_path / "again.txt") == records_of(tmp_path / "c.txt")
    # A unit given wins over the one noted; plain XYZ draws at a chosen unit.
    subprocess.run([TOOLS / "cascade-movie", "--format", "extxyz", "--lattice-unit", "1", "--clusters", "spheres",
                    tmp_path / "u", tmp_path / "c.txt"], check=True)
    numpy.testing.assert_allclose(sorted(map(tuple, ase.io.read(tmp_path / "u.xyz").positions)),
                                  sorted(map(tuple, cascade_tools.read(tmp_path / "c.txt").positions.astype(float))))
    for name, options in (("unit", lattice), ("constant", ["--lattice-constant", str(a)])):
        subprocess.run([TOOLS / "cascade-movie", "--format", "xyz", *options, tmp_path / name, tmp_path / "c.txt"],
                       check=True)
    at_unit, at_constant = (ase.io.read(tmp_path / f"{n}.xyz", format="xyz") for n in ("unit", "constant"))
    numpy.testing.assert_allclose(at_unit.positions * 2, at_constant.positions, rtol=1e-5)


def test_python_maps_the_reference_and_reads_a_movie_in_its_unit(tmp_path):
    a, cells = 2.855324, 6
    perfect = ase.build.bulk("Fe", "bcc", a=a, cubic=True).repeat((cells,) * 3)
    ase.io.write(tmp_path / "ref.data", perfect, format="lammps-data")
    atoms, _, box = damaged_crystal("bcc", a, cells, seed=30)
    write_dump(tmp_path / "grown.dump", atoms.positions * 1.05, box * 1.05)
    lattice = dict(lattice="bcc", lattice_constant=a, reference=tmp_path / "ref.data")
    command = [TOOLS / "cascade-import", tmp_path / "grown.dump", "--reference", tmp_path / "ref.data", "--lattice",
               "bcc", "--lattice-constant", str(a)]
    subprocess.run([*command, "-o", tmp_path / "True.txt"], check=True)
    [frame] = cascade_tools.import_frames(tmp_path / "grown.dump", **lattice)
    numpy.testing.assert_array_equal(frame.positions, cascade_tools.read(tmp_path / "True.txt").positions)
    numpy.testing.assert_array_equal(frame.params, cascade_tools.read(tmp_path / "True.txt").params)
    # Unmapped, a box 5% larger is not this crystal: refused in both.
    r = subprocess.run([*command, "--affine-mapping", "off", "-o", tmp_path / "off.txt"], capture_output=True)
    assert r.returncode == 1 and b"lie farther than a quarter of the sites' spacing" in r.stderr
    with pytest.raises(cascade_tools.CascadeError, match="farther than a quarter of the sites' spacing"):
        list(cascade_tools.import_frames(tmp_path / "grown.dump", affine_mapping=False, **lattice))
    # A movie read back in the unit it notes.
    subprocess.run([TOOLS / "cascade-movie", "--format", "extxyz", "--clusters", "spheres", tmp_path / "m",
                    tmp_path / "True.txt"], check=True)
    [back] = cascade_tools.import_frames(tmp_path / "m.xyz")
    drawn = cascade_tools.read(tmp_path / "True.txt")
    assert back.box == drawn.box == (12, 12, 12)
    assert sorted(map(tuple, back.positions.tolist())) == sorted(map(tuple, drawn.positions.tolist()))


@pytest.mark.parametrize("options, says", [
    (dict(ntypes=2**40), "ntypes 1099511627776 is not a whole number from 0 to 64"),
    (dict(type_map={"1": 2**40}), r"type_map\['1'\] 1099511627776 is not a whole number"),
    (dict(type_map={"1": 1.5}), r"type_map\['1'\] 1.5 is not a whole number"),
])
def test_integer_options_past_their_range_are_value_errors_naming_them(tmp_path, options, says):
    (tmp_path / "d.dump").write_text("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n"
                                     "0 31.7\n0 31.7\n0 31.7\nITEM: ATOMS id type x y z\n1 1 3.17 3.17 3.17\n")
    with pytest.raises(ValueError, match=says):
        list(cascade_tools.import_frames(tmp_path / "d.dump", **options))


def test_hcp_sites_take_a_unit_per_axis(tmp_path):
    """hcp Zr from ASE (its orthorhombic cell: x along a, y along sqrt(3)
    a, z along c), damaged: against its own sites, the defects are SciPy's
    nearest-site model's at the three units, clustered within a distance in
    Angstrom as a SciPy graph of the same distance joins them."""
    a, c = 3.232, 5.149
    crystal = ase.build.bulk("Zr", "hcp", a=a, c=c, orthorhombic=True).repeat((6, 4, 4))
    sites, box = crystal.positions.copy(), crystal.cell.lengths()
    rng = numpy.random.default_rng(11)
    atoms = crystal.copy()
    del atoms[rng.choice(len(atoms), 9, replace=False)]
    atoms.positions += rng.normal(0, 0.08, atoms.positions.shape)
    atoms += ase.Atoms("Zr" * 4, positions=sites[rng.choice(len(sites), 4, replace=False)] + 0.7)
    ase.io.write(tmp_path / "perfect.xyz", crystal, format="extxyz")
    ase.io.write(tmp_path / "frame.xyz", atoms, format="extxyz")
    units = cascade_tools.lattice_unit("hcp", a, c_over_a=c / a)
    numpy.testing.assert_allclose(units, (a / 2, numpy.sqrt(3) * a / 6, c / 2))
    assert cascade_tools.lattice_unit("fcc", 3.615) == 3.615 / 2
    on_lattice = numpy.rint((sites - sites[0]) / units).astype(int) % numpy.rint(box / units).astype(int)
    _, nearest = cKDTree(sites, boxsize=box).query(numpy.mod(atoms.positions, box))
    occupancy = numpy.bincount(nearest, minlength=len(sites))
    expected = sorted([(tuple(on_lattice[s]), 1) for s in numpy.flatnonzero(occupancy == 0)] +
                      [(tuple(on_lattice[s]), 2) for s in numpy.flatnonzero(occupancy > 1)])
    [frame] = cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="hcp", lattice_constant=a,
                                          c_over_a=c / a, reference=tmp_path / "perfect.xyz")
    assert sorted(zip(map(tuple, frame.positions.tolist()), frame.types.tolist())) == expected
    assert frame.box == tuple(numpy.rint(box / units).astype(int))
    # Clusters within 3.5 Angstrom: as the graph of the same pairs joins them.
    positions, types = frame.positions.astype(int), frame.types
    labels, records = cascade_tools.cluster(positions, types, frame.box, 3.5, lattice_unit=units)
    for kind in (1, 2):
        mine = numpy.flatnonzero(types == kind)
        pairs = cKDTree(positions[mine] * units, boxsize=numpy.array(frame.box) * units).query_pairs(3.5, output_type="ndarray")
        graph = numpy.zeros((len(mine), len(mine)), bool)
        graph[pairs[:, 0], pairs[:, 1]] = True
        count, theirs = connected_components(graph, directed=False)
        assert len(set(labels[mine])) == count
        assert len(set(zip(labels[mine], theirs))) == count
    [clustered] = cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="hcp", lattice_constant=a,
                                              c_over_a=c / a, reference=tmp_path / "perfect.xyz", cluster_distance=3.5)
    assert len(clustered) == len(records["types"])
    with pytest.raises(ValueError, match="give cluster_distance"):
        next(cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="hcp", lattice_constant=a, c_over_a=c / a,
                                         reference=tmp_path / "perfect.xyz", cutoff=2))
    shown = clustered.to_ase(lattice="hcp", lattice_constant=a, c_over_a=c / a, clusters="spheres")
    numpy.testing.assert_allclose(shown.cell.lengths(), numpy.array(frame.box) * units)
    numpy.testing.assert_allclose(shown.positions, clustered.positions[clustered.sizes > 0] * units)


def test_an_alloys_defects_by_species_from_python_and_the_tool(tmp_path):
    """A random fcc Cu-Ni crystal from ASE, damaged (atoms gone, doubled,
    swapped): by species, the defects are those a SciPy nearest-site model
    names, from Python and from cascade-import alike."""
    a = 3.56
    crystal = ase.build.bulk("Cu", "fcc", a=a, cubic=True).repeat((5, 5, 5))
    rng = numpy.random.default_rng(3)
    symbols = numpy.where(rng.random(len(crystal)) < 0.5, "Ni", "Cu")
    crystal.set_chemical_symbols(symbols)
    sites, box = crystal.positions.copy(), crystal.cell.lengths()
    atoms = crystal.copy()
    swapped = rng.choice(len(atoms), 6, replace=False)
    atoms.symbols[swapped] = numpy.where(symbols[swapped] == "Cu", "Ni", "Cu")
    del atoms[rng.choice(len(atoms), 5, replace=False)]
    atoms.positions += rng.normal(0, 0.05, atoms.positions.shape)
    extra = rng.choice(len(sites), 4, replace=False)
    atoms += ase.Atoms(["Cu", "Ni", "Ni", "Cu"], positions=sites[extra] + 0.6)
    ase.io.write(tmp_path / "perfect.xyz", crystal, format="extxyz")
    ase.io.write(tmp_path / "frame.xyz", atoms, format="extxyz")
    # The model: each atom to its nearest site; a crowded site filled by an
    # atom of its species, else by the nearest, an antisite.
    distance, nearest = cKDTree(sites, boxsize=box).query(numpy.mod(atoms.positions, box))
    elements = atoms.get_chemical_symbols()
    model = []
    for s in range(len(sites)):
        held = list(numpy.flatnonzero(nearest == s))
        own = symbols[s]
        if not held:
            model.append((s, f"V_{own}"))
            continue
        fills = next((i for i in held if elements[i] == own), None)
        if fills is None:
            fills = min(held, key=lambda i: (distance[i], i))
            model.append((s, f"A_{elements[fills]}_{own}"))
        model += [(s, f"I_{elements[i]}") for i in held if i != fills]
    types = {"V_Cu": 1, "V_Ni": 2, "I_Cu": 3, "I_Ni": 4, "A_Cu_Ni": 5, "A_Ni_Cu": None}
    where = numpy.rint(sites / (a / 2)).astype(int) % 10
    expected = sorted((tuple(where[s]), types[n]) for s, n in model if types[n] is not None)
    assert any(n.startswith("A_") for _, n in model) and any(n.startswith("I_") for _, n in model)
    [frame] = cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="fcc", lattice_constant=a,
                                          reference=tmp_path / "perfect.xyz", by_species=True, type_map=types)
    assert sorted(zip(map(tuple, frame.positions.tolist()), frame.types.tolist())) == expected
    out = tmp_path / "out.txt"
    r = subprocess.run([TOOLS / "cascade-import", tmp_path / "frame.xyz", "--reference", tmp_path / "perfect.xyz",
                        "--lattice", "fcc", "--lattice-constant", str(a), "--by-species", "--type-map",
                        ",".join(f"{k}={'none' if v is None else v}" for k, v in types.items()), "-o", out],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    numpy.testing.assert_array_equal(cascade_tools.read(out).params, frame.params)
    with pytest.raises(cascade_tools.CascadeError, match="which --type-map does not name"):
        next(cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="fcc", lattice_constant=a,
                                         reference=tmp_path / "perfect.xyz", by_species=True, type_map={"V_Cu": 1}))
    with pytest.raises(ValueError, match="by_species needs a reference"):
        next(cascade_tools.import_frames(tmp_path / "frame.xyz", lattice="fcc", lattice_constant=a, by_species=True))
