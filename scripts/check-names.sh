#!/usr/bin/env bash
# Checks the tree against the project's naming rule (.clang-tidy,
# readability-identifier-naming): PascalCase types and functions, camelCase
# members with a trailing underscore when private or protected. Needs a
# configured release build (for compile_commands.json and the generated
# headers); builds the generated code first. Exits non-zero on a violation.
#   scripts/check-names.sh            every translation unit
#   scripts/check-names.sh FILE...    only these sources
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/release
[ -f "$dir/compile_commands.json" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target thraxel_api_v1_proto thraxel_benchmark_proto thraxel_config_proto \
  thraxel_grpc_client_protos >/dev/null

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'tools/*.cpp' 'bench/*.cpp')
fi
out=$(run-clang-tidy -p "$dir" -quiet -j "$(nproc)" -checks='-*,readability-identifier-naming' \
  "${files[@]/#/$PWD/}" 2>/dev/null | grep -E 'warning: .*readability-identifier-naming' | sort -u || true)
if [ -n "$out" ]; then
  echo "$out"
  echo "naming: $(echo "$out" | wc -l) violation(s)"
  exit 1
fi
echo "naming: clean"
