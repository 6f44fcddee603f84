# Sourced by the recipe tests: recipe NAME prints the code block of $doc
# whose first line is "# recipe: NAME".
recipe() {
  awk -v name="# recipe: $1" '
    /^```sh$/ { inside = 1; first = 1; keep = 0; next }
    /^```$/ { inside = 0; keep = 0; next }
    inside && first { keep = ($0 == name); first = 0; next }
    inside && keep { print }' "$doc"
}
