"""cascade_tools against the C++ tools on the example and generated files."""
import gzip
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import ase.io
import numpy
import pytest

import cascade_tools

TOOLS = pathlib.Path(os.environ["CASCADE_BIN_DIR"])
EXAMPLE = pathlib.Path(os.environ["CASCADE_EXAMPLES_DIR"]) / "cascade.txt"


def tool(name, *args, **kwargs):
    args = [a if isinstance(a, bytes) else str(a) for a in args]
    return subprocess.run([str(TOOLS / name), *args], capture_output=True, **kwargs)


def generated(path, records, seed=1):
    """A cascade file of `records` records of types 0..3 and sizes 1..40."""
    rng = numpy.random.default_rng(seed)
    pos = rng.integers(0, 65536, size=(records, 3))
    types = rng.integers(0, 4, size=records)
    sizes = rng.integers(1, 41, size=records)
    energy = rng.integers(0, 100000, size=records) / 1000
    lines = [f"{x} {y} {z} 3 1 {t} 2 {s} 3 {e:.3f}" for (x, y, z), t, s, e in zip(pos, types, sizes, energy)]
    path.write_text("generated\n# end\n1e-07\n65536 65536 65536\n3 4\n" + "\n".join(lines) + "\n")
    return path


def configuration_arrays(text):
    """Positions and parameters from a configuration input file."""
    lines = text.split("\n")[5:]
    positions, params = [], []
    for line in lines:
        fields = line.split("\t")[1:]
        positions.append([int(v) for v in fields[:3]])
        params.append([float(pair.split()[1]) for pair in fields[4:]])
    return numpy.array(positions, dtype=numpy.uint16), numpy.array(params, dtype=numpy.float32)


@pytest.fixture(params=["example", "generated"])
def cascade_file(request, tmp_path):
    if request.param == "example":
        return shutil.copy(EXAMPLE, tmp_path / "cascade.txt")
    return generated(tmp_path / "generated.txt", 3000)


def test_arrays_match_the_converter(cascade_file):
    c = cascade_tools.read(cascade_file)
    converted = tool("cascade-convert", "-o", "-", cascade_file)
    assert converted.returncode == 0
    positions, params = configuration_arrays(converted.stdout.decode())
    assert len(c) == len(positions)
    assert c.positions.dtype == numpy.uint16 and c.positions.shape == (len(c), 3)
    assert c.params.dtype == numpy.float32 and c.params.shape == (len(c), c.nparameters)
    numpy.testing.assert_array_equal(c.positions, positions)
    numpy.testing.assert_array_equal(c.params, params)
    numpy.testing.assert_array_equal(c.types, numpy.trunc(params[:, 0]).astype(numpy.int64))
    numpy.testing.assert_array_equal(c.sizes, numpy.trunc(params[:, 1]).astype(numpy.int64))
    assert c.types.dtype == numpy.int64


def test_compressed_files_read_as_the_plain_ones(cascade_file, tmp_path):
    plain = cascade_tools.read(cascade_file)
    packed = tmp_path / "packed.txt.gz"
    packed.write_bytes(gzip.compress(pathlib.Path(cascade_file).read_bytes()))
    c = cascade_tools.read(packed)
    numpy.testing.assert_array_equal(c.positions, plain.positions)
    numpy.testing.assert_array_equal(c.params, plain.params)
    packed.write_bytes(packed.read_bytes()[:-9])
    with pytest.raises(cascade_tools.CascadeError, match="the file is cut short"):
        cascade_tools.read(packed)


def test_header_and_statistics_match_cascade_stats(cascade_file):
    c = cascade_tools.read(cascade_file)
    stats = json.loads(tool("cascade-stats", "--json", cascade_file).stdout)[0]
    del stats["file"]
    assert c.statistics() == stats
    assert (c.start_time, list(c.box), c.ntypes, c.nparameters) == (
        stats["start_time"], stats["box"], stats["ntypes"], stats["nparameters"])


def test_to_ase_matches_the_extended_xyz_movie(cascade_file, tmp_path):
    c = cascade_tools.read(cascade_file)
    for clusters in ("points", "spheres"):
        base = tmp_path / clusters
        made = tool("cascade-movie", "--format", "extxyz", "--clusters", clusters, "--lattice-constant", 2.5,
                    base, cascade_file)
        assert made.returncode == 0, made.stdout
        movie = ase.io.read(f"{base}.xyz", index=0)
        movie = movie[movie.arrays["transparency"] == 0]  # without placeholders
        atoms = c.to_ase(lattice_constant=2.5, clusters=clusters)
        assert len(atoms) == len(movie)
        assert atoms.get_chemical_symbols() == movie.get_chemical_symbols()
        numpy.testing.assert_allclose(atoms.positions, movie.positions, rtol=1e-5, atol=1e-4)
        numpy.testing.assert_allclose(atoms.cell.array, movie.cell.array)
        assert atoms.pbc.all() and atoms.info["Time"] == movie.info["Time"]
        numpy.testing.assert_array_equal(atoms.arrays["cluster"], movie.arrays["cluster"])
        numpy.testing.assert_array_equal(atoms.arrays["size"], movie.arrays["size"])
        numpy.testing.assert_allclose(atoms.arrays["radius"], movie.arrays["radius"], rtol=1e-5)
    assert len(c.points()) == len(c.point_record()) == c.sizes.clip(0).sum()


def test_to_ase_refuses_more_points_than_max_points(tmp_path):
    huge = tmp_path / "huge.txt"
    huge.write_text("#\n0 100 100 100 2 2\n1 1 1 2 1 1 2 3\n2 2 2 2 1 1 2 1e9\n")
    c = cascade_tools.read(huge)
    with pytest.raises(ValueError, match="record 2: a cluster of size 1000000000"):
        c.to_ase()
    assert len(c.to_ase(clusters="spheres")) == 2
    assert len(cascade_tools.read(EXAMPLE).to_ase(max_points=21)) == 21
    with pytest.raises(ValueError, match="record 4: a cluster of size 3"):
        cascade_tools.read(EXAMPLE).to_ase(max_points=20)


