#!/usr/bin/env bash
# The site script's EPUB builder with 1,000 chapters of 20 KB each in the real engine: time in the
# page, the share of reading the chapters, the web process's added memory, and epubcheck's verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target site_script_gui_test >/dev/null
tests/inject/story-site-session.sh fableforge.net build/tests/site_script_gui_test \
  --gtest_also_run_disabled_tests --gtest_filter='*Benchmark*' 2>&1 | grep -E 'BENCH|OK|FAILED|Failure' -A2
