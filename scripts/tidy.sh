#!/usr/bin/env bash
# Runs clang-tidy where the risk is, in two passes:
#   - the repository's list (.clang-tidy) over the libraries (core, kit, agents,
#     platform, without their tests) and the application's pure models
#     (TarnwickAppModel, TarnwickLockModel);
#   - the Qt-tolerant list (app/.clang-tidy) over the lock screen's widgets
#     (TarnwickLock).
# Which sources belong to which target comes from the layer check's manifest,
# so a file added to one of those targets is checked without touching this
# script. Generated files and the rest of the shell are not held to it.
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
manifest="$build/layers/manifest.cmake"
if [ ! -f "$manifest" ]; then
  echo "tidy: $manifest is missing; configure $build first" >&2
  exit 1
fi

# "<pass> <path>" per file.
mapfile -t selected < <(python3 - "$root" "$build/compile_commands.json" "$manifest" <<'EOF'
import json, os, re, sys
root, db, manifest = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(manifest).read()
def sources(target):
    m = re.search(r'set\(_TL_SOURCES_%s "([^"]*)"\)' % re.escape(target), text)
    return set(os.path.normpath(p) for p in m.group(1).split(";") if p) if m else set()
models = sources("TarnwickAppModel") | sources("TarnwickLockModel")
widgets = sources("TarnwickLock")
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path in seen:
        continue
    seen.add(path)
    parts = os.path.relpath(path, root).split(os.sep)
    if parts[0] in ("core", "kit", "agents", "platform") and "tests" not in parts or path in models:
        print("strict " + path)
    elif path in widgets:
        print("qt " + path)
EOF
)
strict=() qt=()
for line in "${selected[@]}"; do
  case "$line" in
    "strict "*) strict+=("${line#strict }") ;;
    "qt "*) qt+=("${line#qt }") ;;
  esac
done
if [ ${#strict[@]} -eq 0 ] || [ ${#qt[@]} -eq 0 ]; then
  echo "tidy: no sources found in $build/compile_commands.json" >&2
  exit 1
fi

# The cache must miss whenever clang-tidy's verdict may change (a NOLINT
# removed or moved, a .clang-tidy added or changed in a subfolder): a cache
# that keeps a clean verdict then would hide a finding, so its own check
# comes first.
compiler=$(python3 -c 'import json, shlex, sys; e = json.load(open(sys.argv[1]))[0]
print((e.get("arguments") or shlex.split(e["command"]))[0])' "$build/compile_commands.json")
if ! python3 "$root/scripts/tidy_cache.py" selftest "$compiler"; then
  echo "tidy: the cache of clean verdicts does not follow what clang-tidy sees; fix scripts/tidy_cache.py" >&2
  exit 1
fi

log=$(mktemp)
keys=$(mktemp)
trap 'rm -f "$log" "$keys"' EXIT
# Sources found clean before, unchanged since (scripts/tidy_cache.py), are not checked again.
cache=${TARNWICK_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-tidy}
version=$("$tidy" --version | tr -s ' \n' ' ')

# run_pass NAME HEADER_FILTER FILES... [-- RUNNER_ARGS...]
# The runner echoes each command and always colours its output; show only the
# findings, uncoloured, or the whole log if it failed without any.
run_pass() {
  local name=$1 filter=$2
  shift 2
  local files=() extra=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do files+=("$1"); shift; done
  [ $# -gt 0 ] && shift && extra=("$@")
  local start=$SECONDS
  local salt
  salt="$version|$name|$filter|$(cat "$root/.clang-tidy" "$root/app/.clang-tidy")"
  mapfile -t files < <(python3 "$root/scripts/tidy_cache.py" pending "$build" "$root" "$cache" "$salt" "$keys" \
    "${files[@]}")
  echo "clang-tidy ($name): ${#files[@]} files changed since they were last found clean"
  [ ${#files[@]} -eq 0 ] && return 0
  if "$runner" -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" "${extra[@]}" \
       -header-filter="$filter" "${files[@]}" >"$log" 2>&1; then
    echo "clang-tidy ($name): clean ($((SECONDS - start)) s)"
    python3 "$root/scripts/tidy_cache.py" remember "$cache" "$keys"
    return 0
  fi
  sed -i 's/\x1b\[[0-9;]*m//g' "$log"
  if grep -qE '^/.*: (warning|error):' "$log"; then
    grep -vE "^([^ ]*/)?($(basename "$tidy") |[0-9]+ warnings? (and [0-9]+ errors? )?generated|[0-9]+ warnings? treated as errors?|Suppressed [0-9]+ warnings|Use -header-filter|Error while processing)" "$log" >&2 || true
  else
    cat "$log" >&2
  fi
  echo "clang-tidy ($name): findings above ($((SECONDS - start)) s)" >&2
  return 1
}

status=0
# The models live under app/ beside the widgets, so the repository's list is
# given to them explicitly rather than found by folder.
run_pass "libraries and models" "^$root/(core|kit|agents|platform|app)/" "${strict[@]}" \
  -- -config="$(cat "$root/.clang-tidy")" || status=1
run_pass "lock screen widgets" "^$root/app/" "${qt[@]}" || status=1
exit $status
