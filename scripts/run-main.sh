#!/usr/bin/env bash
# Sets up a fresh machine, builds everything optimised and runs the main job: the client itself
# against a local devcloud (scripts/demo-client.sh), then the benchmark suite (bench/), each
# program printing its figures.
#   scripts/run-main.sh [--short]    (--short, or KD_MAIN_SHORT=1: the client's demo only)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
SHORT=${KD_MAIN_SHORT:-}
[ "${1:-}" = "--short" ] && SHORT=1
kd_step install scripts/install-deps.sh
BUILD=${KD_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR=ON -DKD_BUILD_TESTS=OFF -DKD_BUILD_BENCH=ON >/dev/null
# The demo needs the client and devcloud only; the full run builds the benchmarks too.
targets=()
[ -n "$SHORT" ] && targets=(--target tervio devcloud)
kd_step "build (release)" cmake --build "$BUILD" "${targets[@]}"
status=0
echo "== client demo"
kd_step demo scripts/demo-client.sh "$BUILD" || status=1
if [ -n "$SHORT" ]; then
  exit $status
fi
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
