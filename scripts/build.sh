#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info, Ninja, ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
[ "${CI:-}" = "true" ] && extra+=(-DWERROR=ON)
cmake -S . -B build -G Ninja "${extra[@]}" "$@" >/dev/null
cmake --build build -j "$(nproc)"
