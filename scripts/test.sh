#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three times:
# normally, under AddressSanitizer + UndefinedBehaviorSanitizer, and (our own
# concurrency code) under ThreadSanitizer. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Most waits in the Core are sleeps, so run more tests at once than there are cores.
jobs=$(( $(nproc) * 3 ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
for flavour in release asan tsan; do
  echo "=== $flavour: build"
  bash scripts/build.sh "$flavour"
  echo "=== $flavour: test"
  if ! ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs"; then
    status=1
  fi
done
exit $status
