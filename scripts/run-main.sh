#!/usr/bin/env bash
# Sets up a fresh machine, builds everything optimised and runs the main job.
# For now the main job is the benchmark suite (bench/): each program prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${KD_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR=ON -DKD_BUILD_TESTS=OFF -DKD_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD"
status=0
# The programs of bench/ as it stands: a build folder that is reused may still hold the binary of
# a program that is gone.
for src in bench/*.cpp; do
  b="$BUILD/bin/$(basename "$src" .cpp)"
  echo "== $(basename "$b")"
  if [ ! -x "$b" ]; then
    echo "missing: $b"
    status=1
    continue
  fi
  "$b" || status=1
done
exit $status
