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
# LeakSanitizer's leak check at exit stops every thread of the process from a tracer thread;
# rarely (a few times in ten thousand test processes on a loaded machine, around threads the
# GL driver ends at exit) that tracer itself crashes ("Tracer caught signal 11") after the test
# has passed. When that is the only reason any test failed, those tests run once more; any
# other failure, or a second one, stands.
only_leak_checker_crashed() {
  local tmp=Testing/Temporary
  [ -s "$tmp/LastTestsFailed.log" ] || return 1
  awk -v failed="$tmp/LastTestsFailed.log" '
    BEGIN { while ((getline line < failed) > 0) { sub(/^[0-9]+:/, "", line); want[line] = 1 } }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); cur = (name in want) ? name : ""; next }
    cur != "" && /^\[  PASSED  \] / { passed[cur] = 1 }
    cur != "" && /LeakSanitizer has encountered a fatal error/ { tracer[cur] = 1 }
    END { for (t in want) if (!(t in passed) || !(t in tracer)) exit 1; exit 0 }' "$tmp/LastTest.log"
}
if ctest --output-on-failure -j"$(nproc)" "$@"; then exit 0; fi
only_leak_checker_crashed || exit 1
echo "test.sh: only LeakSanitizer's tracer failed (after the tests passed); running those tests again" >&2
ctest --output-on-failure --rerun-failed -j"$(nproc)"
