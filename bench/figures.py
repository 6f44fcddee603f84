"""The performance figures in one run, each as a ratio against a baseline
measured in the same run, on the same inputs:

- cascade-import --cluster-cutoff 2 on 1M defects, as a LAMMPS dump and as
  extended XYZ, against the SciPy script of bench/import_bench.py (the
  extended XYZ read with pandas too), with the peak bytes per defect;
- cascade-movie --format xyz,movie on 100,000 records (of sizes 1-50, and
  of small clusters), and cascade-convert -o and in place on 2M records,
  against the I/O floor (read the input, write the same sizes, sync and
  rename them: no parsing, no formatting);
- cascade-convert --check and -o on the 2M records gzip-, zstd- and
  xz-compressed, against decompressing by hand (igzip -dc, zstd -dc,
  xz -T0 -dc) into a plain file and the same command on that;
- with --before DIR (a build folder of an earlier version): conversion,
  movies, statistics and import on two cores (taskset -c 0,1), against the
  same commands of that build.

Every pair is run interleaved, RUNS times (default 5), each of the two
going first in turn, each run once the other's writes are on the disk; the
medians are given, and the ratio of the medians. The outputs are checked to
be the same bytes at -j 1, 2 and every core.

    /usr/bin/python3 bench/figures.py [--build build] [--floor FLOOR.c]
                                      [--before DIR] [--runs N]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import import_bench  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def timed(cmd):
    start = time.perf_counter()
    run(cmd)
    return time.perf_counter() - start


def pair(runs, ours, theirs):
    """Medians (s) of two interleaved commands (each a list, or a function).
    Each starts once the files the other wrote are on the disk, so that
    neither is timed writing back what the other left in the page cache;
    they take turns going first, as the second of two runs in a row finds
    the machine warmer (measured: 3% on two cores)."""
    a, b = [], []
    for turn in range(runs):
        for command, times in ((ours, a), (theirs, b)) if turn % 2 == 0 else ((theirs, b), (ours, a)):
            os.sync()
            times.append(command() if callable(command) else timed(command))
    return statistics.median(a), statistics.median(b)


def peak_kib(cmd):
    ran = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return int(ran.stderr.strip().splitlines()[-1])


def make_cascade(path, records, seed=2):
    """A cascade file of `records` records of types 1-2, sizes 1-50."""
    if path.exists():
        return
    rng = numpy.random.default_rng(seed)
    pos = rng.integers(0, 60000, (records, 3))
    typ = rng.integers(1, 3, records)
    size = rng.integers(1, 51, records)
    with open(path, "w") as out:
        out.write("generated\n# end of comments\n0.5\n60000 60000 60000\n2 2\n")
        table = numpy.column_stack([pos, numpy.full(records, 2), numpy.ones(records, int), typ,
                                    numpy.full(records, 2), size])
        numpy.savetxt(out, table, fmt="%d")


def make_mixed(path, records, seed=3):
    """A cascade file of `records` small clusters (sizes 1-5) of three types,
    with a third parameter: a movie several times the size of its input."""
    if path.exists():
        return
    rng = numpy.random.default_rng(seed)
    pos = rng.integers(0, 60000, (records, 3))
    typ = rng.integers(1, 4, records)
    size = rng.integers(1, 6, records)
    third = rng.integers(0, 1000, records) / 1000
    with open(path, "w") as out:
        out.write("mixed\n#\n0.5\n60000 60000 60000\n3 3\n")
        for (x, y, z), t, n, f in zip(pos, typ, size, third):
            out.write(f"{x} {y} {z} 3  1 {t}  2 {n}  3 {f:g}\n")


def dump_as_extxyz(dump, path):
    if path.exists():
        return
    with open(dump) as f:
        head = [next(f) for _ in range(9)]
        side = float(head[5].split()[1])
        count = int(head[3])
        with open(path, "w") as out:
            out.write(f'{count}\nLattice="{side} 0 0 0 {side} 0 0 0 {side}" Properties=type:I:1:pos:R:3 '
                      f'pbc="T T T"\n')
            for line in f:
                _, rest = line.split(" ", 1)
                out.write(rest)


def scipy_import_extxyz(xyz, out, cutoff):
    """The SciPy script on extended XYZ: the same as on the dump, read by pandas."""
    import pandas

    with open(xyz) as f:
        next(f)
        side = round(float(next(f).split('"')[1].split()[0]) / import_bench.A)
    atoms = pandas.read_csv(xyz, sep=" ", skiprows=2, header=None, names=["type", "x", "y", "z"])
    return import_bench.cluster_and_write(atoms, side, out, cutoff)


def same_at_every_j(cmd_for, outputs):
    """cmd_for(j) run at -j 1, 2 and every core gives the same bytes."""
    seen = None
    for j in (1, 2, os.cpu_count()):
        run(cmd_for(j))
        got = [pathlib.Path(o).read_bytes() for o in outputs]
        if seen is not None and got != seen:
            return False
        seen = got
    return True


class table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, theirs, baseline, note=""):
        ratio = theirs / ours if ours > 0 else float("inf")
        self.rows.append((what, ours, theirs, baseline, ratio, note))
        print(f"{what}: {ours * 1e3:,.0f} ms; {baseline}: {theirs * 1e3:,.0f} ms; "
              f"{'ours/theirs' if ratio < 1 else 'theirs/ours'} "
              f"{(1 / ratio if ratio < 1 else ratio):.2f}x {note}", flush=True)


def main():
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(here.parent / "build"))
    parser.add_argument("--floor", default=str(here.parent.parent / "shared" / "floor" / "floor.c"),
                        help="the I/O floor's C source")
    parser.add_argument("--before", help="a build folder of an earlier version, for the two-core figures")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=os.environ.get("CASCADE_BENCH_DIR",
                                                         str(pathlib.Path(tempfile.gettempdir()) / "cascade-figures")))
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    tool = {name: str(build / name) for name in ("cascade-import", "cascade-convert", "cascade-movie",
                                                    "cascade-stats")}
    root = pathlib.Path(args.dir)
    root.mkdir(parents=True, exist_ok=True)
    os.chdir(root)
    runs = args.runs
    out = table()

    # Import against SciPy, LAMMPS dump and extended XYZ.
    dump = root / "defects-1000000.dump"
    import_bench.make_dump(dump, 1_000_000)
    xyz = root / "defects-1000000.xyz"
    dump_as_extxyz(dump, xyz)
    for label, source, script in (("LAMMPS dump", dump, import_bench.scipy_import),
                                  ("extended XYZ", xyz, scipy_import_extxyz)):
        cmd = [tool["cascade-import"], "--cluster-cutoff", "2", str(source), "-o", "import.txt"]

        def theirs(script=script, source=source):
            start = time.perf_counter()
            script(source, root / "scipy.txt", 2)
            return time.perf_counter() - start

        ours_t, theirs_t = pair(max(3, runs // 2), cmd, theirs)
        peak = peak_kib(cmd) * 1024 / 1_000_000
        ours_sizes = numpy.sort(numpy.loadtxt("import.txt", skiprows=import_bench.records_start("import.txt"), usecols=7, dtype=numpy.int64, ndmin=1))
        same = numpy.array_equal(ours_sizes, script(source, root / "scipy.txt", 2))
        every_j = same_at_every_j(lambda j, cmd=cmd: cmd + ["-j", str(j)], ["import.txt"])
        out.add(f"cascade-import, 1M defects, {label}", ours_t, theirs_t, "the SciPy script",
                f"({peak:.0f} bytes a defect at peak; same clusters: {same}; same bytes at every -j: {every_j})")

    # Movies and conversion against the floor.
    floor = None
    if pathlib.Path(args.floor).exists():
        floor = str(root / "floor")
        run(["cc", "-O2", "-o", floor, args.floor])
    small, big, mixed = root / "records-100000.txt", root / "records-2000000.txt", root / "mixed-100000.txt"
    make_cascade(small, 100_000)
    make_cascade(big, 2_000_000)
    make_mixed(mixed, 100_000)
    movie = [tool["cascade-movie"], "--format", "xyz,movie", "run", str(small)]
    convert = [tool["cascade-convert"], str(big), "-o", "big.cfg"]
    run(movie)
    run(convert)
    movie_j = same_at_every_j(lambda j: movie[:1] + ["-j", str(j)] + movie[1:], ["run.xyz", "run.movie"])
    convert_j = same_at_every_j(lambda j: convert + ["-j", str(j)], ["big.cfg"])
    if floor:
        movie_floor = [floor, str(small), "--", "floor.xyz", str(os.path.getsize("run.xyz")), "floor.movie",
                       str(os.path.getsize("run.movie"))]
        convert_floor = [floor, str(big), "--", "floor.cfg", str(os.path.getsize("big.cfg"))]
        ours_t, floor_t = pair(runs, movie, movie_floor)
        out.add("cascade-movie --format xyz,movie, 100,000 records", ours_t, floor_t, "the I/O floor",
                f"(same bytes at every -j: {movie_j})")
        ours_t, floor_t = pair(runs, convert, convert_floor)
        out.add("cascade-convert -o, 2M records", ours_t, floor_t, "the I/O floor",
                f"(same bytes at every -j: {convert_j})")
        # Small clusters: the output several times the input, so the fixed
        # costs show.
        mixed_movie = [tool["cascade-movie"], "--format", "xyz,movie", "mixed", str(mixed)]
        run(mixed_movie)
        mixed_floor = [floor, str(mixed), "--", "floor.xyz", str(os.path.getsize("mixed.xyz")), "floor.movie",
                       str(os.path.getsize("mixed.movie"))]
        ours_t, floor_t = pair(runs, mixed_movie, mixed_floor)
        out.add("cascade-movie --format xyz,movie, 100,000 small clusters", ours_t, floor_t, "the I/O floor")
        # In place: each run on a fresh copy (not timed), replaced by its conversion.
        in_place = root / "in-place.txt"

        def fresh_then(command):
            def go():
                shutil.copyfile(big, in_place)
                os.sync()
                return timed(command)
            return go

        converted = os.path.getsize("big.cfg")
        ours_t, floor_t = pair(runs, fresh_then([tool["cascade-convert"], str(in_place)]),
                               fresh_then([floor, str(in_place), "--", str(in_place), str(converted)]))
        out.add("cascade-convert in place, 2M records", ours_t, floor_t, "the I/O floor")
    else:
        print(f"no I/O floor ({args.floor} is not there): movie and conversion figures left out")

    # Compressed inputs against decompressing by hand.
    for suffix, compress, by_hand in ((".gz", ["igzip", "-c"], ["igzip", "-dc"]),
                                      (".zst", ["zstd", "-q", "-c"], ["zstd", "-q", "-dc"]),
                                      (".xz", ["xz", "-T0", "-c"], ["xz", "-T0", "-dc"])):
        if shutil.which(compress[0]) is None:
            print(f"{compress[0]} is not installed: {suffix} left out")
            continue
        packed = root / ("records-2000000.txt" + suffix)
        if not packed.exists():
            with open(packed, "wb") as f:
                subprocess.run(compress + [str(big)], check=True, stdout=f)
        plain = root / "by-hand.txt"

        def by_hand_then(command, by_hand=by_hand, packed=packed, plain=plain):
            start = time.perf_counter()
            with open(plain, "wb") as f:
                subprocess.run(by_hand + [str(packed)], check=True, stdout=f)
            run(command(str(plain)))
            return time.perf_counter() - start

        for what, command in (("--check", lambda f: [tool["cascade-convert"], "--check", f]),
                              ("-o", lambda f: [tool["cascade-convert"], f, "-o", "packed.cfg"])):
            ours_t, theirs_t = pair(runs, command(str(packed)), lambda command=command: by_hand_then(command))
            out.add(f"cascade-convert {what}, 2M records {suffix}", ours_t, theirs_t,
                    f"{' '.join(by_hand)} into a plain file, then the same")

    # Two cores against an earlier build.
    if args.before:
        before = pathlib.Path(args.before).resolve()
        two = ["taskset", "-c", "0,1"]
        for name, cmd in (("cascade-convert -o, 2M records", convert),
                          ("cascade-movie, 100,000 records", movie),
                          ("cascade-stats, 2M records", [tool["cascade-stats"], str(big)]),
                          ("cascade-import, 1M defects", [tool["cascade-import"], "--cluster-cutoff", "2",
                                                          str(dump), "-o", "import.txt"])):
            old = [str(before / pathlib.Path(cmd[0]).name)] + cmd[1:]
            ours_t, old_t = pair(runs, two + cmd, two + old)
            out.add(f"{name}, 2 cores", ours_t, old_t, f"the build in {before}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
