#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent, non-interactive,
# and quick when everything is present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev
  libtomlplusplus-dev libspdlog-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus
  nodejs npm
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from elsewhere; only ask apt for them when absent.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq </dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The SDK worker of the tests: the public ACP SDK at the version its lock file pins. The copy of
# the lock file left in node_modules says that this exact lock is installed already.
sdk_worker="$(cd "$(dirname "$0")/.." && pwd)/kavrel-daemon/tests/sdk_worker"
if ! cmp -s "$sdk_worker/package-lock.json" "$sdk_worker/node_modules/.kavrel-installed-lock"; then
  echo "setup: installing the SDK worker's npm packages"
  (cd "$sdk_worker" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  cp "$sdk_worker/package-lock.json" "$sdk_worker/node_modules/.kavrel-installed-lock"
fi

# The tests' check of AHP documents against the protocol's JSON Schema: ajv at the version its
# lock file pins, installed the same way.
schema_check="$(cd "$(dirname "$0")/.." && pwd)/test-support/ahp-schema"
if ! cmp -s "$schema_check/package-lock.json" "$schema_check/node_modules/.kavrel-installed-lock"; then
  echo "setup: installing the AHP schema check's npm packages"
  (cd "$schema_check" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  cp "$schema_check/package-lock.json" "$schema_check/node_modules/.kavrel-installed-lock"
fi
