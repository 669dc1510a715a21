#!/usr/bin/env bash
# Builds and runs the main job: kavrel-daemon on the mock engine, driven by a small client
# that creates a session, sends one prompt and prints each event as it streams in.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kavrel-daemon kavrel-demo-client
exec ./build/default/kavrel-client/kavrel-demo-client \
  --daemon ./build/default/kavrel-daemon/kavrel-daemon "$@"
