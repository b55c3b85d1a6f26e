#!/usr/bin/env bash
# Sets up the machine, builds everything with ThreadSanitizer (build/tsan) and runs the whole
# test suite under it; a data race or lock-order report anywhere fails the run. Arguments go to
# ctest. CI runs it after scripts/test.sh on machines with at least 6 cores (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE=thread BUILD_DIR=${BUILD_DIR:-build/tsan} exec bash scripts/test.sh "$@"
