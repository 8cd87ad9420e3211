#!/usr/bin/env bash
# Starts what `make run` built.
set -euo pipefail
build=${1:-build-run}
if [ -x "$build/app/Tarnwick" ]; then
  exec "$build/app/Tarnwick"
fi
echo "Built the libraries and tools in $build/. The Tarnwick application itself is not there yet; there is nothing to start."