def test_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        cascade_tools.read(tmp_path / "missing.txt")
    with pytest.raises(IsADirectoryError):
        cascade_tools.check(tmp_path)
    for text in ("#\n0 1 1 1 3 2\n", "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n", "no hash\n", "#\n0 1 1 1 2 2\n1 x 1 0\n"):
        bad = tmp_path / "bad.txt"
        bad.write_text(text)
        expected = tool("cascade-convert", bad).stdout.decode()
        for call in (cascade_tools.read, cascade_tools.check, cascade_tools.convert):
            with pytest.raises(cascade_tools.CascadeError) as caught:
                call(bad)
            # The converter's message, after a line naming the file where it does not.
            message = str(caught.value) + "\n"
            assert message.endswith(expected) and str(bad) in message
            assert message == expected or message == f"ERROR: {bad}: this file is rejected:\n{expected}"
            assert caught.value.filename == str(bad)
            assert isinstance(caught.value, ValueError)
        assert bad.read_text() == text
    with pytest.raises(FileNotFoundError) as caught:
        cascade_tools.read(tmp_path / "missing.txt")
    assert caught.value.filename == str(tmp_path / "missing.txt")
    # A folder as the output is an OSError, not a rejected cascade.
    good = shutil.copy(EXAMPLE, tmp_path / "good.txt")
    with pytest.raises(IsADirectoryError) as caught:
        cascade_tools.convert(good, tmp_path)
    assert caught.value.filename == str(tmp_path)
    assert pathlib.Path(good).read_bytes() == EXAMPLE.read_bytes()
    if os.geteuid() != 0:  # root may read anything
        locked = shutil.copy(EXAMPLE, tmp_path / "locked.txt")
        os.chmod(locked, 0)
        with pytest.raises(PermissionError):
            cascade_tools.read(locked)


def test_endless_zeros_are_refused_at_the_first(tmp_path):
    sparse = tmp_path / "sparse.txt"
    with open(sparse, "wb") as f:
        f.truncate(8 << 30)
    for path in ("/dev/zero", sparse):
        for call in (cascade_tools.read, cascade_tools.check):
            with pytest.raises(cascade_tools.CascadeError, match="it holds a NUL byte"):
                call(path)
        [(_, refused)] = list(cascade_tools.read_many([path]))
        assert isinstance(refused, cascade_tools.CascadeError)


def test_paths_as_the_file_system_takes_them(tmp_path):
    victim = shutil.copy(EXAMPLE, tmp_path / "victim.txt")
    for call in (cascade_tools.read, cascade_tools.check, cascade_tools.convert):
        with pytest.raises(ValueError, match="null byte"):
            call(str(victim) + "\0.bak")
    assert pathlib.Path(victim).read_bytes() == EXAMPLE.read_bytes()
    # A name that is not UTF-8, given as str (surrogate escapes) or bytes.
    odd = os.fsdecode(bytes(tmp_path) + b"/caf\xe9.txt")
    shutil.copy(EXAMPLE, odd)
    assert len(cascade_tools.read(odd)) == len(cascade_tools.read(os.fsencode(odd))) == 5
    with pytest.raises(FileNotFoundError) as caught:
        cascade_tools.read(odd + "x")
    assert caught.value.filename == odd + "x"
    # The statistics' JSON stays valid and gives the name back.
    stats = tool("cascade-stats", "--json", os.fsencode(odd))
    assert os.fsencode(json.loads(stats.stdout)[0]["file"]) == os.fsencode(odd)


def test_a_fifo_is_read_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"cat '{EXAMPLE}' > '{fifo}'"])
    c = cascade_tools.read(fifo)
    writer.wait()
    assert len(c) == 5 and c.box == (100.0, 100.0, 200.0)


def test_ctrl_c_interrupts_a_read(tmp_path):
    """A read that waits on a FIFO whose writer sends nothing more ends with
    KeyboardInterrupt at Ctrl-C, promptly."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = f"""
import cascade_tools, sys
try:
    cascade_tools.read({str(fifo)!r})
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    reader = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=env)
    with open(fifo, "w") as writer:  # open, a first line, and nothing more for now
        writer.write("comment\n")
        writer.flush()
        time.sleep(0.5)
        reader.send_signal(signal.SIGINT)
        out, _ = reader.communicate(timeout=10)
    assert out == b"KeyboardInterrupt\n"


def test_large_files_read_in_pieces_as_small_ones(tmp_path):
    """From 4 MB on a file is read in pieces on every core: the same arrays, the same errors."""
    big = generated(tmp_path / "big.txt", 120_000)
    assert big.stat().st_size >= 4 << 20
    c = cascade_tools.read(big)
    positions, params = configuration_arrays(tool("cascade-convert", "-o", "-", big).stdout.decode())
    assert len(c) == 120_000 and c.box == (65536.0, 65536.0, 65536.0) and c.start_time == 1e-07
    numpy.testing.assert_array_equal(c.positions, positions)
    numpy.testing.assert_array_equal(c.params, params)
    with open(big, "a") as out:
        out.write("1 x 1 0\n")
    expected = tool("cascade-convert", "--check", big).stdout.decode()
    with pytest.raises(cascade_tools.CascadeError) as caught:
        cascade_tools.read(big)
    assert str(caught.value) + "\n" == expected


def test_check_and_convert(tmp_path):
    path = shutil.copy(EXAMPLE, tmp_path / "c.txt")
    assert cascade_tools.check(path) is None
    expected = tool("cascade-convert", "-o", "-", EXAMPLE).stdout
    cascade_tools.convert(path, tmp_path / "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == expected
    assert pathlib.Path(path).read_bytes() == EXAMPLE.read_bytes()
    cascade_tools.convert(path)
    assert pathlib.Path(path).read_bytes() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.txt", "out.txt"]


def run_module(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "cascade_tools", *map(str, args)], capture_output=True, env=env)


