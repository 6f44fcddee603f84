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
import os

from . import _core
from ._core import Cascade, CascadeError
from ._version import __version__

__all__ = ["Cascade", "CascadeError", "MAX_POINTS", "__version__", "read", "check", "convert", "merge_statistics"]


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


def check(path):
    """Validates the cascade file at `path`; returns None or raises as read() does."""
    _core.check(_path(path))


def convert(path, output=None):
    """Converts the cascade file at `path` to a configuration input file,
    replacing `output` (by default `path` itself) whole and atomically."""
    _core.convert(_path(path), None if output is None else _path(output))


MAX_POINTS = 100_000_000  # as cascade-movie's --max-points


def _to_ase(self, lattice_constant=3.17, clusters="points", max_points=MAX_POINTS):
    """The cascade as an ase.Atoms: the cell from the box, periodic, with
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
    types, sizes = self.types, self.sizes
    if clusters == "points":
        running = numpy.cumsum(numpy.clip(sizes, 0, None), dtype=numpy.float64)
        if len(running) and running[-1] > max_points:
            record = int(numpy.argmax(running > max_points))
            raise ValueError(f"record {record + 1}: a cluster of size {int(sizes[record])} takes the "
                             f"points past max_points={max_points}; use clusters=\"spheres\" or a "
                             f"larger max_points")
    radii = self.capture_radii() * lattice_constant
    if clusters == "points":
        records = self.point_record()
        positions = self.points() * lattice_constant
    else:
        records = numpy.flatnonzero(sizes > 0)
        positions = self.positions[records].astype(numpy.float64) * lattice_constant
    atoms = ase.Atoms(
        symbols=[_core.species(int(t)) for t in types[records]],
        positions=positions,
        cell=numpy.array(self.box) * lattice_constant,
        pbc=True,
    )
    atoms.info["Time"] = self.start_time
    atoms.set_array("cluster", (records + 1).astype(numpy.int64))
    atoms.set_array("size", numpy.maximum(sizes[records], 0))
    atoms.set_array("radius", radii[records])
    return atoms


def _repr(self):
    return (f"<cascade_tools.Cascade: {len(self)} records, ntypes {self.ntypes}, "
            f"nparameters {self.nparameters}, start time {self.start_time:g}>")


Cascade.to_ase = _to_ase
Cascade.__repr__ = _repr


_MOST = 1 << 62  # where cascade-stats' counts saturate


def merge_statistics(slices):
    """The total over the files of several cascade-stats --json outputs
    (parsed JSON arrays, or paths of files holding them), as
    cascade-stats --json --total-only over all those files gives it: a dict
    with "file": None, "files", "records" and "types". A slice's per-file
    entries are summed; a slice holding only totals (--total-only) gives its
    totals."""
    import json

    files = records = 0
    types = {}
    for piece in slices:
        if isinstance(piece, (str, bytes, os.PathLike)):
            with open(piece, "rb") as f:
                piece = json.load(f)
        entries = [e for e in piece if e.get("file") is not None]
        if not entries:
            entries = [e for e in piece if e.get("file") is None]
        for e in entries:
            files += e.get("files", 1)
            records += e["records"]
            for type_, t in e["types"].items():
                into = types.setdefault(int(type_), {"clusters": 0, "defects": 0, "largest": 0, "sizes": {}})
                into["clusters"] += t["clusters"]
                into["defects"] = min(into["defects"] + t["defects"], _MOST)
                into["largest"] = max(into["largest"], t["largest"])
                for size, n in t["sizes"].items():
                    into["sizes"][int(size)] = into["sizes"].get(int(size), 0) + n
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
            }
            for t, v in sorted(types.items())
        },
    }

