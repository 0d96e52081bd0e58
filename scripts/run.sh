#!/usr/bin/env bash
# Installs what the Core needs, builds it and starts it headless, with its user
# data (configuration, tests, logs) in ./user-data. Extra arguments are passed to
# the Core.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh release
mkdir -p user-data/logs
exec build/release/src/app/thraxel-core -headless -userPath "$PWD/user-data" "$@"
