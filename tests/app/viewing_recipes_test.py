"""Runs the recipes of docs/viewing.md as they stand, on movies of generated
cascade files whose frames differ in size (so that placeholders fill the
smaller ones), and checks that each recipe sees exactly the defects."""
import os
import pathlib
import subprocess
import sys
import tempfile
import warnings

warnings.simplefilter("ignore")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from recipes import recipes  # noqa: E402


def main(tool_dir, doc):
    found = recipes(pathlib.Path(doc))
    assert set(found) == {"movie", "ase", "mdanalysis"}, f"recipes in {doc}: {sorted(found)}"
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        os.mkdir("run7")
        # Frames of 3, 1 and 2 clusters (types 0..6, some outside the
        # element table), at times out of file-name order.
        frames = [(2e-12, [(1, 2, 3, 2, 5), (10, 10, 10, 5, 1), (7, 8, 9, 6, 40)]),
                  (1e-12, [(50, 50, 50, 1, 3)]),
                  (3.5e-12, [(4, 4, 4, 0, 2), (60, 60, 60, 3, 1)])]
        for k, (time, records) in enumerate(frames):
            lines = [f"{x} {y} {z} 2 1 {t} 2 {s}" for x, y, z, t, s in records]
            pathlib.Path(f"run7/step-{k}.txt").write_text(f"#\n{time} 100 100 100 6 6\n" + "\n".join(lines) + "\n")
        env = dict(os.environ, PATH=f"{tool_dir}{os.pathsep}{os.environ['PATH']}")
        subprocess.run(["bash", "-c", found["movie"]], check=True, env=env)
        ordered = sorted(frames)
        # Each recipe prints one line per frame: its time or index, then the
        # number of real particles.
        for name in ("ase", "mdanalysis"):
            done = subprocess.run([sys.executable, "-W", "ignore", "-c", found[name]],
                                  capture_output=True, text=True, check=True)
            lines = done.stdout.splitlines()
            assert len(lines) == len(ordered), f"{name}: {done.stdout}"
            for k, (line, (time, records)) in enumerate(zip(lines, ordered)):
                fields = line.split()
                assert int(fields[1]) == len(records), f"{name}: frame {k}: {line}"
                if name == "ase":
                    assert float(fields[0]) == time, f"{name}: frame {k}: {line}"
                else:
                    assert int(fields[0]) == k, f"{name}: frame {k}: {line}"
            print(f"recipe {name}: {len(lines)} frames, the defects exactly")
    print("3 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
