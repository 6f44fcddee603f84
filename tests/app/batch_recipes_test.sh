#!/usr/bin/env bash
# Runs each recipe of docs/batch.md as it stands, on a generated database
# of small cascade files with one bad file in it, and checks what it did.
set -euo pipefail
tool_dir=$(realpath "$1")
doc=$(realpath "$2")
export PATH="$tool_dir:$PATH"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=../support/recipes.sh
source "$(dirname "$(realpath "$0")")/../support/recipes.sh"

make_database() {
  rm -rf "$scratch/db" && mkdir -p "$scratch/db/cascades"
  cd "$scratch/db"
  for i in $(seq -w 1 40); do
    printf 'cascade %s\n#\n0.5 100 100 100 2 3\n' "$i" > "cascades/run-$i.txt"
    for j in 1 2 3; do printf "%d %d 7 2 1 1 2 %d\n" "$((10#$i))" "$j" "$j" >> "cascades/run-$i.txt"; done
  done
  printf '#\n0 1 1 1 2 2\n1 1 1 1 1 9\n' > cascades/run-bad.txt
  find cascades -name '*.txt' | sort > files.txt
  cp -r cascades originals
}

converted() { head -n 1 "$1" | grep -q '^ # hash symbol marks the end of comment lines $'; }

# All good files converted in place, the bad one as it was.
expect_converted_in_place() {
  for f in cascades/run-[0-9]*.txt; do converted "$f" || { echo "not converted: $f"; exit 1; }; done
  cmp cascades/run-bad.txt originals/run-bad.txt
}

for name in check convert keep compressed slurm; do
  make_database
  echo "== recipe $name"
  [ -n "$(recipe "$name")" ] || { echo "no recipe $name in $doc"; exit 1; }
  case $name in
    check)
      bash -c "$(recipe check)" && { echo "a bad file must fail the check"; exit 1; }
      diff -r cascades originals
      grep -q '41 files: 40 valid, 1 rejected, 0 not opened' check.log
      grep -q 'run-bad.txt' check.log ;;
    convert)
      [ "$(bash -c "$(recipe convert)")" = "status 1" ]
      expect_converted_in_place
      grep -q '1 rejected' summary.log
      [ ! -s messages.log ] || grep -q 'ERROR' messages.log ;;
    keep)
      bash -c "$(recipe keep)" && { echo "a bad file must fail the batch"; exit 1; }
      diff -r cascades originals
      grep -q 'cascades/run-bad.txt: ERROR' failed.log
      for f in converted/cascades/*.txt; do converted "$f"; done
      [ "$(ls converted/cascades | wc -l)" = 40 ] ;;
    compressed)
      gzip cascades/*.txt
      cp -r cascades packed
      bash -c "$(recipe compressed)" && { echo "a bad file must fail the batch"; exit 1; }
      diff -r cascades packed
      for f in originals/run-[0-9]*.txt; do
        converted "configurations/cascades/$(basename "$f")"
        cmp <(cascade-convert -q -o - "$f") "configurations/cascades/$(basename "$f")"
      done
      [ ! -e configurations/cascades/run-bad.txt ]
      grep -q '41 files: 40 converted, 1 rejected' summary.log ;;
    slurm)
      # Twelve tasks for ten slices: the last two find nothing to do.
      for task in $(seq 0 11); do
        SLURM_ARRAY_TASK_ID=$task SLURM_CPUS_PER_TASK=2 bash -c "$(recipe slurm)" || true
      done
      expect_converted_in_place
      grep -l 'run-bad.txt' convert-*.log > /dev/null ;;
  esac
done
echo "5 passed, 0 failed"
