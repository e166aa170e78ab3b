#!/usr/bin/env bash
# Sets up, builds and starts Quillmere.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DYARL_BUILD_TESTS=OFF
exec build/bin/yarl-quillmere
