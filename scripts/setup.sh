#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (as root) to everything the build, the tests and the
# benchmarks need. Safe to run again: apt skips what is already installed.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libboost-system1.81-dev
  libfmt-dev libre2-dev libpugixml-dev
  libcurl4-openssl-dev libssl-dev
  libsoci-dev libsqlite3-dev sqlite3
  libmariadb-dev mariadb-server mariadb-client
  rtklib wrk socat openssl curl python3-websockets
  tzdata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
