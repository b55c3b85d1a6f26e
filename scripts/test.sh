#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test. Arguments go to ctest (e.g. -R RVTimer). SANITIZE=thread BUILD_DIR=... picks another
# sanitizer build (see scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
SANITIZE=${SANITIZE:-address,undefined}
BUILD_DIR=${BUILD_DIR:-build/test}
# Let ccache share objects between checkouts at different paths on the same machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# -O1 with line tables only: sanitizer reports keep file:line, assertions stay on, and the
# build takes less than half the time of -O2 -g on a small CI machine; the test code itself is
# compiled at -O0 (tests/CMakeLists.txt). No test runs the benchmarks, so they are not built
# here.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTIDECAST_SANITIZE="$SANITIZE" -DTIDECAST_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A race or lock-order report fails the test that showed it (exit code 66 at its end).
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
