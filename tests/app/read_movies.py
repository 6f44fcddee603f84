"""Opens every movie the tool tests left in a folder with the readers our
users have: ASE for the plain and extended XYZ movies and the LAMMPS dumps,
MDAnalysis for the plain XYZ movies and the dumps. Each must see the frames,
counts and columns that the file itself declares."""
import pathlib
import sys
import warnings

import ase.io
import MDAnalysis
import numpy

warnings.simplefilter("ignore")


def declared_xyz_frames(path):
    lines = path.read_text().splitlines()
    frames, at = [], 0
    while at < len(lines):
        count = int(lines[at])
        atoms = lines[at + 2 : at + 2 + count]
        assert len(atoms) == count, f"{path}: frame {len(frames)} is short of atom lines"
        frames.append((lines[at + 1], [line.split() for line in atoms]))
        at += 2 + count
    return frames


def check_plain_xyz(path):
    expected = declared_xyz_frames(path)
    frames = ase.io.read(str(path), index=":", format="extxyz")
    assert len(frames) == len(expected), f"{path}: ASE read {len(frames)} frames, not {len(expected)}"
    for k, (atoms, (_, lines)) in enumerate(zip(frames, expected)):
        symbols = [line[0] for line in lines]
        assert atoms.get_chemical_symbols() == symbols, f"{path}: frame {k}: other symbols"
    # MDAnalysis keeps the first frame's count: every frame must have it.
    universe = MDAnalysis.Universe(str(path), format="XYZ", topology_format="XYZ")
    assert universe.trajectory.n_frames == len(expected), f"{path}: MDAnalysis read other frames"
    for ts, (_, lines) in zip(universe.trajectory, expected):
        assert ts.n_atoms == len(lines), f"{path}: MDAnalysis frame {ts.frame} has {ts.n_atoms} atoms"
        got = ts.positions[:, 0].astype(float)
        want = numpy.array([float(line[1]) for line in lines])
        assert numpy.allclose(got, want, atol=1e-3), f"{path}: MDAnalysis frame {ts.frame} positions"
    return len(expected)


def check_extended_xyz(path):
    expected = declared_xyz_frames(path)
    frames = ase.io.read(str(path), index=":", format="extxyz")
    assert len(frames) == len(expected), f"{path}: ASE read {len(frames)} frames"
    for k, (atoms, (comment, lines)) in enumerate(zip(frames, expected)):
        lattice = comment.split('"')[1].split()
        assert numpy.allclose(atoms.cell.array.flatten(), [float(v) for v in lattice]), f"{path}: cell"
        assert atoms.pbc.all(), f"{path}: pbc"
        assert atoms.info["Time"] == float(comment.split("Time=")[1].split()[0]), f"{path}: Time"
        for column, index in (("cluster", 4), ("type", 5), ("size", 6)):
            assert list(atoms.arrays[column]) == [int(line[index]) for line in lines], f"{path}: {column}"
        for column, index in (("radius", 7), ("transparency", 8)):
            want = [float(line[index]) for line in lines]
            assert list(atoms.arrays[column]) == want, f"{path}: frame {k}: {column} not exact"
        want = [[float(v) for v in line[1:4]] for line in lines]
        assert atoms.positions.tolist() == want, f"{path}: frame {k}: positions not exact"
        # The documented selection of the placeholders picks them exactly.
        placeholders = atoms.arrays["transparency"] == 1
        assert ((atoms.symbols == "X") == placeholders).all(), f"{path}: frame {k}: species X"
    return len(expected)


def check_lammps_dump(path):
    text = path.read_text().splitlines()
    counts = [int(text[i + 1]) for i, line in enumerate(text) if line == "ITEM: NUMBER OF ATOMS"]
    frames = ase.io.read(str(path), index=":", format="lammps-dump-text")
    assert [len(f) for f in frames] == counts, f"{path}: ASE read counts {[len(f) for f in frames]}"
    rows = [line.split() for line in text if len(line.split()) == 9 and not line.startswith("ITEM")]
    at = 0
    for k, atoms in enumerate(frames):
        frame = rows[at : at + len(atoms)]
        at += len(atoms)
        # ASE reads LAMMPS type 1, the placeholders', as H.
        placeholders = [line[-1] == "1" for line in frame]
        assert ((atoms.numbers == 1) == placeholders).all(), f"{path}: frame {k}: type 1"
    universe = MDAnalysis.Universe(str(path), format="LAMMPSDUMP", topology_format="LAMMPSDUMP")
    assert universe.trajectory.n_frames == len(counts), f"{path}: MDAnalysis read other frames"
    for ts in universe.trajectory:
        assert ts.n_atoms == counts[ts.frame], f"{path}: MDAnalysis frame {ts.frame}"
    assert len(set(counts)) == 1, f"{path}: the count changes between frames"
    return len(counts)


def main(folder):
    checks = {".xyz": check_plain_xyz, ".extxyz": check_extended_xyz, ".lammpstrj": check_lammps_dump}
    movies = sorted(p for p in pathlib.Path(folder).iterdir() if p.suffix in checks)
    kinds = {p.suffix for p in movies}
    if kinds != set(checks):
        print(f"{folder} lacks movies of kinds {sorted(set(checks) - kinds)}")
        return 1
    for path in movies:
        frames = checks[path.suffix](path)
        print(f"{path.name}: {frames} frames, read by ASE and MDAnalysis")
    print(f"{len(movies)} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
