"""cascade_tools.read on a large generated file: memory per record above the
interpreter (with NumPy and the package imported), and time beside the
converter checking the same file, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/read_bench.py build/cascade-convert [RECORDS]
"""
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time


def rss_kib():
    """The current resident set size."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def write_generated(path, records):
    import numpy

    rng = numpy.random.default_rng(1)
    with open(path, "w") as out:
        out.write("generated\n# end\n1e-07\n65536 65536 65536\n3 4\n")
        step = 200000
        for first in range(0, records, step):
            n = min(step, records - first)
            pos = rng.integers(0, 65536, size=(n, 3))
            t = rng.integers(0, 4, size=n)
            s = rng.integers(1, 51, size=n)
            e = rng.integers(0, 100000, size=n)
            out.write("".join(f"{x} {y} {z} 3 1 {a} 2 {b} 3 {c // 1000}.{c % 1000:03d}\n"
                              for (x, y, z), a, b, c in zip(pos.tolist(), t.tolist(), s.tolist(), e.tolist())))


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main(converter, records=2_000_000, repetitions=3):
    import cascade_tools

    folder = pathlib.Path(tempfile.gettempdir()) / "cascade-python-bench"
    folder.mkdir(exist_ok=True)
    path = folder / f"cascade-{records}.txt"
    if not path.exists():
        # In a child, so that making the file does not raise this process's peak.
        pid = os.fork()
        if pid == 0:
            write_generated(path, records)
            os._exit(0)
        os.waitpid(pid, 0)

    before = rss_kib()  # the peak below is the process's since it started
    start = time.perf_counter()
    c = cascade_tools.read(path)
    first = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    per_record = (peak - before) * 1024 / len(c)
    del c

    reads, converts, checks = [first], [], []
    output = folder / "converted.txt"
    for _ in range(repetitions):
        start = time.perf_counter()
        cascade_tools.read(path)
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        subprocess.run([converter, "-q", "-o", str(output), str(path)], check=True)
        converts.append(time.perf_counter() - start)
        start = time.perf_counter()
        subprocess.run([converter, "--check", "-q", "-j", "1", str(path)], check=True)
        checks.append(time.perf_counter() - start)
    print(f"records: {records}  file: {os.path.getsize(path) / 1e6:.1f} MB")
    print(f"peak memory while reading, above the interpreter: {per_record:.1f} bytes per record")
    print(f"read (median of {len(reads)}): {median(reads) * 1000:.0f} ms")
    print(f"cascade-convert -o OUT (median of {len(converts)}): {median(converts) * 1000:.0f} ms")
    print(f"cascade-convert --check -j 1 (median of {len(checks)}): {median(checks) * 1000:.0f} ms")
    print(f"read / converter: {median(reads) / median(converts):.2f}; "
          f"read / one-thread check: {median(reads) / median(checks):.2f}")


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
