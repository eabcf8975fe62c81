#!/bin/sh
# Writes pictures of the windows (login wizard pages, selective sync, password check,
# preferences, ...) under Xvfb for a person to look at.
#   scripts/screenshots.sh [build folder] [output folder]
set -eu
build=${1:-build/test}
out=${2:-$build/shots}
mkdir -p "$out"
ASAN_OPTIONS=${ASAN_OPTIONS:-strict_string_checks=0:detect_leaks=0} \
KD_UI_SHOTS=$(cd "$out" && pwd) QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/kdsync_ui_tests" --gtest_filter='Screenshots*'
echo "pictures in $out"
