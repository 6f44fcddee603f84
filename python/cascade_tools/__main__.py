"""python3 -m cascade_tools stats [--json|--csv] FILE...
python3 -m cascade_tools plot FILE... -o sizes.png"""
import argparse
import sys

from . import CascadeError, _core, read


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m cascade_tools")
    commands = parser.add_subparsers(dest="command", required=True)
    stats = commands.add_parser("stats", help="what cascade-stats prints")
    form = stats.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true")
    form.add_argument("--csv", action="store_true")
    stats.add_argument("files", nargs="+", metavar="FILE")
    plot = commands.add_parser("plot", help="the cluster-size distribution per type")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.add_argument("-o", "--output", default="sizes.png", help="the picture (default sizes.png)")
    args = parser.parse_args(argv)

    if args.command == "stats":
        out, err, status = _core.statistics_report(args.files, "json" if args.json else "csv" if args.csv else "table")
        sys.stdout.buffer.write(out)
        sys.stdout.flush()
        sys.stderr.buffer.write(err)
        return status

    cascades = []
    for name in args.files:
        try:
            cascades.append(read(name))
        except (CascadeError, OSError) as e:
            print(e, file=sys.stderr)
            return 1
    from .plot import plot_sizes

    plot_sizes(cascades, args.files, args.output)
    print(f"{args.output}: cluster sizes of {len(cascades)} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
