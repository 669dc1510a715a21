#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
# The secret-store tests talk to a real keyring in a private D-Bus session.
./scripts/with-keyring.sh ctest --preset default

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
./scripts/with-keyring.sh ctest --preset asan
