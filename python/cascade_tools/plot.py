"""Pictures of cascades: the cluster-size distribution of many files, and
one cascade in 3D (or projected on a plane)."""
import math
import os

import matplotlib

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

EXACT_SIZES = 10  # sizes up to this one have a point each
BINS_PER_DECADE = 5  # beyond, logarithmic bins


def size_points(histogram, files=1, per_cascade=False):
    """The points of one type's size distribution: (sizes, clusters per unit
    size). `histogram` maps a size (1 or more) to its number of clusters.
    Sizes up to EXACT_SIZES are their own points; larger ones are gathered
    in logarithmic bins, each counted per unit size (its clusters over the
    number of sizes it spans) and placed at the geometric mean of its
    sizes, so that a power-law tail lies on a line. With per_cascade, the
    counts are means over the `files`."""
    if not histogram:
        return numpy.zeros(0), numpy.zeros(0)
    sizes = numpy.array(sorted(histogram), dtype=numpy.float64)
    counts = numpy.array([histogram[int(s)] for s in sizes], dtype=numpy.float64)
    xs, ys = list(sizes[sizes <= EXACT_SIZES]), list(counts[sizes <= EXACT_SIZES])
    large = sizes > EXACT_SIZES
    if large.any():
        step = 10 ** (1 / BINS_PER_DECADE)
        top = math.ceil(math.log(sizes[large].max() / EXACT_SIZES, step)) + 1
        edges = numpy.unique(numpy.ceil(EXACT_SIZES * step ** numpy.arange(top + 1) + 1e-9))
        edges[0] = EXACT_SIZES + 1
        for low, high in zip(edges[:-1], edges[1:]):  # sizes low .. high-1
            inside = large & (sizes >= low) & (sizes < high)
            if inside.any():
                xs.append(math.sqrt(low * (high - 1)))
                ys.append(counts[inside].sum() / (high - low))
    ys = numpy.array(ys)
    if per_cascade:
        ys = ys / max(files, 1)
    return numpy.array(xs), ys


def _title(names):
    shown = [os.path.basename(str(n)) for n in names]
    return ", ".join(shown) if len(shown) <= 3 else f"{shown[0]} and {len(shown) - 1} more files"


def counted(n, noun):
    """ "1 cluster", "2 clusters": `n` and `noun` in the right number."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def type_label(type_, type_names=None, fallback=None):
    """The legend's name of a defect type: "type 1 (vacancy)" from
    `type_names` (a mapping of types to names), else "type 1 (FALLBACK)"
    where a fallback is given, else "type 1"."""
    named = (type_names or {}).get(int(type_), fallback)
    return f"type {int(type_)}" if named is None else f"type {int(type_)} ({named})"


def parse_type_names(text):
    """ "1=vacancy,2=SIA" as {1: "vacancy", 2: "SIA"}; ValueError when not."""
    names = {}
    for item in text.split(","):
        type_, sep, name = item.partition("=")
        if not sep or not name or not type_.strip().lstrip("-").isdigit():
            raise ValueError(f"{item!r} is not TYPE=NAME (such as 1=vacancy)")
        names[int(type_)] = name
    return names


def plot_sizes(total, names, output, per_cascade=False, type_names=None):
    """Draws the size distribution per type of `total` (statistics as
    cascade_tools.statistics gives them) to `output`: log-log, markers only;
    `names` are the files', for the title, and `type_names` (a mapping of
    defect types to names, such as {1: "vacancy"}) name the types in the
    legend. Returns the axes' points by type, for checks."""
    figure, axes = plt.subplots(figsize=(7, 4.5))
    drawn = {}
    for type_ in sorted(total["types"], key=int):
        histogram = {int(s): n for s, n in total["types"][type_]["sizes"].items() if int(s) > 0}
        x, y = size_points(histogram, total["files"], per_cascade)
        if len(x):
            axes.plot(x, y, marker="o", linestyle="none", label=type_label(type_, type_names))
            drawn[int(type_)] = (x, y)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel(f"cluster size (defects); exact up to {EXACT_SIZES}, then {BINS_PER_DECADE} bins per decade")
    axes.set_ylabel("clusters per cascade per unit size" if per_cascade else "clusters per unit size")
    axes.set_title(f"Cluster sizes: {_title(names)} ({total['files']} files)", fontsize=10)
    if drawn:
        axes.legend()
    axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(output)
    plt.close(figure)
    return drawn


def _box_edges(box):
    """The twelve edges of the box [0, box], as pairs of corners."""
    corners = [numpy.array([x, y, z]) for x in (0, box[0]) for y in (0, box[1]) for z in (0, box[2])]
    return [(a, b) for i, a in enumerate(corners) for b in corners[i + 1:] if numpy.count_nonzero(a != b) == 1]


