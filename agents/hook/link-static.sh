#!/bin/sh
# Link launcher for the static hook: runs the link command without the shared
# libraries that its libraries' other programs need (ICU, simdjson). The hook
# uses none of them; if it ever does, the static link fails on the missing
# symbols instead of loading them.
cmd=""
for arg in "$@"; do
  case "$arg" in
    *.so | *.so.*) ;;
    *) cmd="$cmd '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'" ;;
  esac
done
eval "exec $cmd"
