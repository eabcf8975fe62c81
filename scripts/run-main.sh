#!/usr/bin/env bash
# Sets up a fresh machine, builds everything optimised and runs the main job.
# For now the main job is the benchmark suite (bench/): each program prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${KD_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR=ON -DKD_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD"
status=0
for b in "$BUILD"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
