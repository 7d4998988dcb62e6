#!/usr/bin/env bash
# The second half of the test run: every test program under ThreadSanitizer, all its tests in
# one process in shuffled order, then one clang build under AddressSanitizer and
# UndefinedBehaviorSanitizer that makes both the unit tests (all of them run, each in a process
# of its own) and the fuzz targets (each run for a bounded time from its seed corpus).
# Each sanitized tree is configured and built once, with only what its stage runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# Sanitized runs are several times slower than the main build's: the same per-test limit as
# there, with room for that.
timeout=900

# Every test folder's binary (the test programs bring the programs they start as dependencies).
test_targets=()
for t in foundation runtime net db plugin gnss rtcm rinex ntrip analysis gateway channels app; do
  [ -n "$(ls tests/$t/*.cpp 2>/dev/null)" ] && test_targets+=("${t}_test")
done

# ThreadSanitizer over every test. Light optimisation and line tables only: these builds exist
# to run checks, and compile time dominates on small machines.
cmake -S . -B build-tsan -G Ninja -DNRU_SANITIZE=thread -DNRU_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build-tsan -j "$jobs" --target "${test_targets[@]}"
# The suppression file names system-library reports only, each with its reason; programs the
# tests start inherit the options.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
# Half the cores: each checked thread runs several times slower and tests bound real time. At
# least two at once: most tests spend their time waiting on sockets and timers, and one at a
# time would not end on a two-core machine within CI's limit.
sjobs="$(( jobs > 3 ? (jobs + 1) / 2 : 2 ))"
# Each program runs once with all its tests in one process, in an order shuffled from a fixed
# seed: every test is checked for races, and a test that leaves state behind or fails only after
# a neighbour shows here (the main run above and the AddressSanitizer run below give every test
# a process of its own). A process of its own per test here as well would repeat the same checks
# for minutes more of a bounded CI time. As many programs at once as above: they spend most of their
# time waiting, so four side by side take about the longest program's time on 8 cores, where one
# at a time would take the sum of all (over 13 minutes), and more at once would crowd the cores
# under tests that bound real time. Longest first, so the time stays near the longest program's
# (runtime_test's fault dumps and stall tests, channels_test's 20,000-round race probe); a
# program not named in that order runs after them, never left out. A whole program gets the
# per-test limit: only a hang meets it, and the run ends with that program's log rather than at
# CI's own limit.
shuffled=()
for t in runtime channels app plugin gateway ntrip net gnss db rtcm rinex analysis foundation; do
  if [[ " ${test_targets[*]} " == *" ${t}_test "* ]]; then shuffled+=("${t}_test"); fi
done
for t in "${test_targets[@]}"; do
  if [[ " ${shuffled[*]} " != *" $t "* ]]; then shuffled+=("$t"); fi
done
NRU_SHUFFLE_TIMEOUT="$timeout" bash scripts/shuffled_tests.sh build-tsan "$sjobs" "${shuffled[@]}"
# Disk is shared with the sanitized build below; this tree is not needed again.
rm -rf build-tsan

# AddressSanitizer and UndefinedBehaviorSanitizer. One build serves both purposes, so the
# sanitized tree is compiled once; any report fails the run (UBSan stops at the first one too).
CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DNRU_FUZZ=ON -DNRU_BUILD_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
fuzz_targets=()
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] && fuzz_targets+=("$(basename "$f" .cpp)")
done
cmake --build build-fuzz -j "$jobs" --target "${test_targets[@]}" "${fuzz_targets[@]}"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
# The runtime looks for a symbolizer of its own version, which no package here gives; any
# installed one reads these binaries, and a report without names is hard to act on.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Half the cores, as above: tests that bound real time must hold their limits here too. This
# stage runs in a zone with daylight saving, so that a time read, written or compared in the
# local zone meets a day of 23 and one of 25 hours, which a run in UTC never shows.
TZ=Europe/Berlin ctest --test-dir build-fuzz --output-on-failure -j "$sjobs" --timeout "$timeout"

# Fuzz targets: a short bounded run each, side by side (each is one process on one core);
# longer runs are made by hand with -max_total_time.
pids=()
names=()
for name in "${fuzz_targets[@]}"; do
  f="build-fuzz/bin/$name"
  [ -x "$f" ] || continue
  name="${name%_fuzz}"
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  "$f" -max_total_time="${FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "build-fuzz/corpus/$name" "${seeds[@]}" \
    2> "build-fuzz/$name.log" &
  pids+=("$!")
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    echo "$name: $(tail -1 "build-fuzz/$name.log")"
  else
    echo "$name: FAILED" >&2
    tail -50 "build-fuzz/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