def test_stats_command_prints_what_cascade_stats_prints(tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("#\n0 1 1 1 3 2\n")
    for form in ([], ["--json"], ["--csv"]):
        ours = run_module("stats", *form, EXAMPLE, bad)
        theirs = tool("cascade-stats", *form, EXAMPLE, bad)
        assert (ours.stdout, ours.stderr, ours.returncode) == (theirs.stdout, theirs.stderr, theirs.returncode)


def test_a_full_standard_output_is_a_failure():
    with open("/dev/full", "wb") as full:
        done = subprocess.run([sys.executable, "-m", "cascade_tools", "stats", "--csv", str(EXAMPLE)],
                              stdout=full, stderr=subprocess.PIPE,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 1
    assert done.stderr == b"python3 -m cascade_tools: cannot write standard output: No space left on device\n"


def test_plot(tmp_path):
    picture = tmp_path / "sizes.png"
    done = run_module("plot", EXAMPLE, generated(tmp_path / "g.txt", 2000), "-o", picture)
    assert done.returncode == 0, done.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert picture.stat().st_size > 10000
    # A bad file is named and left out; the status says so at the end.
    done = run_module("plot", EXAMPLE, tmp_path / "missing.txt", "-o", picture, "--per-cascade")
    assert done.returncode == 1 and b"missing.txt" in done.stderr
    assert done.stdout == f"{picture}: cluster sizes of 1 file(s)\n".encode()


def test_size_points_are_exact_then_binned_per_unit_size():
    from cascade_tools.plot import size_points

    histogram = {1: 50, 2: 20, 10: 4, 11: 3, 12: 1, 15: 2, 1000: 1}
    x, y = size_points(histogram)
    assert list(x[:3]) == [1, 2, 10] and list(y[:3]) == [50, 20, 4]
    # 11..15 fall in the first logarithmic bin, sizes 11 to 15: 6 clusters over 5 sizes.
    assert x[3] == pytest.approx((11 * 15) ** 0.5) and y[3] == pytest.approx(6 / 5)
    assert x[-1] < 1000 < x[-1] * 10 ** 0.2 and y[-1] < 1
    _, per = size_points(histogram, files=4, per_cascade=True)
    numpy.testing.assert_allclose(per, y / 4)


def test_plot_sizes_draws_markers_on_log_log_axes(tmp_path):
    from cascade_tools import plot

    total = cascade_tools.statistics([EXAMPLE, EXAMPLE])
    drawn = plot.plot_sizes(total, [EXAMPLE], tmp_path / "s.png")
    assert sorted(drawn) == [0, 1, 2]  # the types with sizes of 1 or more
    x, y = drawn[2]  # two clusters of size 13, in the bin of sizes 11 to 15
    assert list(x) == pytest.approx([(11 * 15) ** 0.5]) and list(y) == pytest.approx([2 / 5])


@pytest.mark.parametrize("projection, lattice_constant", [(None, None), ("xz", 3.17)])
def test_view_draws_every_cluster_in_the_box(tmp_path, projection, lattice_constant):
    from cascade_tools import plot

    c = cascade_tools.read(EXAMPLE)
    shown = plot.view(c, EXAMPLE, tmp_path / "v.png", lattice_constant, projection)
    assert shown["drawn"] == {0: 1, 1: 2, 2: 1}  # records of size 1 or more, by type
    scale = lattice_constant or 1
    axes = [0, 2] if projection else [0, 1, 2]
    assert [hi for _, hi in shown["limits"]] == pytest.approx([c.box[a] * scale for a in axes])
    assert (tmp_path / "v.png").stat().st_size > 10000
    done = run_module("view", EXAMPLE, "-o", tmp_path / "w.png", "--points")
    assert done.returncode == 0 and done.stdout.endswith(b" 21 points of " + str(EXAMPLE).encode() + b"\n")


def test_legends_name_the_types_as_asked_and_count_in_the_right_number(tmp_path):
    from cascade_tools import plot

    c = cascade_tools.read(EXAMPLE)
    shown = plot.view(c, EXAMPLE, tmp_path / "v.png", type_names={1: "SIA", 0: "vacancy"})
    assert shown["labels"] == ["type 0 (vacancy): 1 cluster", "type 1 (SIA): 2 clusters", "type 2 (Fe): 1 cluster"]
    assert plot.type_label(2, {1: "SIA"}) == "type 2" and plot.type_label(1, {1: "SIA"}) == "type 1 (SIA)"
    assert plot.parse_type_names("1=vacancy,2=SIA") == {1: "vacancy", 2: "SIA"}
    for bad in ["1", "x=SIA", "1=", "1=a,,2=b"]:
        with pytest.raises(ValueError):
            plot.parse_type_names(bad)
    one = tmp_path / "one.txt"
    one.write_bytes(b"#\n0.5 10 10 10 2 2\n1 2 3 2 1 1 2 6\n")
    done = run_module("view", one, "-o", tmp_path / "one.png", "--type-names", "1=SIA")
    assert done.returncode == 0 and done.stdout.endswith(b": 1 cluster of " + str(one).encode() + b"\n")
    refused = run_module("plot", EXAMPLE, "-o", tmp_path / "p.png", "--type-names", "1")
    assert refused.returncode == 2 and b"--type-names: '1' is not TYPE=NAME" in refused.stderr


def test_statistics_of_slices_merge_to_the_total(tmp_path):
    files = []
    for i in range(5):
        files.append(str(tmp_path / f"c{i}.txt"))
        shutil.copy(EXAMPLE, files[-1])
    (tmp_path / "c2.txt").write_bytes(b"#\n0.5 10 10 10 2 2\n1 2 3 2 1 1 2 6\n")
    slices = [files[:2], files[2:3], files[3:]]
    for k, part in enumerate(slices):
        flags = ["--total"] if k == 0 else ["--total-only"] if k == 1 else []
        out = tool("cascade-stats", "--json", *flags, *part).stdout
        (tmp_path / f"slice{k}.json").write_bytes(out)
    whole = tool("cascade-stats", "--json", "--total-only", *files).stdout
    merged = subprocess.run(
        [sys.executable, "-m", "cascade_tools", "stats", "--merge", *(str(tmp_path / f"slice{k}.json") for k in range(3))],
        capture_output=True, check=True)
    assert merged.stdout == whole
    assert cascade_tools.merge_statistics([json.loads(whole)]) == json.loads(whole)[0]


def test_pip_installs_into_a_venv(tmp_path):
    """python3 -m pip install . from a copy of the source, offline, into a
    venv that sees Debian's packages (scikit-build, pybind11, numpy)."""
    pytest.importorskip("skbuild")
    source = pathlib.Path(__file__).resolve().parents[2]
    copy = tmp_path / "source"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("build*", "_skbuild", ".git"))
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("no venv here (python3-venv): " + made.stderr.decode()[-200:])
    python = venv / "bin" / "python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(copy)],
                               capture_output=True)
    assert installed.returncode == 0, installed.stdout.decode()[-2000:] + installed.stderr.decode()[-2000:]
    check = ("import cascade_tools, sys; c = cascade_tools.read(sys.argv[1]); "
             "print(cascade_tools.__file__, cascade_tools.__version__, len(c))")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([str(python), "-c", check, str(EXAMPLE)], capture_output=True, check=True, env=env,
                         cwd=tmp_path).stdout.decode().split()
    assert out[0].startswith(str(venv)) and out[2] == "5"
    assert out[1] == cascade_tools.__version__


