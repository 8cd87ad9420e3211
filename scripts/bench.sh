#!/usr/bin/env bash
# Runs every benchmark program that `make bench` built, then lists each aim
# missed (a line with MISSED) and each program that failed without one, and
# fails when there is any.
set -uo pipefail
build=${1:-build-bench}
found=0
failures=()
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  name=$(basename "$b")
  echo "== $name"
  "$b" | tee "$out"
  status=${PIPESTATUS[0]}
  missed=$(grep -w MISSED "$out")
  if [ -n "$missed" ]; then
    while IFS= read -r line; do failures+=("$name: $line"); done <<<"$missed"
  elif [ "$status" -ne 0 ]; then
    failures+=("$name: exited with status $status")
  fi
done
[ "$found" = 1 ] || echo "No benchmarks built."
[ ${#failures[@]} -eq 0 ] && exit 0
echo "== missed"
printf '%s\n' "${failures[@]}"
exit 1
