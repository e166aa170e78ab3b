#!/usr/bin/env bash
# Measures the find panel on a generated 5 MB text page in the real engine, typed through the
# X server: the time from the last keystroke to the first highlight (the panel waits 120 ms after
# typing before it searches), the search alone, next/previous, and how long input handling takes
# while the page changes under it. Targets: the search within 100 ms, a step within 16 ms.
#
#   scripts/bench-find.sh
#
# Builds the find test program into build/ and runs its benchmark case on a private display.
# Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/build.sh -DYARL_BUILD_TESTS=ON >/dev/null
exec tests/display-session.sh build/tests/find_gui_test \
  --gtest_also_run_disabled_tests --gtest_filter='FindPanel.DISABLED_Benchmark'
