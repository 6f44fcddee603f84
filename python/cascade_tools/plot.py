"""The cluster-size distribution of cascade files, one series per type."""
import os

import matplotlib

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402


def size_histograms(cascades):
    """{type: {size: records}} over all `cascades`, sizes of 1 or more."""
    by_type = {}
    for c in cascades:
        types, sizes = c.types, c.sizes
        keep = sizes > 0
        for t in numpy.unique(types[keep]):
            chosen, counts = numpy.unique(sizes[keep & (types == t)], return_counts=True)
            bins = by_type.setdefault(int(t), {})
            for s, n in zip(chosen, counts):
                bins[int(s)] = bins.get(int(s), 0) + int(n)
    return by_type


def plot_sizes(cascades, names, output):
    """Draws the size distribution of `cascades` (titled with `names`) to `output`."""
    by_type = size_histograms(cascades)
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for t in sorted(by_type):
        sizes = sorted(by_type[t])
        axes.plot(sizes, [by_type[t][s] for s in sizes], marker="o", linestyle="-", label=f"type {t}")
    axes.set_yscale("log")
    axes.set_xlabel("cluster size (defects)")
    axes.set_ylabel("clusters")
    shown = [os.path.basename(str(n)) for n in names]
    title = ", ".join(shown) if len(shown) <= 3 else f"{shown[0]} and {len(shown) - 1} more files"
    axes.set_title(f"Cluster sizes: {title}", fontsize=10)
    if by_type:
        axes.legend()
    axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(output)
    plt.close(figure)
