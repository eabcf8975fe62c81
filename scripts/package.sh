#!/usr/bin/env bash
# Builds the client's Debian package and prints its path: an optimised build (Release, tests and
# benchmarks off) in build/pkgrel (KD_PACKAGE_BUILD_DIR moves it), then cpack's DEB generator.
# Build output goes to standard error; standard output is the package's path alone.
#   scripts/package.sh
# Install it with "apt-get install ./tervio_<version>_amd64.deb" (or dpkg -i), remove it with
# "apt-get remove tervio".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
BUILD=${KD_PACKAGE_BUILD_DIR:-build/pkgrel}
# Every setting that a reused build folder may hold otherwise is given.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR=ON -DKD_BUILD_TESTS=OFF \
      -DKD_BUILD_BENCH=OFF -DKD_SANITIZE=OFF -DKD_TSAN=OFF -DCMAKE_CXX_FLAGS= >&2
cmake --build "$BUILD" >&2
# The package's own folder ("package" in the build folder holds the build of package/).
OUT=$(cd "$BUILD" && pwd)/deb
rm -rf "$OUT"
(cd "$BUILD" && cpack -G DEB -B "$OUT") >&2
shopt -s nullglob
debs=("$OUT"/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package: cpack made ${#debs[@]} packages in $OUT" >&2
  exit 1
fi
echo "${debs[0]}"
