"""Cascade files of radiation-damage simulations, for Python.

    import cascade_tools
    c = cascade_tools.read("cascade.txt")      # validated as cascade-convert validates
    c.positions, c.params, c.types, c.sizes    # NumPy arrays, one row per record
    c.statistics()["types"]["1"]["largest"]    # per-type figures, as cascade-stats gives them
    atoms = c.to_ase()                          # an ase.Atoms of the cluster points

A rejected file raises CascadeError (a ValueError) with the converter's
message; a file that cannot be opened raises the matching OSError. Both
name the file in `filename`.
"""
import math
import numbers
import os
import stat

from . import _core
from ._core import Cascade, CascadeError
from ._version import __version__

__all__ = ["Cascade", "CascadeError", "MAX_POINTS", "__version__", "read", "check", "convert", "merge_statistics", "read_many", "report", "statistics", "write", "cluster", "import_frames", "lattice_unit", "wigner_seitz"]


def _path(path):
    """A path as the file system takes it: the bytes os.fsencode gives (so
    that every name open() accepts works), never holding a NUL, which would
    cut the name short."""
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError(f"embedded null byte in path {path!r}")
    return name


def read(path):
    """Reads and validates the cascade file at `path`; returns a Cascade."""
    return _core.read(_path(path))


# More threads than this are no longer a number of threads.
_MOST_JOBS = 1 << 16


def _jobs(jobs, default):
    """`jobs` as a number of threads: `default` for None, else 1 to 65536."""
    if jobs is None:
        return default
    if isinstance(jobs, bool) or int(jobs) != jobs or not 1 <= jobs <= _MOST_JOBS:
        raise ValueError(f"jobs must be a whole number from 1 to {_MOST_JOBS}, not {jobs!r}")
    return int(jobs)


def _cores():
    return len(os.sched_getaffinity(0))


def _whole_numbers(name, values, least, most):
    """`values` as an int64 array, each a whole number in least..most (an
    integer, or a float holding one exactly); anything else, a bool or a
    complex number among them, raises ValueError naming the first."""
    import numpy

    a = numpy.asarray(values)
    if a.dtype.kind not in "iuf":
        raise ValueError(f"{name} must be whole numbers, not {a.dtype} values")
    with numpy.errstate(invalid="ignore"):
        bad = (a < least) | (a > most)
        if a.dtype.kind == "f":
            bad |= ~numpy.isfinite(a) | (a != numpy.trunc(a))
    if bad.any():
        at = numpy.unravel_index(int(numpy.argmax(bad)), a.shape)
        raise ValueError(f"{name}: {a[at]!r} (at {tuple(int(i) for i in at)}) is not a whole number from "
                         f"{least} to {most}")
    return a.astype(numpy.int64)


def _whole(name, value, least, most):
    """One whole number in least..most, as an int; ValueError otherwise."""
    ok = isinstance(value, numbers.Integral) and not isinstance(value, bool)
    if not ok and isinstance(value, numbers.Real) and not isinstance(value, bool):
        ok = math.isfinite(value) and value == int(value)
    if not ok or not least <= value <= most:
        raise ValueError(f"{name} {value!r} is not a whole number from {least} to {most}")
    return int(value)


def _positive(name, value):
    """One finite number above 0, as a float; ValueError otherwise."""
    value = _real(name, value)
    if not value > 0:
        raise ValueError(f"{name} {value!r} is not above 0")
    return value


