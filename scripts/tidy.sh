#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the library sources: core, kit,
# agents and platform, without their tests. The app's Qt code and generated
# files are not ours to hold to these checks.
# Usage: scripts/tidy.sh BUILD_DIR [JOBS]   (BUILD_DIR holds compile_commands.json)
set -euo pipefail

build=${1:?usage: tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "tidy: clang-tidy not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Each file as an exact pattern: the runner takes regular expressions.
mapfile -t files < <(python3 - "$root" "$build/compile_commands.json" <<'EOF'
import json, os, re, sys
root, db = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    if parts[0] in ("core", "kit", "agents", "platform") and "tests" not in parts and path not in seen:
        seen.add(path)
        print("^" + re.escape(path) + "$")
EOF
)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no library sources in $build/compile_commands.json" >&2
  exit 1
fi

echo "clang-tidy: ${#files[@]} files"
start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The runner echoes each command and always colours its output; show only the
# findings, uncoloured, or the whole log if it failed without any.
if "$runner" -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" \
     -header-filter="^$root/(core|kit|agents|platform)/" "${files[@]}" >"$log" 2>&1; then
  echo "clang-tidy: clean ($((SECONDS - start)) s)"
else
  sed -i 's/\x1b\[[0-9;]*m//g' "$log"
  if grep -qE '^/.*: (warning|error):' "$log"; then
    grep -vE "^([^ ]*/)?($(basename "$tidy") |[0-9]+ warnings? (and [0-9]+ errors? )?generated|[0-9]+ warnings? treated as errors?|Suppressed [0-9]+ warnings|Use -header-filter|Error while processing)" "$log" >&2 || true
  else
    cat "$log" >&2
  fi
  echo "clang-tidy: findings above ($((SECONDS - start)) s)" >&2
  exit 1
fi
