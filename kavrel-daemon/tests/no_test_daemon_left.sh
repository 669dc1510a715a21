#!/usr/bin/env bash
# Run by ctest once every test that starts the daemon program has ended: fails, naming them,
# when daemons of this build are still running on a test home (a TempDir "kavrel-test-...").
# A test that leaves one behind leaks a process on every run.
set -u
binary=$(readlink -f "$1")
left=0
for proc in /proc/[0-9]*; do
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  # A rebuilt program still runs as the file it was started from.
  [[ "$exe" == "$binary" || "$exe" == "$binary (deleted)" ]] || continue
  args=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
  [[ "$args" == *"/kavrel-test-"* ]] || continue
  echo "still running: pid ${proc#/proc/}: $args"
  left=1
done
exit "$left"
