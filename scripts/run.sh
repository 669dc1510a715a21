#!/usr/bin/env bash
# Builds and runs the main job: kavrel-app on its demo interface, which starts kavrel-daemon on
# the mock engine through KavrelNativeClient, creates a session, sends one prompt, answers its
# approval and prints each event as it streams in.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kavrel-daemon kavrel-app
KAVREL_DAEMON_BIN="$PWD/build/default/kavrel-daemon/kavrel-daemon" \
  exec ./build/default/apps/kavrel-app/kavrel-app "$PWD/build/default/apps/kavrel-app/app" "$@"
