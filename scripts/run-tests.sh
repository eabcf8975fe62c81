#!/usr/bin/env bash
# Sets up a fresh machine, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with ctest.
#
#   scripts/run-tests.sh [ctest options]          every test, AddressSanitizer and UBSan
#   scripts/run-tests.sh --user [ctest options]   the tests of the built client and devcloud
#                                                 (app_e2e, desktop_e2e) once more as an ordinary
#                                                 user, on the same build (see below)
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
    "${as_user[@]}" ctest "$@" 2>&1 | tee "$out"
}
as_user=()
# The tests of the built client and devcloud once more as an ordinary user, on the build of the
# root run: as the user KD_TEST_USER (default tervio-tests; made when missing, and let pass the
# folders above the build and the sources where it may not) when run as root, else as the user who
# runs it. ctest keeps its records and the output in a folder of the user's own ($1/user: the
# desktop tests' pictures in output/), and the tests their folders in a temporary folder of the
# user's below /tmp. Tests that need root (mounts, loop devices) say so and skip.
run_as_user() {
    local build=$1 dir=$1/user suite name tmp status=0
    shift
    # Google Test's lists of the suites' tests are kept in the build folder: made by its owner.
    for suite in tests/app_e2e tests/desktop_e2e; do
        ctest --test-dir "$build/$suite" -N >/dev/null
    done
    mkdir -p "$dir/Testing/Temporary" "$dir/output"
    {
        echo "# The tests of the built client, run as an ordinary user (scripts/run-tests.sh --user)."
        for suite in tests/app_e2e tests/desktop_e2e; do
            echo "subdirs(\"$(realpath "$build/$suite")\")"
        done
    } >"$dir/CTestTestfile.cmake"
    if [ -f tests/ctest-costs/user.txt ] && [ ! -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
        cp tests/ctest-costs/user.txt "$dir/Testing/Temporary/CTestCostData.txt"
    fi
    export KD_TEST_OUTPUT_DIR=$(realpath "$dir/output")
    export TERVIO_WALK_LOGS=${TERVIO_WALK_LOGS:-$KD_TEST_OUTPUT_DIR/walk-logs}
    if [ "$(id -u)" -ne 0 ]; then
        run_ctest "$dir/ctest-output.txt" "$dir" user --test-dir "$dir" --output-on-failure "${jobs[@]}" "$@"
        return
    fi
    . scripts/ordinary-user.sh
    name=${KD_TEST_USER:-tervio-tests}
    kd_user_make "$name"
    kd_user_reach "$name" "$build" "$PWD"
    tmp=$(mktemp -d /tmp/tervio-user-tests.XXXXXX)
    chown -R "$name:" "$dir" "$tmp"
    as_user=(kd_user_run "$name" TMPDIR="$tmp")
    run_ctest "$dir/ctest-output.txt" "$dir" user --test-dir "$dir" --output-on-failure "${jobs[@]}" "$@" ||
        status=$?
    as_user=()
    kd_user_unreach
    rm -rf --one-file-system "$tmp"
    return $status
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
user_run=0
if [[ "${1:-}" == "--user" ]]; then
    shift
    user_run=1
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
# The sanitizers read no debug information while the tests run (KD_SYMBOLIZE=1 has them read it):
# matching the leak suppressions, which name libraries, made every test program read the debug
# information of all its libraries at exit, a tenth of the run's processor time. A report names
# its frames by module and offset then, and scripts/symbolize-frames.sh names their functions and
# lines after the run.
if [ "${KD_SYMBOLIZE:-}" != 1 ]; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=0
fi
status=0
if [[ "$user_run" == 1 ]]; then
    kd_step "build (user)" cmake --build "$BUILD" --target tervio devcloud app_e2e_tests desktop_e2e_tests
    kd_step "tests (user)" run_as_user "$BUILD" "$@" || status=$?
    [ $status -eq 0 ] || scripts/symbolize-frames.sh "$BUILD/user/ctest-output.txt"
    exit $status
fi
kd_step "build (test)" cmake --build "$BUILD"
kd_step "tests (test)" run_ctest "$BUILD/ctest-output.txt" "$BUILD" test --test-dir "$BUILD" --output-on-failure "${jobs[@]}" "$@" || status=$?
if [ $status -ne 0 ]; then
    scripts/symbolize-frames.sh "$BUILD/ctest-output.txt"
fi
exit $status
