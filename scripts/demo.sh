#!/usr/bin/env bash
# Sets the machine up, builds the converter alone and converts the shipped sample raw file into
# RINEX in out/. Run it as root; a non-root user with sudo gets the set-up through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh
elif command -v sudo >/dev/null 2>&1; then
  sudo bash scripts/setup.sh
else
  echo "demo.sh: run as root (the set-up installs Debian packages)" >&2
  exit 1
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target hemi2rinex
mkdir -p out
./build/bin/hemi2rinex -srcfile tests/data/sample/sample.bin -obsfile out/sample.obs