def _real(name, value):
    """One finite real number, as a float; ValueError otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ValueError(f"{name} {value!r} is not a finite real number")
    return float(value)


def read_many(paths, jobs=None):
    """Reads many cascade files at once, on `jobs` threads (default: one per
    core but the one the caller's loop runs on) with the GIL released, and yields (path, Cascade) for each in
    order, or (path, exception) for one that cannot be read (the CascadeError
    or OSError read() would raise). The paths are taken from `paths` (any
    iterable, an endless generator too) and read a window ahead of the
    caller while it works, so memory holds a few files per thread whatever
    their number; an exception `paths` raises comes after the files before
    it."""
    jobs = _jobs(jobs, max(1, _cores() - 1))
    window = 16 * jobs
    names = iter(paths)
    raised = None
    read_once = set()  # the pipes and devices given so far

    def repeated(name):
        """True for a pipe or a device given before: its bytes went to the first reading."""
        try:
            st = os.stat(name)
        except OSError:
            return False
        if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
            return False
        if (st.st_dev, st.st_ino) in read_once:
            return True
        read_once.add((st.st_dev, st.st_ino))
        return False

    def next_window():
        nonlocal raised
        taken = []
        while raised is None and len(taken) < window:
            try:
                path = next(names)
                name = _path(path)
                taken.append((path, name, repeated(name)))
            except StopIteration:
                break
            except Exception as e:  # given to the caller after the files before it
                raised = e
        return taken

    def reader_of(taken):
        return _core.ManyReader([name for _, name, again in taken if not again], jobs) if taken else None

    current = next_window()
    reader = reader_of(current)
    while current:
        # The next window is read while this one is handed out.
        coming = next_window()
        ahead = reader_of(coming)
        for path, name, again in current:
            yield path, _core.given_twice(name) if again else next(reader)
        current, reader = coming, ahead
    if raised is not None:
        raise raised


def cluster(positions, types, box, cutoff, sizes=None, jobs=None, lattice_unit=None):
    """Groups defects into clusters as cascade-import does: defects of one
    type whose periodic distance (minimum image, between lattice
    coordinates) is at most `cutoff` lattice units belong to one cluster;
    with `lattice_unit` (Angstrom per step: one number, or three per axis,
    as hcp's) `cutoff` is in Angstrom, as --cluster-distance.
    `positions` is (N, 3) integers inside `box` (three sides), `types` N
    integers, `sizes` N counts (default 1 each). Returns (labels, records):
    each defect's cluster number (from 0, in the order of the clusters'
    first members), and a dict of arrays, one row per cluster: "positions"
    (the member nearest the cluster's centre, unwrapped across the box),
    "types", "sizes" (the sum of the members') and "first" (the first
    member's index). A cluster that wraps onto itself through the box, or a
    cutoff not below half the box, raises ValueError."""
    jobs = _jobs(jobs, _cores())
    box = tuple(box)
    if len(box) != 3:
        raise ValueError(f"box must have three sides, not {box!r}")
    box = tuple(_whole("box side", side, 1, 2147483647) for side in box)
    positions = _whole_numbers("positions", positions, 0, 65535)
    types = _whole_numbers("types", types, -2147483648, 2147483647)
    if sizes is not None:
        sizes = _whole_numbers("sizes", sizes, 0, 1 << 24)
    step = (1.0, 1.0, 1.0) if lattice_unit is None else _units_of(None, None, lattice_unit)
    return _core.cluster(positions, types, box, _real("cutoff", cutoff), sizes, step, jobs)


IDEAL_C_OVER_A = math.sqrt(8 / 3)


def lattice_unit(lattice=None, lattice_constant=None, unit=None, c_over_a=None):
    """Angstrom per lattice coordinate step, as the tools' options give it:
    `unit` itself (a number, or three per axis); or for `lattice` "bcc" or
    "fcc" half the cubic `lattice_constant` (their body and face centres
    lie at half lattice constants, so only that unit makes every site a
    whole number), for "sc" the constant, for "hcp" in LAMMPS's
    orthohexagonal cell (x along a, y along sqrt(3) a, z along c) the three
    a/2, sqrt(3) a/6 and c/2, c = a * `c_over_a` (default ideal, sqrt(8/3));
    or the lattice constant alone (default 3.17). One number where the axes
    share it, else a tuple of three."""
    units = _units_of(lattice, lattice_constant, unit, c_over_a)
    return units[0] if units[0] == units[1] == units[2] else units


def _units_of(lattice, lattice_constant, unit, c_over_a=None):
    """lattice_unit() as three numbers, one per axis."""
    if unit is not None and lattice is not None:
        raise ValueError("give the lattice or the lattice unit, not both")
    if c_over_a is not None and lattice != "hcp":
        raise ValueError("c_over_a gives hcp's c/a, and needs lattice='hcp'")
    if unit is not None:
        if isinstance(unit, numbers.Real):
            return (_positive("lattice unit", unit),) * 3
        unit = tuple(unit)
        if len(unit) != 3:
            raise ValueError(f"lattice unit must be one number or three, not {unit!r}")
        return tuple(_positive("lattice unit", u) for u in unit)
    if lattice is None:
        return (3.17 if lattice_constant is None else _positive("lattice constant", lattice_constant),) * 3
    if lattice not in ("bcc", "fcc", "sc", "hcp"):
        raise ValueError(f"lattice must be 'bcc', 'fcc', 'sc' or 'hcp', not {lattice!r}")
    if lattice_constant is None:
        raise ValueError(f"lattice {lattice!r} needs its lattice_constant")
    a = _positive("lattice constant", lattice_constant)
    if lattice == "hcp":
        c = a * (IDEAL_C_OVER_A if c_over_a is None else _positive("c_over_a", c_over_a))
        return (a / 2, math.sqrt(3.0) * a / 6, c / 2)
    return (a / (1 if lattice == "sc" else 2),) * 3


def _unit_of(lattice, lattice_constant, unit, c_over_a=None):
    """lattice_unit() as a NumPy array of three, for scaling positions."""
    import numpy

    return numpy.array(_units_of(lattice, lattice_constant, unit, c_over_a))


def wigner_seitz(positions, sites, box, origin=(0.0, 0.0, 0.0), jobs=None):
    """A Wigner-Seitz analysis of atoms against the sites of the perfect
    lattice, in the reference-configuration view: each atom (a row of
    `positions`, (N, 3) Angstrom) belongs to its nearest site (a row of
    `sites`, (M, 3)) under the periodic, orthogonal `box` (three sides,
    from `origin`); an exact tie goes to the lower site. Returns
    (vacancies, interstitials, occupancy): the sites no atom belongs to
    (K, 3), a row per atom beyond the first on a site, at that site, and
    each site's count of atoms (M,). Vacancies less interstitials are
    always M less N."""
    import numpy

    jobs = _jobs(jobs, _cores())
    box = tuple(box)
    origin = tuple(origin)
    if len(box) != 3 or len(origin) != 3:
        raise ValueError(f"box and origin must have three sides, not {box!r} and {origin!r}")
    positions, sites = numpy.asarray(positions), numpy.asarray(sites)
    if positions.dtype.kind not in "iuf" or sites.dtype.kind not in "iuf":
        raise ValueError("positions and sites must be real numbers")
    sites = numpy.ascontiguousarray(sites, dtype=numpy.float64)
    occupancy = _core.occupancy(positions, sites, tuple(_real("origin", o) for o in origin),
                                tuple(_positive("box side", b) for b in box), jobs)
    vacancies = sites[occupancy == 0]
    interstitials = numpy.repeat(sites, numpy.maximum(occupancy.astype(numpy.int64) - 1, 0), axis=0)
    return vacancies, interstitials, occupancy


def import_frames(path, lattice_constant=None, cutoff=None, type_map=None, ntypes=None, start_time=None,
                  jobs=None, lattice=None, lattice_unit=None, time_zero=0, reference_lattice=False,
                  reference=None, affine_mapping=True, c_over_a=None, cluster_distance=None, by_species=False,
                  species=None):
    """Yields each frame of a defect snapshot file (a LAMMPS text dump or
    extended XYZ, plain or compressed) as the Cascade cascade-import writes
    for it: positions mapped to the lattice (the position less the box's low
    corner, over the lattice unit, rounded, wrapped into the box; the unit as lattice_unit() gives it, so
    lattice="bcc" with the cubic lattice_constant for a bcc crystal),
    clustered when `cutoff` (lattice units) or `cluster_distance` (Angstrom,
    with any unit: hcp's differ per axis) is given, types from the type column or
    `type_map` ({"V": 1, "I": 2}, species or LAMMPS type to defect type),
    the frames' times less `time_zero`. With reference_lattice=True the
    frames are whole crystals, and a Wigner-Seitz analysis against the
    `lattice` of `lattice_constant` filling each frame's box gives their
    defects, as cascade-import --reference-lattice does (V and I, types by
    `type_map`, else 1 and 2); with `reference` (a path: a LAMMPS data
    file, a dump or an extended XYZ file) the sites it lists instead, as
    --reference does, in the lattice unit given, its sites mapped onto each
    frame's box along the periodic axes unless affine_mapping=False (as
    --affine-mapping). With by_species=True (and a `reference`) the
    defects are named by species as cascade-import --by-species names them
    (V_<site's species>, I_<atom's>, A_<atom's>_<site's>), `species` naming
    LAMMPS types ({1: "Cu", 2: "Ni"}, as --species) and `type_map` giving
    each name that occurs a type, or None to leave it out
    ({"V_Cu": 1, "A_Cu_Ni": None}). Without a unit (lattice, lattice_unit or
    lattice_constant), a frame that notes the unit it was drawn at
    (cascade-movie's extended XYZ) is read in it.
    Each frame's ntypes is its own largest type unless `ntypes` is given
    (cascade-import, which sees the whole run before it writes, gives
    every frame the run's largest: pass that as `ntypes` for the same files).
    A refused frame raises CascadeError naming the file, frame and line (a
    frame of bcc or fcc sites read with the lattice constant alone is
    refused); write() saves a Cascade as a cascade file."""
    jobs = _jobs(jobs, _cores())
    unit = _units_of(lattice, lattice_constant, lattice_unit, c_over_a)
    chosen = lattice is not None or lattice_unit is not None
    if cutoff is not None and cluster_distance is not None:
        raise ValueError("give cutoff or cluster_distance, not both")
    if cutoff is not None and not unit[0] == unit[1] == unit[2]:
        raise ValueError("cutoff is in lattice units, and these differ per axis: give cluster_distance in Angstrom")
    c_over_a = IDEAL_C_OVER_A if c_over_a is None else _positive("c_over_a", c_over_a)
    against = None
    if reference_lattice and reference is not None:
        raise ValueError("give reference_lattice or a reference file, not both")
    if reference_lattice:
        if lattice is None or lattice_constant is None:
            raise ValueError("reference_lattice needs the lattice and its lattice_constant")
        against = (lattice, _positive("lattice constant", lattice_constant), c_over_a, b"")
    elif reference is not None:
        if not chosen:
            raise ValueError("a reference file needs the lattice unit of its sites (lattice and lattice_constant, "
                             "or lattice_unit)")
        against = (lattice or "sc", float(lattice_constant or 0), c_over_a, _path(reference))
    named = None
    if by_species:
        if reference is None:
            raise ValueError("by_species needs a reference file: the sites' species")
        named = (",".join(f"{_whole('species type', t, 0, 2**62)}={name}" for t, name in (species or {}).items()),
                 ",".join(f"{key}={'none' if value is None else _whole(f'type_map[{key!r}]', value, -2**31 + 1, 2**31 - 1)}"
                          for key, value in (type_map or {}).items()))
        type_map = None
    elif species is not None:
        raise ValueError("species names the species of by_species=True")
    pairs = [(str(key), _whole(f"type_map[{key!r}]", value, -2**31, 2**31 - 1))
             for key, value in (type_map or {}).items()]
    if against is not None:
        for key, _ in pairs:
            if key not in ("V", "I"):
                raise ValueError(f"type_map: {key!r} is not a defect the analysis finds (V, I): it would never match")
    reach = cutoff if cluster_distance is None else cluster_distance
    yield from _core.FrameImporter(_path(path), unit, chosen, pairs,
                                   None if reach is None else _real("cutoff", reach), cluster_distance is not None,
                                   None if ntypes is None else _whole("ntypes", ntypes, 0, 64),
                                   None if start_time is None else float(start_time),
                                   _real("time_zero", time_zero), against, jobs,
                                   lattice is None and lattice_unit is None and lattice_constant is None,
                                   bool(affine_mapping), named)


def statistics(paths, jobs=None, errors="raise"):
    """The total statistics of the cascade files `paths`, as
    cascade-stats --json --total-only gives them: a dict with "file": None,
    "files", "records" and "types". A file that cannot be read raises its
    exception (errors="raise") or is left out (errors="skip"), as
    cascade-stats leaves it out."""
    if errors not in ("raise", "skip"):
        raise ValueError('errors must be "raise" or "skip"')
    entries = []
    for name, got in read_many(paths, jobs):
        if isinstance(got, Exception):
            if errors == "raise":
                raise got
            continue
        entry = got.statistics()
        entry["file"] = os.fsdecode(name)
        entries.append(entry)
    return merge_statistics([entries])


def _type_names(type_names):
    """`type_names` ({1: "V"}, or "1=V,2=I") as the (type, name) pairs
    the library takes; none for None."""
    if type_names is None:
        return []
    if isinstance(type_names, str):
        from .plot import parse_type_names
        type_names = parse_type_names(type_names)
    return sorted((_whole("type", t, -(1 << 31), (1 << 31) - 1), str(name)) for t, name in type_names.items())


def report(paths, output, group_by=None, type_names=None, lattice=None, lattice_constant=None,
           lattice_unit=None, c_over_a=None, jobs=None, errors="raise"):
    """Writes the page cascade-stats --html writes for `paths` (files, and
    folders standing for the files below them) at `output`, its folder
    beside it (`output` less ".html", then "_files"): the table of every
    file's measures, the plots and the 3D view, for a browser. `group_by`
    is --group-by's expression, `type_names` the names of the types ({1:
    "V", 2: "I"} or "1=V,2=I"), the lattice as statistics() takes it. A file
    that cannot be read raises CascadeError, naming every such file, and no
    page is written (errors="raise"); or it is left out (errors="skip").
    Returns the number of files the page lists."""
    if errors not in ("raise", "skip"):
        raise ValueError('errors must be "raise" or "skip"')
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    names = [_path(p) for p in paths]
    chosen = lattice is not None or lattice_unit is not None or lattice_constant is not None
    unit = _units_of(lattice, lattice_constant, lattice_unit, c_over_a) if chosen else None
    if group_by is not None:
        import re
        if re.compile(group_by).groups < 1:
            raise ValueError("group_by needs a group, ( ), in its expression")
    err, status, listed = _core.write_report(names, _path(output), group_by, _type_names(type_names), unit,
                                             errors == "skip", _jobs(jobs, _cores()))
    if status != 0:
        raise CascadeError(os.fsdecode(err).rstrip("\n"))
    return listed


def check(path):
    """Validates the cascade file at `path`; returns None or raises as read() does."""
    _core.check(_path(path))


def convert(path, output=None):
    """Converts the cascade file at `path` to a configuration input file,
    replacing `output` (by default `path` itself) whole and atomically."""
    _core.convert(_path(path), None if output is None else _path(output))


def write(path, cascade=None, *, positions=None, params=None, start_time=None, box=None, ntypes=None,
          comment=None):
    """Writes a cascade file at `path`, replaced whole and atomically: the
    comment lines, the "#" line, the header and one record per row of
    `positions` (N, 3) (lattice sites, 0..65535) and `params` (N, npara)
    (column 0 the type, 1 the size, ...), or those of a Cascade. The start
    time (default 0, or the Cascade's), the box (default the Cascade's, or
    the smallest holding the positions) and ntypes (default the Cascade's,
    or the fewest that allow the types) go into the header. What it writes
    reads back equal with read(), and cascade-convert converts it. Values the
    format cannot hold raise ValueError, naming the row, before anything is
    written."""
    import numpy

    if cascade is not None:
        positions = cascade.positions if positions is None else positions
        params = cascade.params if params is None else params
        start_time = cascade.start_time if start_time is None else start_time
        box = cascade.box if box is None else box
        ntypes = cascade.ntypes if ntypes is None else ntypes
    if positions is None:
        raise ValueError("positions are needed (an array (N, 3), or a Cascade)")
    positions = numpy.asarray(positions)
    if positions.ndim != 2 or positions.shape[1] != 3:
        raise ValueError(f"positions must be an array (N, 3), not of shape {positions.shape}")
    n = len(positions)
    params = numpy.zeros((n, 0), numpy.float32) if params is None else numpy.asarray(params)
    if params.ndim == 1:
        params = params.reshape(n, -1) if n else params.reshape(0, 0)
    if params.ndim != 2 or len(params) != n:
        raise ValueError(f"params must be an array (N, npara) with N = {n} rows, not of shape {params.shape}")
    if n > _core.MAX_RECORDS:
        raise ValueError(f"more records than the {_core.MAX_RECORDS} a cascade file holds")
    if not numpy.issubdtype(positions.dtype, numpy.integer) and not numpy.issubdtype(positions.dtype, numpy.floating):
        raise ValueError("positions must be numbers")
    bad = numpy.flatnonzero(~numpy.all((positions >= 0) & (positions <= 65535) & (positions == numpy.trunc(positions)), axis=1))
    if len(bad):
        raise ValueError(f"row {bad[0]}: position {positions[bad[0]].tolist()} is not three integers in 0..65535")
    if params.dtype.kind not in "iuf":
        raise ValueError(f"params must be real numbers, not {params.dtype} values")
    with numpy.errstate(over="ignore", invalid="ignore"):
        values = params.astype(numpy.float32)
        exact = params.astype(numpy.float64)
        finite = numpy.isfinite(values) & numpy.isfinite(exact)
    bad = numpy.flatnonzero(~numpy.all(finite, axis=1))
    if len(bad):
        raise ValueError(f"row {bad[0]}: parameters {params[bad[0]].tolist()} are not all finite single-precision numbers")
    # Values round to single precision, as the format stores them; but a
    # type or a size it cannot hold exactly, or a nonzero it would make 0,
    # would be another value, not a rounded one.
    lost = (values == 0) & (exact != 0)
    lost[:, :2] |= values[:, :2].astype(numpy.float64) != exact[:, :2]
    if lost.any():
        row, column = (int(i) for i in numpy.argwhere(lost)[0])
        what = ("type", "size")[column] if column < 2 else f"parameter {column + 1}"
        raise ValueError(f"row {row}: {what} {params[row, column]!r} is not held exactly by a single-precision "
                         "float, as the format stores it")
    npara = values.shape[1]
    types = numpy.trunc(values[:, 0]).astype(numpy.float64) if npara else numpy.zeros(0)
    if ntypes is None:
        ntypes = 0
        while len(types) and ntypes < min(npara, 64) and _core.max_allowed_type(ntypes) < types.max():
            ntypes += 1
    if not isinstance(ntypes, numbers.Real) or isinstance(ntypes, bool) or not 0 <= ntypes <= 64:
        raise ValueError(f"ntypes {ntypes!r} is not in 0..64")
    ntypes = _whole("ntypes", ntypes, 0, 64)
    if ntypes > npara:
        raise ValueError(f"ntypes {ntypes} needs at least that many parameters, not {npara}")
    if npara > _core.MAX_PARAMETERS:
        raise ValueError(f"{npara} parameters are more than the {_core.MAX_PARAMETERS} a cascade file holds")
    if len(types):
        bad = numpy.flatnonzero(values[:, 0] > _core.max_allowed_type(ntypes))
        if len(bad):
            raise ValueError(f"row {bad[0]}: type {values[bad[0], 0]:g} is above {_core.max_allowed_type(ntypes)}, the largest "
                             f"that ntypes {ntypes} allows")
    if box is None:
        box = (positions.max(axis=0) + 1).tolist() if n else [0, 0, 0]
    box = list(box)
    if len(box) != 3:
        raise ValueError(f"box {box} is not three 32-bit integers")
    box = [_whole("box side", b, -2147483648, 2147483647) for b in box]
    start_time = 0.0 if start_time is None else _real("start time", start_time)
    lines = [] if comment is None else comment.split("\n") if isinstance(comment, str) else list(comment)
    for k, line in enumerate(lines):
        if "#" in line or "\0" in line or "\r" in line or "\n" in line:
            raise ValueError(f"comment line {k + 1} holds '#', a line break or a NUL, which would end "
                             "the comments there")
    _core.write(_path(path), numpy.ascontiguousarray(positions, dtype=numpy.uint16),
                numpy.ascontiguousarray(values), start_time, box, ntypes, [l.encode() for l in lines])


MAX_POINTS = 100_000_000  # as cascade-movie's --max-points


def _to_ase(self, lattice_constant=None, clusters="points", max_points=MAX_POINTS, lattice=None,
            lattice_unit=None, c_over_a=None):
    """The cascade as an ase.Atoms, in Angstrom through the lattice unit
    (lattice_unit() of `lattice`, `lattice_constant`, `lattice_unit` and
    `c_over_a`, per axis; capture radii in the cube root of a step's
    volume where the axes' units differ, as
    cascade-movie's extended XYZ: 3.17 by default): the cell from the box, periodic, with
    info["Time"] the start time, symbols by type as in the extended XYZ movie, and
    the arrays "cluster" (1-based record number), "size" and "radius" (the
    capture radius). clusters="points" gives the movie's points of each
    cluster; clusters="spheres" one atom per cluster of size 1 or more.
    More points than `max_points` raise ValueError, naming the record that
    passes it, before any is made."""
    import ase
    import numpy

    if clusters not in ("points", "spheres"):
        raise ValueError('clusters must be "points" or "spheres"')
    unit = _unit_of(lattice, lattice_constant, lattice_unit, c_over_a)  # Angstrom per lattice step, per axis
    radius_unit = unit[0] if unit[0] == unit[1] == unit[2] else float(numpy.cbrt(numpy.prod(unit)))
    types, sizes = self.types, self.sizes
    if clusters == "points":
        running = numpy.cumsum(numpy.clip(sizes, 0, None), dtype=numpy.float64)
        if len(running) and running[-1] > max_points:
            record = int(numpy.argmax(running > max_points))
            raise ValueError(f"record {record + 1}: a cluster of size {int(sizes[record])} takes the "
                             f"points past max_points={max_points}; use clusters=\"spheres\" or a "
                             f"larger max_points")
    radii = self.capture_radii() * radius_unit
    if clusters == "points":
        records = self.point_record()
        positions = self.points() * unit
    else:
        records = numpy.flatnonzero(sizes > 0)
        positions = self.positions[records].astype(numpy.float64) * unit
    atoms = ase.Atoms(
        symbols=[_core.species(int(t)) for t in types[records]],
        positions=positions,
        cell=numpy.array(self.box) * unit,
        pbc=True,
    )
    atoms.info["Time"] = self.start_time
    atoms.set_array("cluster", (records + 1).astype(numpy.int64))
    atoms.set_array("size", numpy.maximum(sizes[records], 0))
    atoms.set_array("radius", radii[records])
    return atoms


def _to_pandas(self):
    """The records as a pandas DataFrame: columns x, y, z (lattice sites),
    type and size (parameters 1 and 2 truncated, int64), and p3, p4, ... for
    the further parameters (float32). pandas is imported only here."""
    import pandas

    columns = {"x": self.positions[:, 0], "y": self.positions[:, 1], "z": self.positions[:, 2],
               "type": self.types, "size": self.sizes}
    for k in range(2, self.nparameters):
        columns[f"p{k + 1}"] = self.params[:, k]
    return pandas.DataFrame(columns)


def _repr(self):
    return (f"<cascade_tools.Cascade: {len(self)} records, ntypes {self.ntypes}, "
            f"nparameters {self.nparameters}, start time {self.start_time:g}>")


Cascade.to_ase = _to_ase
Cascade.to_pandas = _to_pandas
Cascade.__repr__ = _repr


def _repr_html(self):
    """A small 3D view of the cascade, for Jupyter: the report page's view,
    its three.js inside (so that the notebook needs no file beside it)."""
    return self.view_html([], None)


Cascade._repr_html_ = _repr_html


_MOST = 1 << 62  # where cascade-stats' counts saturate


def _short(value):
    """A value as a message shows it: its repr, cut short (a structure
    nested too deeply for a repr is said to be so)."""
    try:
        text = repr(value)
    except RecursionError:
        return f"(a {type(value).__name__} nested too deeply to show)"
    return text if len(text) <= 60 else text[:57] + "..."


_NUMBER = None


def _group_key(text):
    """The order of groups: those that read as decimal numbers by their
    value (5 before 10), before the others, each by its text."""
    import re

    global _NUMBER
    if _NUMBER is None:
        _NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
    if _NUMBER.fullmatch(text):
        value = float(text)
        if math.isfinite(value):
            return (0, value, text)
    return (1, 0.0, text)


_FILE_MEASURES = ["records", "variances.0", "variances.1", "variances.2", "linearity", "planarity"]
_TYPE_MEASURES = ["clusters", "defects", "largest", "clustered"]


def _measure_key(name):
    """The order of measures: the file's own, then each type's by type."""
    if name in _FILE_MEASURES:
        return (_FILE_MEASURES.index(name), 0, 0, name)
    if name.startswith("types."):
        type_, _, sub = name[6:].partition(".")
        rank = _TYPE_MEASURES.index(sub) if sub in _TYPE_MEASURES else 4
        return (6, int(type_), rank, name)
    return (7, 0, 0, name)


def _measures(entry):
    """A file entry's measures by name (those it has a value of)."""
    out = {"records": entry["records"]}
    for k, v in enumerate(entry.get("variances") or []):
        out[f"variances.{k}"] = v
    for name in ("linearity", "planarity"):
        if entry.get(name) is not None:
            out[name] = entry[name]
    for type_, t in (entry.get("types") or {}).items():
        for sub in _TYPE_MEASURES:
            if t.get(sub) is not None:
                out[f"types.{type_}.{sub}"] = t[sub]
    return out


def _summary(values):
    """count, mean, median, quartiles (numpy.percentile's linear method),
    min and max of a measure's values, as cascade-stats gives them."""
    values = sorted(values)
    n = len(values)
    if all(isinstance(v, int) for v in values):
        mean = sum(values) / n
    else:
        total = 0.0
        for v in values:
            total += v
        mean = total / n

    def at(q):
        place = q * (n - 1)
        lo = math.floor(place)
        hi = min(lo + 1, n - 1)
        return float(values[lo]) + float(values[hi] - values[lo]) * (place - lo)

    return {"count": n, "mean": mean, "median": at(0.5), "q1": at(0.25), "q3": at(0.75),
            "min": values[0], "max": values[-1]}


def group_summaries(entries):
    """The group objects that cascade-stats --json --group-by prints after
    the files, from the file entries (those with a "group")."""
    groups = {}
    for e in entries:
        if e.get("file") is None or e.get("group") is None:
            continue
        g = groups.setdefault(e["group"], {"files": 0, "values": {}})
        g["files"] += 1
        for name, value in _measures(e).items():
            g["values"].setdefault(name, []).append(value)
    return [{"file": None, "group": name, "files": g["files"],
             "summary": {m: _summary(g["values"][m]) for m in sorted(g["values"], key=_measure_key)}}
            for name, g in sorted(groups.items(), key=lambda item: _group_key(item[0]))]


def load_slice(piece):
    """A cascade-stats --json output: parsed already, or read from the file
    at `piece`."""
    import json

    if not isinstance(piece, (str, bytes, os.PathLike)):
        return piece
    try:
        with open(piece, "rb") as f:
            return json.load(f)
    except RecursionError:
        raise ValueError(f"{os.fsdecode(piece)}: nested too deeply to be a cascade-stats output") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"{os.fsdecode(piece)}: not JSON: {e}") from None


def merge_statistics(slices):
    """The total over the files of several cascade-stats --json outputs
    (parsed JSON arrays, or paths of files holding them), as
    cascade-stats --json --total-only over all those files gives it: a dict
    with "file": None, "files", "records" and "types". A slice's per-file
    entries are summed; a slice holding only totals (--total-only) gives its
    totals."""

    def count(where, value):
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= _MOST:
            raise ValueError(f"{where}: {value!r} is not a count (a whole number from 0 to {_MOST})")
        return value

    def table(where, value):
        if not isinstance(value, dict):
            raise ValueError(f"{where}: {type(value).__name__} {_short(value)} is not an object")
        return value

    def key(where, text):
        if not isinstance(text, str) or not text.lstrip("-").isdigit():
            raise ValueError(f"{where}: the key {text!r} is not a whole number")
        return int(text)

    files = records = 0
    types = {}
    for piece in slices:
        piece = load_slice(piece)
        if not isinstance(piece, list):
            raise ValueError(f"a slice is {type(piece).__name__} {_short(piece)}, not a list of cascade-stats entries")
        for e in piece:
            table("an entry", e)
        entries = [e for e in piece if e.get("file") is not None]
        if not entries:
            entries = [e for e in piece if e.get("file") is None]
        for e in entries:
            name = e.get("file") or "total"
            files += count(f"{name}: files", e.get("files", 1))
            records += count(f"{name}: records", e.get("records"))
            for type_, t in table(f"{name}: types", e.get("types")).items():
                where = f"{name}: type {type_!r}"
                t = table(where, t)
                into = types.setdefault(key(where, type_), {"clusters": 0, "defects": 0, "largest": 0, "sizes": {}})
                into["clusters"] = min(into["clusters"] + count(f"{where}: clusters", t.get("clusters")), _MOST)
                into["defects"] = min(into["defects"] + count(f"{where}: defects", t.get("defects")), _MOST)
                into["largest"] = max(into["largest"], count(f"{where}: largest", t.get("largest")))
                for size, n in table(f"{where}: sizes", t.get("sizes")).items():
                    size = key(f"{where}: sizes", size)
                    into["sizes"][size] = min(into["sizes"].get(size, 0) + count(f"{where}: size {size}", n), _MOST)
    def clustered(v):
        """The fraction of the defects in records of size 2 or more."""
        if v["defects"] == 0:
            return None
        return min(float(sum(s * n for s, n in v["sizes"].items() if s >= 2)), float(v["defects"])) / v["defects"]

    return {
        "file": None,
        "files": files,
        "records": records,
        "types": {
            str(t): {
                "clusters": v["clusters"],
                "defects": v["defects"],
                "largest": v["largest"],
                "sizes": {str(s): v["sizes"][s] for s in sorted(v["sizes"])},
                "clustered": clustered(v),
            }
            for t, v in sorted(types.items())
        },
    }

