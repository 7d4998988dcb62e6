#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main build's tests, then every
# test again under ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout in the compiler cache, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
bash scripts/check_layers.sh
# The benchmarks are run by hand, never here: the test run compiles only what it runs.
bash scripts/build.sh -DNRU_BUILD_BENCH=OFF
# A throw-away MariaDB server (data under the build tree, Unix socket only) for the database
# tests of both runs below; stopped on every way out, failures included.
db_dir="build/mariadb"
trap 'bash scripts/mariadb.sh stop "$db_dir"' EXIT
NRU_MARIADB_SOCKET="$(bash scripts/mariadb.sh start "$db_dir")"
export NRU_MARIADB_SOCKET
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
if [ -x scripts/extra_tests.sh ]; then
  bash scripts/extra_tests.sh
fi
