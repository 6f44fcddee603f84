"""cascade_tools.read_many against a Python loop over read and against
pandas.read_csv of the same records (all of equal length, which pandas can
read), in the same run: on 2,000 small files and on 10 files of 1M records.
The machine's own ceiling is measured beside them: cascade-convert --check
of the same files on one thread and on as many as read_many uses (no Python
at all), since what more threads give depends on the machine.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/read_many_bench.py [build/cascade-convert]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy


def write_files(folder, count, records, seed=1):
    """`count` files of `records` records each, every record "x y z 3 1 t 2 s 3 e"."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    rng = numpy.random.default_rng(seed)
    for k in range(count):
        path = folder / f"c{k:05d}.txt"
        paths.append(path)
        if path.exists():
            continue
        pos = rng.integers(0, 65536, size=(records, 3))
        t, s, e = rng.integers(0, 4, records), rng.integers(1, 51, records), rng.integers(0, 1000, records)
        body = "".join(f"{x} {y} {z} 3 1 {a} 2 {b} 3 {c}\n"
                       for (x, y, z), a, b, c in zip(pos.tolist(), t.tolist(), s.tolist(), e.tolist()))
        path.write_text("generated\n#\n1e-07 65536 65536 65536 3 3\n" + body)
    return paths


def best(run, repetitions=3):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    import cascade_tools
    import pandas

    root = pathlib.Path(tempfile.gettempdir()) / "cascade-read-many-bench"
    cores = len(os.sched_getaffinity(0))
    jobs = max(1, cores - 1)  # read_many's default
    tool = sys.argv[1] if len(sys.argv) > 1 else "build/cascade-convert"
    for label, count, records in (("2,000 files of 200 records", 2000, 200), ("10 files of 1M records", 10, 1_000_000)):
        paths = write_files(root / f"{count}x{records}", count, records)
        many = best(lambda: [c for _, c in cascade_tools.read_many(paths)])
        loop = best(lambda: [cascade_tools.read(p) for p in paths])
        names = ["x", "y", "z", "n", "k1", "type", "k2", "size", "k3", "p3"]
        frames = best(lambda: [pandas.read_csv(p, sep=" ", skiprows=3, header=None, names=names) for p in paths],
                      repetitions=1)
        ceiling = ""
        if os.access(tool, os.X_OK):
            one = best(lambda: subprocess.run([tool, "--check", "-j", "1", *paths], check=True, capture_output=True))
            all_ = best(lambda: subprocess.run([tool, "--check", "-j", str(jobs), *paths], check=True, capture_output=True))
            ceiling = f"; cascade-convert --check -j {jobs} vs -j 1: {one / all_:.1f}x"
        print(f"{label}: read_many {many * 1e3:.0f} ms; loop over read {loop * 1e3:.0f} ms "
              f"({loop / many:.1f}x); pandas.read_csv loop {frames * 1e3:.0f} ms ({frames / many:.1f}x); "
              f"{jobs} threads{ceiling}")


if __name__ == "__main__":
    sys.exit(main())
