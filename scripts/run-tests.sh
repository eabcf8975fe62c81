#!/usr/bin/env bash
# Sets up a fresh machine, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with ctest.
#
#   scripts/run-tests.sh [ctest options]          every test, AddressSanitizer and UBSan
#   scripts/run-tests.sh --tsan [ctest options]   the transfer, push, API, database, folder-watcher,
#                                                 sync-engine and file-manager extension tests under
#                                                 ThreadSanitizer
#                                                 (build/tsan, the tsan preset)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
kd_step install scripts/install-deps.sh
# ctest's output is kept beside the build, for the list of the slowest tests.
# ctest starts the tests that took longest at the last run first, from the cost file of the build
# folder; a fresh build folder gets the one kept in tests/ (made from a full run), so that the long
# tests do not start last and leave the other cores idle at the end.
# Four tests more than there are cores (KD_TEST_JOBS sets another number): most tests spend part of
# their time waiting for the client or devcloud, so two cores are busier with six tests than with
# two, while on many cores the load stays near their number.
jobs=(-j "${KD_TEST_JOBS:-$(($(nproc) + 4))}")
run_ctest() {
    local out=$1 build=$2 costs=tests/ctest-costs/$3.txt
    shift 3
    if [ -f "$costs" ] && [ ! -f "$build/Testing/Temporary/CTestCostData.txt" ]; then
        mkdir -p "$build/Testing/Temporary"
        cp "$costs" "$build/Testing/Temporary/CTestCostData.txt"
    fi
    set -o pipefail
    ctest "$@" 2>&1 | tee "$out"
}
if [[ "${1:-}" == "--tsan" ]]; then
    shift
    PRESET=${KD_TSAN_PRESET:-tsan}
    BUILD=${KD_TSAN_BUILD_DIR:-build/$PRESET}
    cmake --preset "$PRESET" -B "$BUILD" >/dev/null
    kd_step "build ($PRESET)" cmake --build "$BUILD" --target kd_test_programs
    kd_step "tests ($PRESET)" run_ctest "$BUILD/ctest-output.txt" "$BUILD" "$PRESET" --test-dir "$BUILD" --output-on-failure "${jobs[@]}" "$@"
    exit 0
fi
BUILD=${KD_TEST_BUILD_DIR:-build/test}
# The database tests read the layer's files with an independent build of SQLite that has the
# published page codec; its source comes from the npm registry. Without it those tests skip.
extra=()
if reader=$(scripts/fetch-sqlite3mc.sh 2>/dev/null); then
    extra+=("-DKD_SQLITE3MC_DIR=$reader")
else
    echo "run-tests: no SQLite build with the page codec; its reader tests are skipped"
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKD_SANITIZE=ON -DKD_WERROR=ON \
      -DKD_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" "${extra[@]}" >/dev/null
kd_step "build (test)" cmake --build "$BUILD"
# The sanitizers read no debug information while the tests run (KD_SYMBOLIZE=1 has them read it):
# matching the leak suppressions, which name libraries, made every test program read the debug
# information of all its libraries at exit, a tenth of the run's processor time. A report names
# its frames by module and offset then, and scripts/symbolize-frames.sh names their functions and
# lines after the run.
if [ "${KD_SYMBOLIZE:-}" != 1 ]; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=0
fi
status=0
kd_step "tests (test)" run_ctest "$BUILD/ctest-output.txt" "$BUILD" test --test-dir "$BUILD" --output-on-failure "${jobs[@]}" "$@" || status=$?
if [ $status -ne 0 ]; then
    scripts/symbolize-frames.sh "$BUILD/ctest-output.txt"
fi
exit $status
