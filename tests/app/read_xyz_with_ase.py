"""Opens every XYZ movie in a folder with ASE and checks that ASE sees the
frames, atom counts and symbols that the file's own count lines declare."""
import pathlib
import sys

import ase.io


def declared_frames(path):
    lines = path.read_text().splitlines()
    frames, at = [], 0
    while at < len(lines):
        count = int(lines[at])
        atoms = lines[at + 2 : at + 2 + count]
        assert len(atoms) == count, f"{path}: frame {len(frames)} is short of atom lines"
        frames.append([line.split()[0] for line in atoms])
        at += 2 + count
    return frames


def main(folder):
    movies = sorted(pathlib.Path(folder).glob("*.xyz"))
    if not movies:
        print(f"no XYZ movies in {folder}")
        return 1
    for path in movies:
        expected = declared_frames(path)
        frames = ase.io.read(str(path), index=":")
        assert len(frames) == len(expected), f"{path}: ASE read {len(frames)} frames, not {len(expected)}"
        for k, (atoms, symbols) in enumerate(zip(frames, expected)):
            got = atoms.get_chemical_symbols()
            assert got == symbols, f"{path}: frame {k}: ASE read {got[:5]}..., not {symbols[:5]}..."
        print(f"{path.name}: {len(frames)} frames, {sum(len(f) for f in expected)} atoms, read by ASE")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
