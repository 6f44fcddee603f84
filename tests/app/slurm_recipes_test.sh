#!/usr/bin/env bash
# docs/batch.md's Slurm recipes as a user submits them, to a real one-node
# cluster started on this machine for the test and stopped after it: a job
# array converting a generated database of a few thousand files with bad
# ones among them, and one computing statistics over slices, merged.
# Skipped (77) without root or without Debian's slurm-wlm and munge.
set -euo pipefail
tool_dir=$(realpath "$1")
doc=$(realpath "$2")
python_dir=$(realpath "$3")
python=$4
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" != 0 ] || ! command -v slurmctld > /dev/null || ! command -v munged > /dev/null; then
  echo "skipped: needs root, slurm-wlm and munge"
  exit 77
fi
# The recipes' python3 is the one the package was built for.
export PATH="$tool_dir:$(dirname "$python"):$PATH"
export PYTHONPATH="$python_dir${PYTHONPATH:+:$PYTHONPATH}"

# shellcheck source=../support/slurm_cluster.sh
source "$here/../support/slurm_cluster.sh"
work=$(mktemp -d)
trap 'stop_cluster; rm -rf "$work"' EXIT

# shellcheck source=../support/recipes.sh
source "$here/../support/recipes.sh"

# 3000 small files, three of them bad: a wrong type, a cut record, and one
# that cannot be read (a folder: root reads any file).
cd "$work"
mkdir -p cascades
for i in $(seq -w 1 3000); do
  printf 'cascade %s\n#\n0.5 100 100 100 2 3\n%d 1 7 2 1 1 2 %d\n%d 2 7 2 1 0 2 3\n' \
    "$i" "$((10#$i % 100))" "$((10#$i % 7 + 1))" "$((10#$i % 90))" > "cascades/run-$i.txt"
done
printf '#\n0 1 1 1 2 2\n1 1 1 1 1 9\n' > cascades/run-0100.txt
printf '#\n0 1 1 1 2 2\n1 1 1\n' > cascades/run-2000.txt
rm cascades/run-2999.txt && mkdir cascades/run-2999.txt
find cascades -name '*.txt' | sort > files.txt
cp -r cascades originals

# The statistics first (conversion changes the files): the merged slices are
# the total over every file.
recipe slurm-stats > stats.sbatch
sbatch --wait stats.sbatch > /dev/null || true  # the tasks with bad files end with status 1
bash -c "$(recipe merge)"
cascade-stats --json --total-only --files-from files.txt > expected.json 2> /dev/null || true
cmp total.json expected.json
grep -q '"files": 2997,' total.json
grep -l 'run-0100.txt' stats-*.log > /dev/null
grep -l 'run-2999.txt' stats-*.log > /dev/null

recipe slurm > convert.sbatch
status=0
sbatch --wait convert.sbatch > /dev/null || status=$?
[ "$status" != 0 ]  # some task met a bad file
for f in cascades/run-*.txt; do
  name=$(basename "$f")
  case $name in
    run-0100.txt | run-2000.txt | run-2999.txt)
      [ "$name" = run-2999.txt ] || cmp "$f" "originals/$name"
      grep -l "$name" convert-*.log > /dev/null || { echo "not named in a log: $name"; exit 1; } ;;
    *)
      head -n 1 "$f" | grep -q '^ # hash symbol marks the end of comment lines $' ||
        { echo "not converted: $f"; exit 1; } ;;
  esac
done
echo "2 passed, 0 failed"
