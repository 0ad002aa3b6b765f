#!/usr/bin/env bash
# Sets up, builds and runs every test: all suites under AddressSanitizer + UBSan, the
# concurrency suites under ThreadSanitizer, and the end-to-end suites on the debug build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
run_preset asan || status=1
run_preset tsan || status=1
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -L e2e --no-tests=ignore || status=1
exit $status
