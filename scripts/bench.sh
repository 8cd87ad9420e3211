#!/usr/bin/env bash
# Runs every benchmark program that `make bench` built (or only those named
# after the build folder), then lists each aim missed (a line with MISSED),
# each program that failed without one and each NOTE (a figure not taken),
# and fails when an aim was missed or a program failed.
#
# The lock-video bench measures our lock against the lock as it was before its
# background got a player process of its own: that commit's bench_lock_video,
# whose lock decodes the clip in-process. It is built here from this
# repository's own history, in a worktree under the build folder, Release, in
# a build folder of its own, once; later runs reuse it.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
shift $(($# > 0 ? 1 : 0))
only=("$@")
found=0
failures=()
notes=()
out=$(mktemp)
trap 'rm -f "$out"' EXIT

baseline_commit=44e1cb2362315298e9050e7dcd497069c75dfc13
# What that commit's lock decoded with (scripts/install-deps.sh brings them too; checked here
# for a machine set up before it did).
baseline_packages=(libswscale-dev libavformat-dev libavcodec-dev libavutil-dev qt6-multimedia-dev)

note() {
  echo "NOTE: $*"
  notes+=("$*")
}

# Sets `baseline` to the old lock's bench program, built when it is not yet;
# on any failure says why in a NOTE and leaves it empty.
baseline=
build_lock_video_baseline() {
  local dir src out program
  dir=$(realpath -m "$build/baseline-lock-video")
  src=$dir/src
  out=$dir/build
  program=$out/bench/bench_lock_video
  if [ -x "$program" ] && [ "$(cat "$dir/built" 2>/dev/null)" = "$baseline_commit" ]; then
    baseline=$program
    return 0
  fi
  local missing=() p
  for p in "${baseline_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local apt=()
    if [ "$(id -u)" -ne 0 ]; then
      if sudo -n true 2>/dev/null; then apt=(sudo -n); else
        note "the lock-video baseline is skipped: ${missing[*]} missing, and installing them needs root"
        return 1
      fi
    fi
    echo "bench: installing ${missing[*]} for the lock-video baseline"
    if ! { DEBIAN_FRONTEND=noninteractive "${apt[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${apt[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/dev/null; then
      note "the lock-video baseline is skipped: ${missing[*]} could not be installed"
      return 1
    fi
  fi
  if ! git -C "$repo" cat-file -e "$baseline_commit^{commit}" 2>/dev/null; then
    note "the lock-video baseline is skipped: commit $baseline_commit is not in this clone's history"
    return 1
  fi
  mkdir -p "$dir"
  if [ "$(git -C "$src" rev-parse HEAD 2>/dev/null)" != "$baseline_commit" ]; then
    rm -rf "$src"
    # -f: a worktree of an earlier build folder that was deleted is still registered.
    if ! git -C "$repo" worktree add -f --detach "$src" "$baseline_commit" >"$dir/build.log" 2>&1; then
      note "the lock-video baseline is skipped: its worktree could not be made (see $dir/build.log)"
      return 1
    fi
  fi
  echo "bench: building the lock-video baseline ($baseline_commit) in $out"
  local launcher=()
  command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  if ! { CCACHE_BASEDIR=$src cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF \
    -DTARNWICK_BENCH=ON "${launcher[@]}" && CCACHE_BASEDIR=$src cmake --build "$out" --target bench_lock_video; } \
    >>"$dir/build.log" 2>&1; then
    note "the lock-video baseline is skipped: it did not build (see $dir/build.log)"
    return 1
  fi
  echo "$baseline_commit" >"$dir/built"
  baseline=$program
}

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
  found=1
  args=()
  if [ "$name" = bench_lock_video ] && build_lock_video_baseline; then args=(--baseline="$baseline"); fi
  echo "== $name"
  "$b" "${args[@]}" | tee "$out"
  status=${PIPESTATUS[0]}
  missed=$(grep -w MISSED "$out")
  if [ -n "$missed" ]; then
    while IFS= read -r line; do failures+=("$name: $line"); done <<<"$missed"
  elif [ "$status" -ne 0 ]; then
    failures+=("$name: exited with status $status")
  fi
done
[ "$found" = 1 ] || echo "No benchmarks built."
if [ ${#notes[@]} -gt 0 ]; then
  echo "== notes"
  printf 'NOTE: %s\n' "${notes[@]}"
fi
[ ${#failures[@]} -eq 0 ] && exit 0
echo "== missed"
printf '%s\n' "${failures[@]}"
exit 1
