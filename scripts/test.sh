#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

# The layering check needs no build, so it goes first. Its self-check plants a tree where two
# folders include each other, and one where they do not, and requires the check to tell them
# apart.
planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT
plant() {  # plant ROOT FOLDER INCLUDED...
  local src="$1/kavrel-daemon/src" folder="$2"
  shift 2
  mkdir -p "$src/$folder"
  if (($#)); then printf '#include "%s"\n' "$@"; fi >"$src/$folder/$folder.h"
}
plant "$planted/cycle" high low/low.h
plant "$planted/cycle" low high/high.h
plant "$planted/layered" high low/low.h
plant "$planted/layered" low
for case in "cycle 1 high/high.h includes low/low.h" "layered 0 kavrel-daemon: low high"; do
  read -r tree want_rc want_line <<<"$case"
  rc=0
  out=$(python3 scripts/check-layers.py "$planted/$tree") || rc=$?
  if [ "$rc" -ne "$want_rc" ] || ! grep -qF "$want_line" <<<"$out"; then
    echo "test: check-layers on the planted $tree tree exited $rc, wanted $want_rc and \"$want_line\":"
    echo "$out"
    exit 1
  fi
done
python3 scripts/check-layers.py
# Every JSON-RPC message is written by kavrel-protocol/src/rpc/ (frame.h): no other source
# writes a "jsonrpc" member of its own, as text, as a value's member or as a record's.
if hand_written=$(git grep -n -e '"jsonrpc"' -e 'jsonrpc *= *"' -- '*/src/*' \
    ':!kavrel-protocol/src/rpc/*'); then
  echo "test: JSON-RPC frames written outside kavrel-protocol/src/rpc/:"
  echo "$hand_written"
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
# The secret-store tests talk to a real keyring in a private D-Bus session.
./scripts/with-keyring.sh ctest --preset default

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
./scripts/with-keyring.sh ctest --preset asan
