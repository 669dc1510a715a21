#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throwaway, unlocked gnome-keyring, so
# that the Secret Service tests talk to a real keyring without touching the user's own.
#
#   scripts/with-keyring.sh <command> [args...]
#
# Works as root and without standard input; the keyring's files live in a temporary folder
# that is removed afterwards, and no process is left behind. The command's exit code is ours.
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

if [ -z "${KAVREL_KEYRING_SESSION:-}" ]; then
  export KAVREL_KEYRING_SESSION=1
  # dbus-run-session ends the bus daemon when its child ends. As root in a container the bus
  # daemon may warn that it cannot raise its descriptor limit; that is harmless.
  exec dbus-run-session -- "${BASH:-bash}" "$0" "$@" </dev/null
fi
unset KAVREL_KEYRING_SESSION

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-keyring.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/data" "$work/run"

keyring_pid=
command_pid=
cleanup() {
  if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
    kill "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  if [ -n "$keyring_pid" ] && kill -0 "$keyring_pid" 2>/dev/null; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The keyring daemon keeps its files and control socket in the temporary folder; in the
# foreground it stays our child, so we can stop it ourselves. --unlock reads the password of
# the login keyring (created when missing) from standard input.
printf '%s' "kavrel-throwaway" |
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.env" 2>"$work/keyring.log" &
keyring_pid=$!

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
for _ in $(seq 200); do
  has_owner && break
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.05
done
if ! has_owner; then
  echo "with-keyring: gnome-keyring-daemon did not come up" >&2
  cat "$work/keyring.log" >&2 || true
  exit 1
fi

# What the keyring daemon prints (GNOME_KEYRING_CONTROL and the like) is for its clients.
while IFS='=' read -r name value; do
  case "$name" in
    [A-Z_]*) export "$name=$value" ;;
  esac
done <"$work/keyring.env"

# Not exec: the keyring daemon must be stopped after the command.
set +e
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
set -e
exit "$status"