def view(cascade, name, output, lattice_constant=None, projection=None, points=False, type_names=None):
    """Draws one cascade to `output`: each cluster of size 1 or more a
    sphere at its site with its capture radius (or, with `points`, its
    movie points), coloured by type with a legend, the box drawn, in lattice
    units or, with a lattice constant, in Angstrom; projected on a plane with
    projection "xy", "xz" or "yz". The legend names each type from
    `type_names` (a mapping such as {1: "vacancy", 2: "SIA"}), else by the
    element the extended XYZ movie gives it. Returns what was drawn, for
    checks: the number of clusters (or points) per type, the legend's
    labels and the axes' limits."""
    from . import _core

    scale = 1.0 if lattice_constant is None else float(lattice_constant)
    unit = "lattice units" if lattice_constant is None else "Å"
    sizes, types = cascade.sizes, cascade.types
    keep = numpy.flatnonzero(sizes > 0)
    if points:
        where = cascade.points() * scale
        of = cascade.point_record()
        point_types = types[of]
        radii = numpy.full(len(where), 0.0)
    else:
        where = cascade.positions[keep].astype(numpy.float64) * scale
        point_types = types[keep]
        radii = cascade.capture_radii()[keep] * scale
    box = numpy.array(cascade.box, dtype=numpy.float64) * scale
    axes_names = "xyz"
    flat = projection is not None
    if flat and (len(projection) != 2 or any(a not in axes_names for a in projection) or projection[0] == projection[1]):
        raise ValueError('projection must be "xy", "xz" or "yz"')
    shown_axes = [axes_names.index(a) for a in (projection if flat else "xyz")]
    figure = plt.figure(figsize=(7.5, 6.5))
    axes = figure.add_subplot(projection=None if flat else "3d")
    # A sphere's marker area in points^2 from its radius in data units: the
    # axes span about 5 inches (360 points) for the box's largest side.
    span = max(float(box[shown_axes].max()), 1.0)
    many = len(where) > 20000
    drawn, labels = {}, []
    cmap = plt.get_cmap("tab10")
    for k, t in enumerate(numpy.unique(point_types)):
        chosen = point_types == t
        if points or not radii.any():
            area = numpy.full(chosen.sum(), 1.0 if many else 6.0)
        else:
            area = numpy.maximum((radii[chosen] / span * 360) ** 2 * math.pi, 0.5 if many else 4.0)
        coords = [where[chosen, a] for a in shown_axes]
        label = (f"{type_label(t, type_names, _core.species(int(t)))}: "
                 f"{counted(int(chosen.sum()), 'point' if points else 'cluster')}")
        labels.append(label)
        style = dict(s=area, color=cmap(k % 10), alpha=0.35 if many else 0.7, linewidths=0, label=label)
        if not flat:
            style["depthshade"] = False  # the types' colours stay as the legend shows them
        axes.scatter(*coords, **style)
        drawn[int(t)] = int(chosen.sum())
    for a, b in _box_edges(box):
        axes.plot(*[[a[i], b[i]] for i in shown_axes], color="0.4", linewidth=0.8)
    for setter, i in zip(("set_xlim", "set_ylim", "set_zlim"), shown_axes):
        getattr(axes, setter)(0, box[i] if box[i] > 0 else 1)
        getattr(axes, setter.replace("lim", "label"))(f"{axes_names[i]} ({unit})", labelpad=None if flat else 12)
    if not flat:
        # A little smaller than the figure: tight_layout leaves a 3D view's
        # axis labels out, and they would be cut off at its edges.
        axes.set_box_aspect([max(box[i], 1) for i in range(3)], zoom=0.85)
    else:
        axes.set_aspect("equal")
    axes.set_title(f"{os.path.basename(str(name))}: {counted(len(keep), 'cluster')}, "
                   f"start time {cascade.start_time:g}", fontsize=10)
    if drawn:
        legend = axes.legend(loc="upper left", fontsize=8, markerscale=1.0)
        for handle in legend.legend_handles if hasattr(legend, "legend_handles") else legend.legendHandles:
            handle.set_sizes([30])
            handle.set_alpha(1)
    if flat:
        figure.tight_layout()
    figure.savefig(output, dpi=120, bbox_inches="tight", pad_inches=0.2)
    limits = [getattr(axes, f"get_{c}lim")() for c in ("x", "y", "z")[: 2 if flat else 3]]
    plt.close(figure)
    return {"drawn": drawn, "labels": labels, "limits": limits}
