#!/usr/bin/env bash
# Sets up, builds and runs every test: the core unit tests under AddressSanitizer and UBSan, then
# the whole suite (unit, real windows under Xvfb with a window manager, whole-app processes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build-sanitize -G Ninja -DYARL_SANITIZE=ON >/dev/null
cmake --build build-sanitize --target core_tests -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 build-sanitize/tests/core_tests --gtest_brief=1

scripts/build.sh -DYARL_BUILD_TESTS=ON
# Tests that need a display start their own X server, window manager and session bus
# (tests/display-session.sh), so they can run side by side.
# Each GUI program starts a web engine of its own: a few at a time keep timings honest.
ctest --test-dir build --output-on-failure -L unit -j "$jobs"
ctest --test-dir build --output-on-failure -L gui -j "$(( jobs < 3 ? jobs : 3 ))"
