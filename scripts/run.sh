#!/usr/bin/env bash
# Builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kavrel-json-demo
exec ./build/default/kavrel-protocol/kavrel-json-demo "$@"
