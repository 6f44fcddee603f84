"""python3 -m cascade_tools stats [--json|--csv] [--total|--total-only] FILE...
python3 -m cascade_tools stats --merge SLICE.json...
python3 -m cascade_tools view FILE -o cascade.png [--projection xy|xz|yz] [--type-names 1=vacancy,2=SIA]
python3 -m cascade_tools plot FILE... -o sizes.png [--type-names 1=vacancy,2=SIA]"""
import argparse
import os
import sys

from . import CascadeError, _core, _path, merge_statistics, read, read_many


def _write(stream, data, name):
    """Writes bytes to a standard stream; on failure (a full disk, a closed
    pipe) says so on standard error where it can and returns False."""
    try:
        stream.buffer.write(data)
        stream.flush()
        return True
    except OSError as e:
        # Later flushes (at exit too) would fail again: send the rest nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        try:
            print(f"python3 -m cascade_tools: cannot write standard {name}: {e.strerror}", file=sys.stderr)
        except OSError:
            pass
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m cascade_tools")
    commands = parser.add_subparsers(dest="command", required=True)
    stats = commands.add_parser("stats", help="what cascade-stats prints")
    form = stats.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true")
    form.add_argument("--csv", action="store_true")
    total = stats.add_mutually_exclusive_group()
    total.add_argument("--total", action="store_true", help="one more entry over every file read")
    total.add_argument("--total-only", action="store_true", help="only that entry")
    total.add_argument("--merge", action="store_true",
                       help="the FILEs are cascade-stats --json outputs of slices: print their total")
    stats.add_argument("files", nargs="+", metavar="FILE")
    plot = commands.add_parser("plot", help="the cluster-size distribution per type")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.add_argument("-o", "--output", default="sizes.png", help="the picture (default sizes.png)")
    plot.add_argument("--per-cascade", action="store_true", help="clusters per cascade: the mean over the files")
    plot.add_argument("--type-names", metavar="LIST", help="the legend's names of the types, such as 1=vacancy,2=SIA")
    view = commands.add_parser("view", help="one cascade in 3D, or projected on a plane")
    view.add_argument("file", metavar="FILE")
    view.add_argument("-o", "--output", default="cascade.png", help="the picture (default cascade.png)")
    view.add_argument("--lattice-constant", type=float, metavar="A", help="axes in Angstrom, A per lattice unit")
    view.add_argument("--projection", choices=["xy", "xz", "yz"], help="a flat view on this plane")
    view.add_argument("--points", action="store_true", help="each cluster as its movie points, not a sphere")
    view.add_argument("--type-names", metavar="LIST", help="the legend's names of the types, such as 1=vacancy,2=SIA")
    args = parser.parse_args(argv)
    type_names = None
    if args.command in ("plot", "view"):
        from .plot import counted, parse_type_names

        if args.type_names is not None:
            try:
                type_names = parse_type_names(args.type_names)
            except ValueError as e:
                parser.error(f"--type-names: {e}")

    if args.command == "stats" and args.merge:
        import json

        from . import group_summaries, load_slice

        try:
            slices = [load_slice(name) for name in args.files]
            total = merge_statistics(slices)
            groups = group_summaries([e for piece in slices for e in piece if isinstance(e, dict)])
        except (OSError, ValueError, KeyError, TypeError) as e:
            print(f"python3 -m cascade_tools: cannot merge: {e}", file=sys.stderr)
            return 1
        text = "[\n  " + ",\n  ".join(json.dumps(e) for e in groups + [total]) + "\n]\n"
        return 0 if _write(sys.stdout, text.encode(), "output") else 1
    if args.command == "stats":
        form = "json" if args.json else "csv" if args.csv else "table"
        out, err, status = _core.statistics_report([_path(f) for f in args.files], form, args.total, args.total_only)
        if not _write(sys.stdout, out, "output"):
            return 1
        _write(sys.stderr, err, "error")
        return status

    if args.command == "view":
        try:
            cascade = read(args.file)
        except (CascadeError, OSError) as e:
            print(e, file=sys.stderr)
            return 1
        from .plot import view as draw

        shown = draw(cascade, args.file, args.output, args.lattice_constant, args.projection, args.points,
                     type_names)
        drawn = counted(sum(shown["drawn"].values()), "point" if args.points else "cluster")
        done = f"{args.output}: {drawn} of {args.file}\n"
        return 0 if _write(sys.stdout, done.encode(), "output") else 1

    # plot: bad files are named and left out; the status says so at the end.
    entries, failed = [], False
    for name, got in read_many(args.files):
        if isinstance(got, Exception):
            print(got, file=sys.stderr)
            failed = True
            continue
        entry = got.statistics()
        entry["file"] = name
        entries.append(entry)
    from .plot import plot_sizes

    total = merge_statistics([entries])
    plot_sizes(total, [e["file"] for e in entries], args.output, args.per_cascade, type_names)
    done = f"{args.output}: cluster sizes of {total['files']} file(s)\n"
    written = _write(sys.stdout, done.encode(), "output")
    return 1 if failed or not written else 0


if __name__ == "__main__":
    sys.exit(main())