def test_write_reads_back_equal_and_converts(cascade_file, tmp_path):
    c = cascade_tools.read(cascade_file)
    out = tmp_path / "written.txt"
    cascade_tools.write(out, c, comment="written again\nby the tests")
    back = cascade_tools.read(out)
    numpy.testing.assert_array_equal(back.positions, c.positions)
    numpy.testing.assert_array_equal(back.params, c.params)
    assert (back.start_time, back.box, back.ntypes, back.nparameters) == (c.start_time, c.box, c.ntypes,
                                                                          c.nparameters)
    assert out.read_text().startswith("written again\nby the tests\n#\n")
    assert tool("cascade-convert", "--check", out).returncode == 0
    # From arrays: the box and ntypes follow from them.
    cascade_tools.write(out, positions=[[1, 2, 3], [9, 0, 4]], params=[[2, 5], [0, 1.5]], start_time=2.5e-12)
    back = cascade_tools.read(out)
    assert back.box == (10, 3, 5) and back.ntypes == 1 and back.start_time == 2.5e-12
    numpy.testing.assert_array_equal(back.params, numpy.array([[2, 5], [0, 1.5]], numpy.float32))


def process_umask():
    """The umask as the kernel reports it, read without setting it."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("Umask:"):
            return int(line.split()[1], 8)
    raise AssertionError("no Umask line in /proc/self/status")


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077])
def test_write_from_threads_makes_files_as_the_umask_says(tmp_path, mask):
    import concurrent.futures
    old = os.umask(mask)
    try:
        def write_many(t):
            for i in range(100):
                cascade_tools.write(tmp_path / f"{t}-{i}.txt", positions=[[t, i, 0]])
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(write_many, range(8)))
        assert process_umask() == mask
    finally:
        os.umask(old)
    modes = {oct(p.stat().st_mode & 0o7777) for p in tmp_path.iterdir()}
    assert modes == {oct(0o666 & ~mask)} and len(list(tmp_path.iterdir())) == 800


@pytest.mark.parametrize("arguments, says", [
    (dict(positions=[[1, 2, 65536]]), "row 0: position"),
    (dict(positions=[[0, 0, 0], [1, -1, 0]]), "row 1: position"),
    (dict(positions=[[0, 0, 0], [1, 1, 1.5]]), "row 1: position"),
    (dict(positions=[[0, 0, 0]], params=[[1, numpy.inf]]), "row 0: parameters"),
    (dict(positions=[[0, 0, 0]], params=[[1, 1e39]]), "row 0: parameters"),
    (dict(positions=[[0, 0, 0], [0, 0, 1]], params=[[1, 1], [9, 1]], ntypes=2), "row 1: type 9 is above 3"),
    (dict(positions=[[0, 0, 0]], params=[[1, 1]], ntypes=3), "ntypes 3 needs at least"),
    (dict(positions=[[0, 0, 0]], params=[[1, 1]], ntypes=65), "not in 0..64"),
    (dict(positions=[[0, 0, 0]], comment="a # in it"), "comment line 1"),
    (dict(positions=[[0, 0, 0]], start_time=float("nan")), "start time"),
    (dict(positions=[[0, 0, 0]], params=[[1, 1], [2, 2]]), "N = 1 rows"),
    # Values the format would store as others, not as their rounding.
    (dict(positions=[[0, 0, 0]], params=[[2 + 5j, 1]]), "params must be real numbers"),
    (dict(positions=[[0, 0, 0]], params=[[1, 1, 1e-300]]), "row 0: parameter 3 1e-300 is not held exactly"),
    (dict(positions=[[0, 0, 0]], params=[[1, 16777217]]), "row 0: size 16777217 is not held exactly"),
    (dict(positions=[[0, 0, 0]], params=[[16777217.0, 1]], ntypes=64), "row 0: type 16777217.0 is not held"),
    (dict(positions=[[0, 0, 0]], box=(10.7, 10, 10)), "box side 10.7 is not a whole number"),
    (dict(positions=[[0, 0, 0]], ntypes=1.5, params=[[1, 1]]), "ntypes 1.5 is not a whole number"),
    (dict(positions=[[0, 0, 0]], start_time=2 + 5j), "start time"),
])
def test_write_refuses_what_the_format_cannot_hold(tmp_path, arguments, says):
    out = tmp_path / "kept.txt"
    out.write_text("as it was\n")
    with pytest.raises(ValueError, match=says):
        cascade_tools.write(out, **arguments)
    assert out.read_text() == "as it was\n"


@pytest.mark.parametrize("jobs", [1, 2, 15])
def test_read_many_in_order_with_the_errors_in_place(tmp_path, jobs):
    names = []
    for i in range(12):
        names.append(tmp_path / f"g{i}.txt")
        generated(names[-1], 50 + 10 * i, seed=i)
    (tmp_path / "bad.txt").write_text("#\n0 1 1 1 3 2\n")
    names[3] = tmp_path / "bad.txt"
    names[7] = tmp_path / "missing.txt"
    got = list(cascade_tools.read_many(names, jobs=jobs))
    assert [p for p, _ in got] == names
    for name, c in got:
        if name.name == "bad.txt":
            assert isinstance(c, cascade_tools.CascadeError) and c.filename == str(name)
        elif name.name == "missing.txt":
            assert isinstance(c, FileNotFoundError) and c.filename == str(name)
        else:
            numpy.testing.assert_array_equal(c.params, cascade_tools.read(name).params)
    total = cascade_tools.statistics(names, jobs=jobs, errors="skip")
    expected = tool("cascade-stats", "--json", "--total-only", *names).stdout
    assert total == json.loads(expected)[0] and total["files"] == 10
    with pytest.raises(cascade_tools.CascadeError):
        cascade_tools.statistics(names, jobs=jobs)
    # Many more files than the window holds: the workers wait for room and
    # the ring wraps round, the order holds.
    again = [(p, len(c) if isinstance(c, cascade_tools.Cascade) else type(c))
             for p, c in cascade_tools.read_many(names * 20, jobs=jobs)]
    assert again == [(p, len(c) if isinstance(c, cascade_tools.Cascade) else type(c)) for p, c in got] * 20
    # Left early, the reading stops with it.
    early = cascade_tools.read_many(names * 50, jobs=jobs)
    assert next(early)[0] == names[0]
    early.close()


def test_read_many_takes_its_paths_lazily(tmp_path):
    shutil.copy(EXAMPLE, tmp_path / "a.txt")
    # An endless generator: files come as they are asked for.
    def endless():
        while True:
            yield tmp_path / "a.txt"
    got = cascade_tools.read_many(endless(), jobs=2)
    assert all(len(next(got)[1]) == 5 for _ in range(100))
    got.close()
    # One that raises at item 50: the 50 before it first, then its exception.
    def failing():
        for k in range(60):
            if k == 50:
                raise RuntimeError("item 50")
            yield tmp_path / "a.txt"
    seen = []
    with pytest.raises(RuntimeError, match="item 50"):
        for path, c in cascade_tools.read_many(failing(), jobs=3):
            seen.append(len(c))
    assert seen == [5] * 50


def test_read_many_refuses_a_fifo_given_twice(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["/bin/sh", "-c", f"cat '{EXAMPLE}' > '{fifo}'"])
    got = list(cascade_tools.read_many([fifo, EXAMPLE, fifo], jobs=2))
    feeder.wait()
    assert len(got[0][1]) == 5 and len(got[1][1]) == 5
    assert isinstance(got[2][1], cascade_tools.CascadeError) and "given twice" in str(got[2][1])
    assert got[2][1].filename == str(fifo)


@pytest.mark.parametrize("call, says", [
    (lambda: list(cascade_tools.read_many([EXAMPLE], jobs=2**31)), "jobs must be"),
    (lambda: list(cascade_tools.read_many([EXAMPLE], jobs=0)), "jobs must be"),
    (lambda: cascade_tools.cluster([[0, 0, 0]], [1], (2**31,) * 3, 1), "box side"),
    (lambda: cascade_tools.cluster([[0, 0, 0]], [1], (10, 10, 10.5), 1), "box side"),
    (lambda: cascade_tools.cluster([[0, 0, 0], [1, 0, 0]], [1, 1], (10,) * 3, 1, sizes=[-1, 5]), r"sizes: -1"),
    (lambda: cascade_tools.cluster([[0, 0, 0], [1, 0, 0]], [1, 1], (10,) * 3, 1, sizes=[numpy.nan, 5]), "sizes: nan"),
    (lambda: cascade_tools.cluster([[0, 0, 0], [1, 0, 0]], [1, 1], (10,) * 3, 1, sizes=[0.5, 0.5]), "sizes: 0.5"),
    (lambda: cascade_tools.cluster([[0, 0, 0.5]], [1], (10,) * 3, 1), "positions: 0.5"),
    (lambda: cascade_tools.cluster([[0, 0, 0]], [1.5], (10,) * 3, 1), "types: 1.5"),
])
def test_values_python_cannot_pass_on_are_value_errors(call, says):
    with pytest.raises(ValueError, match=says):
        call()


def _deep(levels):
    nested = []
    for _ in range(levels):
        nested = [nested]
    return nested


def _entry(records=5, clusters=2, sizes=None):
    return {"file": "a.txt", "records": records,
            "types": {"1": {"clusters": clusters, "defects": 3, "largest": 2, "sizes": sizes or {"1": 1, "2": 1}}}}


@pytest.mark.parametrize("slices, says", [
    ([[_entry(records=5.5)]], "records: 5.5 is not a count"),
    ([[_entry(records=-1000)]], "records: -1000 is not a count"),
    ([[_entry(records=True)]], "records: True is not a count"),
    ([[_entry(clusters=1.5)]], "clusters: 1.5 is not a count"),
    ([[_entry(clusters=-1)]], "clusters: -1 is not a count"),
    ([[_entry(sizes={"1": float("nan")})]], "size 1: nan is not a count"),
    ([[_entry(sizes={"x": 1})]], "the key 'x' is not a whole number"),
    ([{"file": None}], "a slice is dict"),
    ([["a", "b"]], "an entry: str 'a' is not an object"),
    ([[[[[[]]]]]], "an entry: list"),
    ([[_deep(100000)]], "an entry: list .a list nested too deeply to show. is not an object"),
])
def test_merge_statistics_refuses_what_is_not_a_cascade_stats_output(slices, says):
    with pytest.raises(ValueError, match=says):
        cascade_tools.merge_statistics(slices)


def test_stats_merge_refuses_deep_nesting_and_nan(tmp_path):
    deep = tmp_path / "deep.json"
    deep.write_text("[" * 100000 + "]" * 100000)
    nan = tmp_path / "nan.json"
    nan.write_text('[{"file": "a.txt", "records": NaN, "types": {}}]')
    for path, says in ((deep, "nested too deeply"), (nan, "records: nan is not a count")):
        r = subprocess.run([sys.executable, "-m", "cascade_tools", "stats", "--merge", str(path)],
                           capture_output=True)
        assert r.returncode == 1 and r.stdout == b""
        assert says in r.stderr.decode(), r.stderr


def test_to_pandas_has_a_column_per_coordinate_and_parameter(cascade_file):
    pandas = pytest.importorskip("pandas")
    c = cascade_tools.read(cascade_file)
    frame = c.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and len(frame) == len(c)
    assert list(frame.columns) == ["x", "y", "z", "type", "size"] + [f"p{k}" for k in range(3, c.nparameters + 1)]
    numpy.testing.assert_array_equal(frame[["x", "y", "z"]].to_numpy(), c.positions)
    numpy.testing.assert_array_equal(frame["size"].to_numpy(), c.sizes)
    assert frame["type"].dtype == numpy.int64


def test_import_frames_give_what_cascade_import_writes(tmp_path):
    source = tmp_path / "c.txt"
    generated(source, 400, seed=7)
    tool("cascade-movie", "--format", "extxyz", "--clusters", "spheres", tmp_path / "m", source, source)
    frames = list(cascade_tools.import_frames(tmp_path / "m.xyz"))
    assert len(frames) == 2
    original = cascade_tools.read(source)
    for c in frames:
        numpy.testing.assert_array_equal(c.positions, original.positions)
        numpy.testing.assert_array_equal(c.types, original.types)
        numpy.testing.assert_array_equal(c.sizes, original.sizes)
        assert c.start_time == original.start_time and c.box == original.box
    # Clustered, written from Python and by the tool: the same records.
    clustered = next(cascade_tools.import_frames(tmp_path / "m.xyz", cutoff=3000, jobs=2))
    cascade_tools.write(tmp_path / "py.txt", clustered)
    tool("cascade-import", "--cluster-cutoff", "3000", tmp_path / "m.xyz", "-o", tmp_path / "tool-%d.txt")
    again = cascade_tools.read(tmp_path / "tool-0.txt")
    assert len(again) < len(original)
    numpy.testing.assert_array_equal(cascade_tools.read(tmp_path / "py.txt").params, again.params)
    numpy.testing.assert_array_equal(cascade_tools.read(tmp_path / "py.txt").positions, again.positions)
    (tmp_path / "cut.xyz").write_text("".join((tmp_path / "m.xyz").read_text().splitlines(True)[:-2]))
    with pytest.raises(cascade_tools.CascadeError, match="frame 1: .*cut short") as raised:
        list(cascade_tools.import_frames(tmp_path / "cut.xyz"))
    assert raised.value.filename == str(tmp_path / "cut.xyz")
    with pytest.raises(FileNotFoundError):
        next(cascade_tools.import_frames(tmp_path / "missing.xyz"))


def test_cluster_labels_and_records_at_the_box_edges():
    rng = numpy.random.default_rng(3)
    box = (12, 12, 12)
    positions = numpy.concatenate([rng.integers(0, 2, (30, 3)), rng.integers(10, 12, (30, 3)),
                                   rng.integers(0, 12, (30, 3))])
    types = rng.integers(1, 3, len(positions))
    for jobs in (1, 2, 15):
        labels, records = cascade_tools.cluster(positions, types, box, 1.5, jobs=jobs)
        # A plain reference: every pair, minimum image, joined transitively.
        d = numpy.abs(positions[:, None, :] - positions[None, :, :])
        d = numpy.minimum(d, 12 - d)
        near = ((d ** 2).sum(-1) <= 2.25) & (types[:, None] == types[None, :])
        from scipy.sparse.csgraph import connected_components
        _, reference = connected_components(near, directed=False)
        # The same partition, numbered by first member.
        _, first = numpy.unique(reference, return_index=True)
        renumber = {reference[f]: k for k, f in enumerate(sorted(first))}
        numpy.testing.assert_array_equal(labels, [renumber[r] for r in reference])
        assert records["sizes"].sum() == len(positions)
        numpy.testing.assert_array_equal(records["types"], types[records["first"]])
    with pytest.raises(ValueError, match="half the box"):
        cascade_tools.cluster(positions, types, box, 6)
    with pytest.raises(ValueError, match="wraps onto itself"):
        cascade_tools.cluster([[x, 0, 0] for x in range(12)], [1] * 12, box, 1)


def test_parallel_work_leaves_the_host_processs_threads_as_they_were():
    """The pool's workers are shared with every other oneTBB user in the
    process: the library blocks no signal on them and pins none."""
    rng = numpy.random.default_rng(2)
    sites = rng.uniform(0, 100, size=(200000, 3))
    cascade_tools.wigner_seitz(sites + 0.01, sites, (100, 100, 100), jobs=4)
    ending = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1)) | \
        (1 << (signal.SIGTERM - 1))
    threads = list(pathlib.Path("/proc/self/task").iterdir())
    assert len(threads) > 1, "no worker was started"
    for task in threads:
        fields = dict(line.split(":\t", 1) for line in (task / "status").read_text().splitlines() if ":\t" in line)
        assert int(fields["SigBlk"], 16) & ending == 0, f"thread {task.name} blocks {fields['SigBlk']}"
        assert fields["Cpus_allowed_list"].strip() == \
            pathlib.Path("/proc/self/status").read_text().split("Cpus_allowed_list:\t")[1].split("\n")[0].strip()


def records_read(paths):
    """The records of `paths`, read on two threads (in a pool's worker)."""
    return sum(len(c) for _, c in cascade_tools.read_many(paths, jobs=2))


def forked(work):
    """`work` run in a child forked now, its exit status (0: it returned):
    killed after 60 s as hung."""
    child = os.fork()
    if child == 0:
        try:
            work()
            os._exit(0)
        except BaseException:
            os._exit(1)
    for _ in range(600):
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.1)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    return "hung"


