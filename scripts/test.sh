#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three times:
# normally, under AddressSanitizer + UndefinedBehaviorSanitizer, and (our own
# concurrency code) under ThreadSanitizer. Warnings are errors here. Prints the
# time of each phase. Fails when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
phase() { # name command...: runs one phase and records its time
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== $name"
  "$@" || rc=$?
  phases+=("$(printf '%-14s %5d s%s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] || echo '  FAILED')")")
  return $rc
}

phase setup bash scripts/setup.sh

# Many tests wait on timers and pseudo-terminals, so run more tests at once than there are cores.
jobs=$(( $(nproc) * 3 ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
rm -f build/*/Testing/Temporary/LastTestsFailed.log
# The compiler cache's hits and misses of this run are shown at the end: they
# tell a cold build from a warm one.
ccache -z >/dev/null 2>&1 || true
for flavour in release asan tsan; do
  # Line tables only: stack traces and sanitizer reports keep their file and
  # line, and the build takes a good deal less time; so do unity builds.
  if phase "$flavour build" bash scripts/build.sh "$flavour" -DTHRAXEL_WERROR=ON -DTHRAXEL_DEBUG_LINES_ONLY=ON \
      -DTHRAXEL_UNITY=ON; then
    phase "$flavour test" ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" || status=1
  else
    status=1
  fi
done

# Repeated at the very end, where a shortened CI log still shows it.
for flavour in release asan tsan; do
  failed="build/$flavour/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    echo "=== $flavour: failed tests"
    cat "$failed"
  fi
done
echo "=== compiler cache"
ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || echo "(no ccache)"
echo "=== phase times"
printf '%s\n' "${phases[@]}"
echo "total          $SECONDS s"
exit $status
