#!/usr/bin/env bash
# Every test program of a built tree once more, all its tests in one process in shuffled
# order. ctest gives each test a process of its own, so a test that leaves state behind (a
# thread, a registration, a global setting, a port) or one that fails only after a neighbour
# passes there; here it meets its neighbours.
#   scripts/shuffled_tests.sh BUILD_DIR JOBS PROGRAM...
# Programs run side by side, JOBS at once, in the order given (longest first keeps the added
# time near the longest one's). Each writes BUILD_DIR/shuffled/PROGRAM.log.
# The order is drawn from a fixed seed, so a run is repeatable: a red run replays with the
# command it prints, and green stays green until the code changes. NRU_SHUFFLE_SEED sets
# another seed to try other orders by hand.
set -euo pipefail
dir="${1:?usage: $0 BUILD_DIR JOBS PROGRAM...}"
jobs="${2:?usage: $0 BUILD_DIR JOBS PROGRAM...}"
shift 2
dir="$(cd "$dir" && pwd)"
seed="${NRU_SHUFFLE_SEED:-1}"
# A whole program in one process under a sanitizer: far more than the longest seen, so only a
# hang meets it, and the run still ends.
limit="${NRU_SHUFFLE_TIMEOUT:-2400}"
mkdir -p "$dir/shuffled"
echo "Each test program in one process, shuffled with seed $seed, $jobs at once"

declare -A pid_of=()
declare -A start_of=()
failed=0

# Waits for one running program and reports it.
reap() {
  local done_pid name status=0
  wait -n -p done_pid "${pid_of[@]}" || status=$?
  for name in "${!pid_of[@]}"; do
    [ "${pid_of[$name]}" = "$done_pid" ] || continue
    unset "pid_of[$name]"
    local log="$dir/shuffled/$name.log" took=$(( SECONDS - ${start_of[$name]} ))
    if [ "$status" -eq 0 ]; then
      echo "$name: $(grep -a -m1 '^\[  PASSED  \]' "$log" || echo passed) in ${took} s"
    else
      local why="exit $status"
      if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then why="no end within $limit s"; fi
      echo "$name: FAILED ($why) after ${took} s, seed $seed" >&2
      grep -a '^\[  FAILED  \]' "$log" >&2 || true
      tail -80 "$log" >&2
      echo "replay: (cd $dir/tests/${name%_test} && $dir/bin/$name --gtest_shuffle" \
        "--gtest_random_seed=$seed)" >&2
      failed=1
    fi
    return 0
  done
}

for name in "$@"; do
  while [ "${#pid_of[@]}" -ge "$jobs" ]; do reap; done
  # The folder ctest runs the program's tests in, for tests that write beside themselves.
  ( cd "$dir/tests/${name%_test}" &&
    exec timeout -k 30 "$limit" "$dir/bin/$name" --gtest_shuffle --gtest_random_seed="$seed" \
      >"$dir/shuffled/$name.log" 2>&1 ) &
  pid_of[$name]=$!
  start_of[$name]=$SECONDS
done
while [ "${#pid_of[@]}" -gt 0 ]; do reap; done
exit "$failed"