def test_a_forked_child_runs_parallel_work_after_its_parent_did(tmp_path):
    """oneTBB's threads do not survive a fork: the child's parallel calls run
    where it can (serially), never waiting for a thread that is not there,
    after the parent ran parallel work, as multiprocessing's fork pool does."""
    paths = []
    for k in range(40):
        paths.append(tmp_path / f"{k}.txt")
        shutil.copy(EXAMPLE, paths[-1])
    rng = numpy.random.default_rng(4)
    sites = rng.uniform(0, 100, size=(200000, 3))

    def work():
        assert [len(c) for _, c in cascade_tools.read_many(paths, jobs=4)] == [len(cascade_tools.read(EXAMPLE))] * 40
        _, _, occupancy = cascade_tools.wigner_seitz(sites + 0.01, sites, (100, 100, 100), jobs=4)
        assert occupancy.sum() == len(sites)
    work()  # the parent's pool is running now
    assert forked(work) == 0
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(records_read, [paths[:4]] * 3, chunksize=1) == [4 * len(cascade_tools.read(EXAMPLE))] * 3


def spread_model(positions, sizes, box, unit):
    """The principal variances, linearity and planarity as NumPy computes
    them: each record weighted by its size (0 for none or a negative one),
    each axis unwrapped about its circular mean rounded to a step."""
    w = numpy.maximum(numpy.trunc(sizes), 0)
    if w.sum() == 0:
        return [0.0, 0.0, 0.0], None, None
    x = positions.astype(numpy.int64)
    unwrapped = numpy.empty(x.shape)
    for k in range(3):
        side = int(box[k])
        angle = 2 * numpy.pi * x[:, k] / side
        mean = numpy.arctan2((w * numpy.sin(angle)).sum(), (w * numpy.cos(angle)).sum()) / (2 * numpy.pi) * side
        centre = int(numpy.round(mean)) % side
        unwrapped[:, k] = ((x[:, k] - centre + side // 2) % side - side // 2) * unit[k]
    v = numpy.sort(numpy.linalg.eigvalsh(numpy.cov(unwrapped.T, aweights=w, bias=True)))[::-1]
    v = numpy.maximum(v, 0)
    total = v.sum()
    return list(v), (v[0] / total if total > 0 else None), ((v[0] + v[1]) / total if total > 0 else None)


@pytest.mark.parametrize("case", ["wrapping", "line", "single", "none"])
def test_measures_match_numpy(tmp_path, case):
    """clustered, the variances, linearity and planarity of cascade-stats
    --json and Cascade.statistics() against NumPy, with a unit per axis,
    for a cascade across the box's faces, one along a line, one defect and
    none (sizes 0 and negative)."""
    rng = numpy.random.default_rng(7)
    box = (50, 60, 70)
    n = 400
    if case == "wrapping":  # about the corner: across three faces
        pos = (rng.normal(0, 4, size=(n, 3)).round().astype(int)) % numpy.array(box)
    elif case == "line":
        t = rng.integers(0, 40, size=n)
        pos = numpy.stack([t + 3, 2 * (t % 7) + 10, numpy.full(n, 5)], axis=1)
    else:
        pos = rng.integers(0, 50, size=(n if case == "none" else 1, 3))
    m = len(pos)
    types = rng.integers(1, 4, size=m)
    sizes = rng.choice([-2, 0, 1, 1, 2, 5, 13], size=m) if case != "none" else rng.choice([-3, 0], size=m)
    if case == "single":
        sizes = numpy.array([3])
    params = numpy.stack([types, sizes], axis=1).astype(numpy.float32)
    path = tmp_path / f"{case}.txt"
    cascade_tools.write(path, positions=pos.astype(numpy.uint16), params=params, box=box)
    unit = (1.5, 2.0, 2.5)
    got = json.loads(tool("cascade-stats", "--json", "--lattice-unit", "1.5,2,2.5", path).stdout)[0]
    in_python = cascade_tools.read(path).statistics(lattice_unit=unit)
    v, linear, planar = spread_model(pos, sizes, box, unit)
    for entry in (got, in_python):
        assert entry["variances"] == pytest.approx(v, rel=1e-9, abs=1e-9)
        for name, expected in (("linearity", linear), ("planarity", planar)):
            if expected is None:
                assert entry[name] is None
            else:
                assert entry[name] == pytest.approx(expected, rel=1e-9)
        for t in range(1, 4):
            mine = sizes[types == t]
            defects = numpy.maximum(mine, 0).sum()
            if str(t) not in entry["types"]:
                assert len(mine) == 0
                continue
            expected = mine[mine >= 2].sum() / defects if defects > 0 else None
            assert entry["types"][str(t)]["clustered"] == (None if expected is None else pytest.approx(expected))
    # The unit a file notes is the default; one number is every axis's.
    assert cascade_tools.read(path).statistics(lattice_unit=2.0)["variances"] == pytest.approx(
        spread_model(pos, sizes, box, (2.0, 2.0, 2.0))[0], rel=1e-9, abs=1e-9)


def test_merged_totals_keep_the_measures_byte_for_byte(tmp_path):
    """stats --merge of slices equals cascade-stats --json --total-only over
    all their files, clustered fractions included."""
    files = [generated(tmp_path / f"g{k}.txt", 500, seed=k) for k in range(4)]
    slices = []
    for k in (0, 2):
        out = tmp_path / f"slice{k}.json"
        out.write_bytes(tool("cascade-stats", "--json", files[k], files[k + 1]).stdout)
        slices.append(out)
    merged = subprocess.run([sys.executable, "-m", "cascade_tools", "stats", "--merge", *map(str, slices)],
                            capture_output=True)
    assert merged.returncode == 0, merged.stderr
    assert merged.stdout == tool("cascade-stats", "--json", "--total-only", *files).stdout
    assert b'"clustered": ' in merged.stdout


def test_groups_summarise_every_measure_as_numpy_does(tmp_path):
    """--group-by: each file names its group (null where the pattern does
    not match), and each group's summary of each measure equals NumPy's
    over the group's files that have it; stats --merge of slices gives
    --total-only over all their files byte for byte."""
    files = []
    for energy, seeds in (("10", (1, 2, 3, 4)), ("5", (5, 6)), ("20", (7,))):
        folder = tmp_path / f"E{energy}keV"
        folder.mkdir()
        files += [generated(folder / f"r{s}.txt", 40 + 13 * s, seed=s) for s in seeds]
    files.append(generated(tmp_path / "loose.txt", 30, seed=9))
    pattern = r"/E(\d+)keV/"
    out = json.loads(tool("cascade-stats", "--json", "--group-by", pattern, *files).stdout)
    entries = [e for e in out if e["file"] is not None]
    groups = [e for e in out if e["file"] is None]
    assert [e["group"] for e in entries] == ["10"] * 4 + ["5"] * 2 + ["20"] + [None]
    assert [g["group"] for g in groups] == ["5", "10", "20"]  # by value
    for g in groups:
        members = [e for e in entries if e["group"] == g["group"]]
        assert g["files"] == len(members)
        for name, summary in g["summary"].items():
            values = []
            for e in members:
                v = e
                for part in name.split("."):
                    v = v[int(part)] if isinstance(v, list) else v.get(part) if isinstance(v, dict) else None
                    if v is None:
                        break
                if v is not None:
                    values.append(v)
            assert summary["count"] == len(values), name
            assert summary["mean"] == pytest.approx(numpy.mean(values)), name
            for key, q in (("q1", 25), ("median", 50), ("q3", 75)):
                assert summary[key] == pytest.approx(numpy.percentile(values, q)), (name, key)
            assert summary["min"] == min(values) and summary["max"] == max(values), name
        assert {"records", "variances.0", "linearity", "types.1.clusters", "types.1.clustered"} <= set(g["summary"])
    slices = []
    for k, part in enumerate((files[:3], files[3:])):
        path = tmp_path / f"slice{k}.json"
        path.write_bytes(tool("cascade-stats", "--json", "--group-by", pattern, *part).stdout)
        slices.append(path)
    merged = subprocess.run([sys.executable, "-m", "cascade_tools", "stats", "--merge", *map(str, slices)],
                            capture_output=True)
    assert merged.returncode == 0, merged.stderr
    assert merged.stdout == tool("cascade-stats", "--json", "--total-only", "--group-by", pattern, *files).stdout
    refused = tool("cascade-stats", "--csv", "--group-by", pattern, *files)
    assert refused.returncode == 2 and b"--group-by" in refused.stderr
    assert tool("cascade-stats", "--group-by", "E[0-9]+", *files).returncode == 2  # no group in it


def test_report_writes_the_tools_page_or_nothing(tmp_path):
    db = tmp_path / "db" / "E5keV"
    db.mkdir(parents=True)
    for k in range(3):
        shutil.copy(EXAMPLE, db / f"run{k}.txt")
    bad = db / "run9.txt"
    bad.write_text("#\n0 1 1 1 3 2\n")
    page = tmp_path / "page.html"
    # A file that cannot be read: CascadeError naming it, and no page.
    with pytest.raises(cascade_tools.CascadeError) as raised:
        cascade_tools.report([tmp_path / "db"], page, group_by=r"E(\d+)keV")
    assert str(bad) in str(raised.value) and "not written: 1 of 4 files" in str(raised.value)
    assert not page.exists() and not (tmp_path / "page_files").exists()
    # Left out, the others make the page cascade-stats --html makes.
    assert cascade_tools.report(tmp_path / "db", page, group_by=r"E(\d+)keV", type_names="1=V,2=I",
                                errors="skip") == 3
    bad.unlink()
    tool = tmp_path / "tool.html"
    subprocess.run([os.path.join(os.environ["CASCADE_BIN_DIR"], "cascade-stats"), "--html", str(tool),
                    "--group-by", r"E(\d+)keV", "--type-names", "1=V,2=I", str(tmp_path / "db")], check=True)
    for name in ("table.js", "views-0.js", "view.js", "three.min.js"):
        assert (tmp_path / "page_files" / name).read_bytes() == (tmp_path / "tool_files" / name).read_bytes()
    with pytest.raises(ValueError):
        cascade_tools.report(db, page, group_by="E[0-9]+keV")
    with pytest.raises(ValueError):
        cascade_tools.report(db, page, errors="ignore")
    # Python's re takes named groups; the page's ECMAScript expressions do not.
    with pytest.raises(cascade_tools.CascadeError, match="not an ECMAScript regular expression"):
        cascade_tools.report(db, tmp_path / "named.html", group_by=r"(?P<e>E\d+)keV")
    assert not (tmp_path / "named.html").exists()
    # The notebook's view: the same script, three.js inside, the records' points.
    cell = cascade_tools.read(EXAMPLE)._repr_html_()
    assert 'class="cascade-view-cell"' in cell and "function cascadeView(" in cell and "REVISION" in cell
    assert '"records":5' in cell and '"points":[10,20,30,1,1,' in cell
