#!/usr/bin/env bash
# Configures and builds one flavour of the Core into build/<flavour>.
#   release  normal build (RelWithDebInfo): the Core, tools, tests, benchmarks
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   tsan     ThreadSanitizer, the tests of our own concurrency code only
# Extra arguments go to CMake's configure step (e.g. -DTHRAXEL_PRODUCTION=true).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
dir=build/$flavour
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DTHRAXEL_SANITIZE=address) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHRAXEL_SANITIZE=thread) ;;
  # Libraries are instrumented too (coverage for libFuzzer, ASan+UBSan), not only the harnesses.
  # The test folders are configured (the harnesses live there) but their tests are not built.
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHRAXEL_FUZZ=ON
                 -DTHRAXEL_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DTHRAXEL_SANITIZE=address -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
target=all
[ "$flavour" = tsan ] && target=thraxel_tsan_tests
cmake --build "$dir" --target "$target"
