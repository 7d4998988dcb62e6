#!/usr/bin/env bash
# Installs, builds and converts the shipped sample raw file into RINEX in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p out
./build/bin/hemi2rinex -srcfile tests/data/sample/sample.bin -obsfile out/sample.obs
