"""Runs the recipes of docs/python.md as they stand, on a generated
database with bad files among them, and checks what they found."""
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from recipes import recipes  # noqa: E402


def main(doc):
    found = recipes(pathlib.Path(doc))
    assert set(found) == {"read-many", "report", "dask"}, f"recipes in {doc}: {sorted(found)}"
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        os.mkdir("cascades")
        for i in range(1200):
            pathlib.Path(f"cascades/run-{i:04d}.txt").write_text(
                f"#\n0.5 100 100 100 2 2\n{i % 100} 1 2 2 1 {i % 3} 2 {i % 7 + 1}\n")
        pathlib.Path("cascades/run-0500.txt").write_text("#\n0 1 1 1 3 2\n")
        env = dict(os.environ)
        done = subprocess.run([sys.executable, "-c", found["read-many"]], capture_output=True, text=True, env=env,
                              check=True)
        assert done.stdout.startswith("1199 read; 1 bad: ['cascades/run-0500.txt']"), done.stdout
        done = subprocess.run([sys.executable, "-c", found["report"]], capture_output=True, text=True, env=env,
                              check=True)
        assert done.stdout.strip() == "1199 files in report.html", done.stdout
        assert pathlib.Path("report_files/table.js").is_file()
        pathlib.Path("dask_recipe.py").write_text(found["dask"])
        done = subprocess.run([sys.executable, "dask_recipe.py"], capture_output=True, text=True, env=env,
                              timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.strip().endswith("1199 files, 1199 records"), done.stdout
    print("3 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1])
